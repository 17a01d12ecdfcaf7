#!/usr/bin/env python3
"""Writes crc16_golden.txt: CRC-16/XMODEM vectors from Python's own binascii.

One vector a line: the input as hex pairs ("-" for none), a blank, the CRC as
four upper-case hex digits. The inputs come from a fixed generator, so the
file is the same on every run. Usage: make_crc_golden.py [target]
"""
import binascii
import sys


def generated(count, seed):
    """count bytes of a small linear congruential generator."""
    out = bytearray()
    state = seed
    for _ in range(count):
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        out.append((state >> 16) & 0xFF)
    return bytes(out)


def vectors():
    yield b""
    yield b"\x00"
    yield b"\xff"
    yield b"\x80"
    yield b"\x01\x02"
    yield b"123456789"
    yield b"abc"
    yield b"\x00" * 16
    yield b"\xff" * 16
    yield bytes(range(256))
    yield bytes(range(255, -1, -1))
    yield b"The quick brown fox jumps over the lazy dog"
    for count, seed in ((3, 1), (7, 2), (31, 3), (64, 4), (126, 5), (127, 6), (500, 7), (4092, 8)):
        yield generated(count, seed)


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else "crc16_golden.txt"
    with open(target, "w", newline="\n") as f:
        for v in vectors():
            text = " ".join("%02X" % b for b in v) if v else "-"
            f.write("%s %04X\n" % (text, binascii.crc_hqx(v, 0)))


if __name__ == "__main__":
    main()
