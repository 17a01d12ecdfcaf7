#!/usr/bin/env python3
"""Reference writer for the toolbar file, independent of the library.

Reads toolbar_map.txt (the loaded settings: one "key<TAB>value" per line,
bytes taken as they are) and writes what exporting toolbar 0 of device 1
gives to toolbar_golden.txt (or the file named as its one argument). Run it
again after changing the map:  python3 make_toolbar_golden.py
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEVICE, TOOLBAR = 1, 0
CALIBRATION = (b"calx0", b"calx1", b"caly0", b"caly1")


def dword(entries, key):
    # A DWORD setting is "0x" and hexadecimal digits; anything else reads 0.
    value = entries.get(key, b"")
    digits = re.match(rb"[0-9a-fA-F]*", value[2:]).group(0)
    if len(value) <= 2 or not value.startswith(b"0x") or not digits:
        return 0
    return int(digits, 16) & 0xFFFFFFFF


def toolbar_file(entries, device, toolbar):
    section = b"vexo\\parameters\\%d\\toolbars\\%d" % (device, toolbar)
    values = []
    for key, value in entries.items():
        if b"\\" in key and key.rsplit(b"\\", 1)[0] == section:
            values.append((key.rsplit(b"\\", 1)[1], value))
    calibration = []
    for axis in CALIBRATION:
        key = b"vexo\\parameters\\%d\\%s toolbar %d" % (device, axis, toolbar)
        calibration.append((axis + b" toolbar TOOLBAR_NUMBER", b"0x%08X" % dword(entries, key)))
    sections = {b"extra-CONTROLLER_NAME": calibration}
    if values:
        sections[b"extra-toolbar-CONTROLLER_NAME\\TOOLBAR_NUMBER"] = values
    out = b""
    for name in sorted(sections):
        if out:
            out += b"\n"
        out += b"[" + name + b"]\n"
        for pair in sorted(sections[name]):
            out += pair[0] + b"=" + pair[1] + b"\n"
    return out


def main():
    entries = {}
    with open(os.path.join(HERE, "toolbar_map.txt"), "rb") as f:
        for line in f.read().split(b"\n"):
            if line:
                key, value = line.split(b"\t", 1)
                entries[key] = value
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "toolbar_golden.txt")
    with open(target, "wb") as f:
        f.write(toolbar_file(entries, DEVICE, TOOLBAR))


if __name__ == "__main__":
    main()
