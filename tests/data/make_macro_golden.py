#!/usr/bin/env python3
"""Reference widening of macro texts, independent of the library.

A macro text travels as one signed 32-bit little-endian unit per byte (the
byte sign-extended), then one 0 unit. This writes the widened form of the
text of the bytes 1 to 255 in order to macro_golden.txt (or the file named
as its one argument), one unit a line as four hexadecimal bytes, the 0 unit
last.  Run it again after changing it:  python3 make_macro_golden.py
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def widen(text):
    units = [struct.pack("<i", b - 256 if b > 127 else b) for b in text]
    return units + [struct.pack("<i", 0)]


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "macro_golden.txt")
    lines = [" ".join("%02X" % b for b in unit) for unit in widen(bytes(range(1, 256)))]
    with open(target, "w", newline="\n") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
