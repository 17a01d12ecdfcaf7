#!/usr/bin/env python3
"""Writes eeprom_golden.txt: ZXY100 frames and HID texts, the CRC from binascii.

One item a line: its name, a blank, then the bytes as upper-case hex pairs
with blanks between them, or (for a macro text) the text itself. A frame is
02, L = payload + 5, type, command, payload, CRC-16/XMODEM of L..payload
low byte first, 03. Usage: make_eeprom_golden.py [target]
"""
import binascii
import sys

COMMAND = 0x66
SAVE = 0x6A
REPORT_HEAD = "[HEX][USB type=CLASS_INTERFACE flags=0 bits=0 req=9 val=305 idx=0 len=40]"


def frame(type_, command, payload):
    body = bytes([len(payload) + 5, type_, command]) + bytes(payload)
    crc = binascii.crc_hqx(body, 0)
    return bytes([0x02]) + body + bytes([crc & 0xFF, crc >> 8, 0x03])


def pattern(count):
    """The test pattern: byte i is (7 i + 3) mod 256."""
    return bytes((7 * i + 3) & 0xFF for i in range(count))


def report(data):
    return data + bytes(64 - len(data))


def report_text(data):
    return REPORT_HEAD + "".join("%02X " % b for b in report(data)) + "[END]"


def hex_pairs(data):
    return " ".join("%02X" % b for b in data)


def items():
    read100 = frame(COMMAND, 0x44, [100, 0])
    yield "read100", hex_pairs(read100)
    yield "read126", hex_pairs(frame(COMMAND, 0x44, [126, 0]))
    yield "equalise", hex_pairs(frame(COMMAND, 0x3E, [0]))
    chunk0 = bytes([0]) + pattern(32)
    yield "chunk0", hex_pairs(frame(COMMAND, 0x43, chunk0))
    yield "save0", hex_pairs(report(frame(SAVE, 0x43, chunk0)))
    yield "hidread100", report_text(bytes([0x05]) + read100)


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else "eeprom_golden.txt"
    with open(target, "w", newline="\n") as f:
        for name, value in items():
            f.write("%s %s\n" % (name, value))


if __name__ == "__main__":
    main()
