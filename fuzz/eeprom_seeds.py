#!/usr/bin/env python3
# Writes the seed corpora of the EEPROM targets (fuzz_zxy100, fuzz_zytronic,
# fuzz_tsharc, fuzz_trs, fuzz_eepromcal): controller answers framed as the
# stand-in's controller models frame them, in the answer script of
# fake_exchange.h. Run from anywhere: python3 fuzz/eeprom_seeds.py
import os, struct
ROOT=os.path.join(os.path.dirname(os.path.abspath(__file__)),'corpus')
def crc16(b):
    c=0
    for x in b:
        c^=x<<8
        for _ in range(8):
            c=((c<<1)^0x1021)&0xFFFF if c&0x8000 else (c<<1)&0xFFFF
    return c
def ans(b=b'', refused=False):
    b=bytes(b); n=len(b)
    if n>=0x7F: return bytes([0x7F|(0x80 if refused else 0)])+struct.pack('<H',n)+b
    return bytes([n|(0x80 if refused else 0)])+b
def silent(k): return b'\x00'*k
def zframe(t,cmd,payload=b''):
    body=bytes([len(payload)+5,t,cmd])+bytes(payload)
    c=crc16(body); return b'\x02'+body+bytes([c&0xFF,c>>8,3])
def zreply(body): return zframe(0x66,0x06,body)   # 02 L 66 06 body crc crc 03
def write(name, data):
    d=os.path.join(ROOT,name.split('/')[0]); os.makedirs(d,exist_ok=True)
    open(os.path.join(ROOT,name),'wb').write(data)
def pattern(n,k): return bytes((i*k)&0xFF for i in range(n))

# ---- zxy100 ----
def zxy_serial_cmd_len(payload_len): return payload_len+7
def zxy_read_packets(data):
    out=b''
    for i in range(0,max(len(data),1),32):
        out+=zreply(bytes([0x44])+data[i:i+32])
    return out
def hidreport(frame): return (frame+b'\x00'*64)[:64]
mem=bytes(range(0x30,0x30+100))
write('zxy100/serial-read-4.bin', b'\x00'+struct.pack('<H',4)+silent(8)+ans(zxy_read_packets(mem[:4])))
write('zxy100/serial-read-100.bin', b'\x00'+struct.pack('<H',100)+silent(8)+ans(zxy_read_packets(mem)))
write('zxy100/serial-read-nak-then-ack.bin', b'\x00'+struct.pack('<H',4)+silent(8)+ans(zframe(0x66,0x15,b'\x44'))+silent(8)+ans(zxy_read_packets(mem[:4])))
write('zxy100/serial-read-too-much.bin', b'\x00'+struct.pack('<H',4)+silent(8)+ans(zxy_read_packets(mem[:8])))
write('zxy100/serial-write-32.bin', b'\x01'+struct.pack('<H',32)+silent(39)+ans(zreply(b'\x43')))
write('zxy100/serial-write-40.bin', b'\x01'+struct.pack('<H',40)+silent(8)+ans(zxy_read_packets(mem[:64]))+silent(39)+ans(zreply(b'\x43'))+silent(39)+ans(zreply(b'\x43')))
write('zxy100/serial-equalise.bin', b'\x02'+struct.pack('<H',4)+silent(7)+ans(zreply(b'\x3e')))
def hid_read(data):
    s=ans()
    for i in range(0,max(len(data),1),32):
        s+=ans(hidreport(zreply(bytes([0x44])+data[i:i+32])))
    return s
write('zxy100/hid-read-40.bin', b'\x04'+struct.pack('<H',40)+hid_read(mem[:40]))
write('zxy100/hid-write-32.bin', b'\x05'+struct.pack('<H',32)+ans()+ans(hidreport(zframe(0x6A,0x06,b'\x43'))))
write('zxy100/hid-refused.bin', b'\x04'+struct.pack('<H',4)+ans(refused=True)+ans(refused=True))

# ---- zytronic ----
ACK=b'\x06'
def zyt_serial_read(data):
    a=bytes([6,0xD6,len(data)&0xFF,len(data)>>8,0])+data+bytes([sum(data)&0xFF,0,6])
    return ans(ACK)+ans(ACK)+ans(a)+ans(ACK)
write('zytronic/serial-read-4.bin', b'\x00'+struct.pack('<H',4)+zyt_serial_read(mem[:4]))
write('zytronic/serial-read-100.bin', b'\x00'+struct.pack('<H',100)+zyt_serial_read(mem))
write('zytronic/serial-read-nak.bin', b'\x00'+struct.pack('<H',4)+ans(b'\x15')+ans(ACK))
write('zytronic/serial-write-4.bin', b'\x01'+struct.pack('<H',4)+ans(ACK)+ans(ACK)+ans()+ans()+ans(ACK)+ans(ACK))
write('zytronic/usb-read-4.bin', b'\x02'+struct.pack('<H',4)+ans()+ans(bytes([6,0xD6,4,0])+mem[:4]))
write('zytronic/usb-read-second-attempt.bin', b'\x02'+struct.pack('<H',200)+ans()+ans(bytes([6,0xD6,200,0])+mem[:50])+ans(bytes([6,0xD6,200,0])+mem*2))
write('zytronic/usb-write-70.bin', b'\x03'+struct.pack('<H',70)+ans()+ans()+ans())
write('zytronic/usb-write-refused.bin', b'\x03'+struct.pack('<H',70)+ans()+ans(refused=True)+ans(refused=True))

# ---- tsharc / ar1xxx ----
def ts_read_byte(v, nak_first=False):
    s=b''
    if nak_first: s+=ans()+ans(b'\x15')
    for b in range(3): s+=ans()+ans(ACK)
    return s+ans()+ans(bytes([v]))
def ts_write_byte(): return (ans()+ans(ACK))*5
write('tsharc/tsharc-read-2.bin', bytes([0x00,0x71,2])+ts_read_byte(0x11)+ts_read_byte(0x22))
write('tsharc/tsharc-read-retry.bin', bytes([0x00,0x71,1])+ts_read_byte(0x33,True))
write('tsharc/tsharc-read-end.bin', bytes([0x00,0xFC,3])+ts_read_byte(1)+ts_read_byte(2))
write('tsharc/tsharc-write-2.bin', bytes([0x01,0x71,2])+ts_write_byte()*2)
write('tsharc/tsharc-serial.bin', bytes([0x04,0x71,1]))
def ar_block_read(data):
    return ans(b'\x55\x02\x00\x13')+ans(bytes([0x55,len(data)+2,0,0x28])+data)+ans(b'\x55\x02\x00\x12')
def ar_block_write():
    return ans(b'\x55\x02\x00\x13')+ans(b'\x55\x02\x00\x29')+ans(b'\x55\x02\x00\x12')
write('tsharc/ar1xxx-read-4.bin', bytes([0x02,0x80,4])+ar_block_read(mem[:4]))
write('tsharc/ar1xxx-read-12.bin', bytes([0x02,0x80,12])+ar_block_read(mem[:8])+ar_block_read(mem[8:12]))
write('tsharc/ar1xxx-write-12.bin', bytes([0x03,0xF0,12])+ar_block_write()*2)
write('tsharc/ar1xxx-read-wrong.bin', bytes([0x02,0x80,4])+ans(b'\x55\x02\x00\x13')+ans(b'\x55\x05\x00\x28'+mem[:4]))

# ---- trs / datamodul ----
def trs_hdr(op,start,length): return bytes([op])+struct.pack('<HH',start,length)
buf=pattern(16,5)
def trs_write_answers(start,data):
    s=b''
    for i in range(0,len(data),2):
        w=(start+i)//2
        s+=ans(bytes([6,0x77,w&0xFF,w>>8,data[i],data[i+1],0]))
    return s
def trs_read_answers(start,n):
    s=b''
    for i in range(0,n,2):
        w=(start+i)//2
        s+=ans(bytes([6,0x72,w&0xFF,w>>8,mem[i],mem[i+1]]))
    return s
write('trs/trs-write-4.bin', trs_hdr(0,0x10,4)+trs_write_answers(0x10,buf[:4]))
write('trs/trs-read-4.bin', trs_hdr(1,0x10,4)+trs_read_answers(0x10,4))
write('trs/trs-usb-read-4.bin', trs_hdr(5,0x10,4)+trs_read_answers(0x10,4))
write('trs/trs-write-wrong.bin', trs_hdr(0,0,2)+ans(bytes([6,0x77,0,0,9,9,0])))
write('trs/trs-option-unanswered.bin', trs_hdr(0,0x208,2))
def dm_write(start,n):
    s=b''
    for a in range(start,start+n,2):
        up=a>=512; w=((a-512) if up else a)//2
        s+=ans(bytes([0x0A,0x04 if up else 0x02,0x7B if up else 0x58,w&0xFF]))
    return s
def dm_read(start,n):
    s=b''
    for a in range(start,start+n,2):
        up=a>=512; w=((a-512) if up else a)//2
        s+=ans(bytes([0x0A,0x04,0x78 if up else 0x43,w&0xFF,mem[a%100],mem[(a+1)%100]]))
    return s
write('trs/datamodul-write-banks.bin', trs_hdr(2,508,8)+dm_write(508,8))
write('trs/datamodul-read-banks.bin', trs_hdr(3,508,8)+dm_read(508,8))
write('trs/datamodul-read-late.bin', trs_hdr(3,0,2)+ans()+ans()+dm_read(0,2))

# ---- eepromcal ----
def record(count,startPct,rot,swap,w,h,name,points):
    name=(name.encode()+b'\x00'*16)[:16]
    pts=b''.join(struct.pack('<HH',x,y) for x,y in points)
    pts=(pts+b'\x00'*100)[:100]
    r=bytearray(struct.pack('<BBBBBBHH',count,2,0,rot,swap,startPct,w,h)+name+pts)
    r[2]=crc16(bytes(r))&0xFF
    return bytes(r[:26+4*count])
rec=record(4,10,0,0,1920,1080,'Four corners',[(100,100),(3900,100),(100,3900),(3900,3900)])
def cal_zxy_hid(r):
    return hid_read(r[:2])+hid_read(r)
write('eepromcal/zxy100-usb-restore.bin', b'\x00'+cal_zxy_hid(rec))
bad=bytearray(rec); bad[2]^=0xFF
write('eepromcal/zxy100-usb-bad-check.bin', b'\x00'+cal_zxy_hid(bytes(bad)))
write('eepromcal/zxy100-usb-count-26.bin', b'\x00'+hid_read(bytes([26,2])))
def cal_zyt_usb(r):
    s=b''
    for part in (r[:2],r):
        s+=ans()+ans(bytes([6,0xD6,len(part),0])+part)
    return s
write('eepromcal/zytronic-usb-restore.bin', b'\x01'+cal_zyt_usb(rec))
write('eepromcal/tsharc-usb-restore.bin', b'\x02'+b''.join(ts_read_byte(v) for v in rec[:2])+b''.join(ts_read_byte(v) for v in rec))
def ar_read(r):
    s=b''
    for i in range(0,len(r),8): s+=ar_block_read(r[i:i+8])
    return s
write('eepromcal/ar1xxx-serial-restore.bin', b'\x03'+ar_read(rec[:2])+ar_read(rec))
write('eepromcal/zytronic-serial-restore.bin', b'\x04'+zyt_serial_read(rec[:2])+zyt_serial_read(rec))
# The save of device 1's settings: two HID save reports, then a read-back.
saved=record(4,0,0,0,0x780,0x438,'Four corners',[(100,100),(1100,1100),(2100,2100),(3100,3100)])
hid_save=(ans()+ans(hidreport(zframe(0x6A,0x06,b'\x43'))))*2
write('eepromcal/zxy100-usb-save.bin', b'\x18'+hid_read(saved+bytes(22))+hid_save+hid_read(saved))
