#!/usr/bin/env python3
"""The calibration record kept in controller EEPROM, made from its layout
alone: 126 bytes, multi-byte fields little-endian,

    0 point count (0..25)   1 version (2)   2 check byte
    3 rotation   4 axis swap   5 start percentage
    6 monitor width (16 bits)   8 monitor height (16 bits)
    10 style name (16 bytes, zero-terminated when shorter)
    26 + 4 i point i x (16 bits), 28 + 4 i point i y (16 bits), i = 0..24

The check byte is the low byte of the CRC-16/XMODEM of all 126 bytes, taken
with the check byte 0 and the points from the count on 0; only the first
26 + 4 * count bytes are stored.

Writes two kinds of case:
  save: the device settings a record is built from and the bytes stored
        (a count above 25, read unsigned, carries four points; a DWORD goes
        into a field as its low bits; a name of 16 characters or more does
        not fit the 16-byte read and leaves the field empty);
  restore: a record in EEPROM and the settings it gives, in order, with the
        reference points of the 5 x 5 grid, or the format error it is (a
        count above 25, a wrong check byte or version, a start percentage
        above 100).
Usage: make_calrecord_golden.py OUTPUT
"""
import binascii
import struct
import sys

RECORD_SIZE = 126
HEADER_SIZE = 26
MAX_POINTS = 25

# Target i of a P-point style lies in cell REF_POINT_TABLE[P][i].
REF_POINT_TABLE = [
    [],
    [0],
    [0, 24],
    [0, 12, 24],
    [0, 4, 20, 24],
    [0, 4, 12, 20, 24],
    [0, 2, 4, 20, 22, 24],
    [0, 2, 4, 12, 20, 22, 24],
    [0, 4, 20, 24, 6, 8, 16, 18],
    [0, 2, 4, 10, 12, 14, 20, 22, 24],
    [0, 2, 4, 6, 8, 16, 18, 20, 22, 24],
    [0, 2, 4, 6, 8, 12, 16, 18, 20, 22, 24],
    [0, 4, 6, 7, 8, 11, 13, 16, 17, 18, 20, 24],
    [0, 4, 6, 7, 8, 11, 12, 13, 16, 17, 18, 20, 24],
    [0, 1, 3, 4, 6, 7, 8, 16, 17, 18, 20, 21, 23, 24],
    [0, 1, 3, 4, 6, 7, 8, 12, 16, 17, 18, 20, 21, 23, 24],
    [0, 1, 3, 4, 5, 6, 8, 9, 15, 16, 18, 19, 20, 21, 23, 24],
    [0, 1, 3, 4, 5, 6, 8, 9, 12, 15, 16, 18, 19, 20, 21, 23, 24],
    [1, 3, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 19, 21, 23],
    [1, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 21, 23],
    [1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 19, 21, 22, 23],
    [0, 1, 2, 3, 4, 5, 7, 9, 10, 11, 12, 13, 14, 15, 17, 19, 20, 21, 22, 23, 24],
    [0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 13, 14, 15, 16, 18, 19, 20, 21, 22, 23, 24],
    [0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19, 20, 21, 22, 23, 24],
    list(range(0, 12)) + list(range(13, 25)),
    list(range(0, 25)),
]


def cell_percent(cell):
    """Cells are numbered by columns: x = 25 * (k / 5), y = 25 * (k mod 5)."""
    return 25 * (cell // 5), 25 * (cell % 5)


def divide_toward_zero(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def ref_points(count, start_pct):
    margin = start_pct * 65535 // 100
    span = 65535 - 2 * margin
    points = []
    for cell in REF_POINT_TABLE[count]:
        px, py = cell_percent(cell)
        points.append((margin + divide_toward_zero(span * px, 100),
                       margin + divide_toward_zero(span * py, 100)))
    return points


def check_byte(record):
    count = record[0]
    body = bytearray(record)
    body[2] = 0
    for i in range(HEADER_SIZE + 4 * min(count, MAX_POINTS), RECORD_SIZE):
        body[i] = 0
    return binascii.crc_hqx(bytes(body), 0) & 0xFF


def record(count, rotation=0, swap=0, start_pct=0, width=0, height=0, name=b"", points=(),
           version=2, check=None):
    """A whole 126-byte record; the check byte computed unless given."""
    r = bytearray(RECORD_SIZE)
    r[0:6] = bytes([count & 0xFF, version, 0, rotation & 0xFF, swap & 0xFF, start_pct & 0xFF])
    r[6:10] = struct.pack("<HH", width & 0xFFFF, height & 0xFFFF)
    r[10:10 + len(name)] = name
    for i, (x, y) in enumerate(points):
        r[HEADER_SIZE + 4 * i:HEADER_SIZE + 4 * i + 4] = struct.pack("<HH", x & 0xFFFF, y & 0xFFFF)
    r[2] = check_byte(r) if check is None else check
    return bytes(r)


def stored(r):
    return r[:HEADER_SIZE + 4 * min(r[0], MAX_POINTS)]


def hexline(data):
    return " ".join("%02X" % b for b in data)


def describe(r):
    width, height = struct.unpack("<HH", r[6:10])
    name = r[10:26].split(b"\0")[0].decode("latin-1")
    return ("# count %d, version %d, check 0x%02X, rotation %d, swap %d, start %d %%, "
            "monitor %d x %d, name \"%s\"" % (r[0], r[1], r[2], r[3], r[4], r[5], width, height, name))


# ---- saves -------------------------------------------------------------------

def dword(value):
    return value & 0xFFFFFFFF


def point_settings(n, base_x, base_y):
    out = []
    for i in range(n):
        out.append(("DWORD", "CalX%d" % i, base_x + 997 * i))
        out.append(("DWORD", "CalY%d" % i, base_y + 1511 * i))
    return out


def build_from_settings(settings):
    """The record a save builds from these settings (missing ones read 0)."""
    values = {name: value for _, name, value in settings}

    def number(name):
        return dword(values.get(name, 0))

    points = number("Calibration Points")
    count = 4 if points > MAX_POINTS else points
    name = values.get("Calibration Style", "").encode("latin-1")
    if len(name) >= 16:
        name = b""
    pts = [(number("CalX%d" % i), number("CalY%d" % i)) for i in range(count)]
    return record(count, number("Calibration Rotation"), number("SwapXY"),
                  number("Calibration Start Pct"), number("monitor width"), number("monitor height"),
                  name, pts)


FULL = [("DWORD", "Calibration Points", 25), ("DWORD", "Calibration Start Pct", 10),
        ("DWORD", "Calibration Rotation", 2), ("DWORD", "SwapXY", 1),
        ("DWORD", "monitor width", 1920), ("DWORD", "monitor height", 1080),
        ("SZ", "Calibration Style", "Twenty-five")] + point_settings(25, 1200, 2100)

# (name, device protocol, start address, settings)
SAVES = [
    ("zero points", "trs", 0x00, [("DWORD", "Calibration Points", 0)]),
    ("25 points ar1xxx", "ar1xxx-serial", 0x80, FULL),
    ("25 points tsharc", "tsharc-usb", 0x71, FULL),
    ("30 points carry four", "trs", 0x00,
     [("DWORD", "Calibration Points", 30), ("DWORD", "Calibration Start Pct", 5)] + point_settings(30, 40000, 50000)),
    ("-1 points carry four", "trs", 0x00,
     [("DWORD", "Calibration Points", -1), ("SZ", "Calibration Style", "Minus")] + point_settings(6, 7, 9)),
    ("15-character name", "trs", 0x00,
     [("DWORD", "Calibration Points", 1), ("SZ", "Calibration Style", "ABCDEFGHIJKLMNO")] + point_settings(1, 3, 4)),
    ("16-character name", "trs", 0x00,
     [("DWORD", "Calibration Points", 1), ("SZ", "Calibration Style", "ABCDEFGHIJKLMNOP")] + point_settings(1, 3, 4)),
    ("low bits of wide values", "trs", 0x00,
     [("DWORD", "Calibration Points", 2), ("DWORD", "Calibration Rotation", 0x1234),
      ("DWORD", "SwapXY", 0x101), ("DWORD", "Calibration Start Pct", -1),
      ("DWORD", "monitor width", 0x12345), ("DWORD", "monitor height", -2),
      ("DWORD", "CalX0", 0x10001), ("DWORD", "CalY0", -1), ("DWORD", "CalX1", 65535), ("DWORD", "CalY1", 65536)]),
]

# ---- restores ----------------------------------------------------------------


def restored_settings(r):
    """The settings a good record gives, in the order they are written."""
    count = r[0]
    width, height = struct.unpack("<HH", r[6:10])
    out = [("Calibration Points", count), ("Calibration Start Pct", r[5]), ("Calibration Rotation", r[3]),
           ("SwapXY", r[4]), ("monitor width", width), ("monitor height", height),
           ("Calibration Style", r[10:26].split(b"\0")[0].decode("latin-1"))]
    for i in range(count):
        x, y = struct.unpack("<HH", r[HEADER_SIZE + 4 * i:HEADER_SIZE + 4 * i + 4])
        out += [("CalX%d" % i, x), ("CalY%d" % i, y)]
    for i, (x, y) in enumerate(ref_points(count, r[5])):
        out += [("RefX%d" % i, x), ("RefY%d" % i, y)]
    return out


def points(n, seed):
    return [((seed * 131 + 409 * i) & 0xFFFF, (seed * 257 + 613 * i) & 0xFFFF) for i in range(n)]


THREE = record(3, 1, 0, 10, 800, 600, b"Three", points(3, 1))


def three_that_also_checks_as_two():
    """A 3-point record whose check byte is also right when its count is read
    as 2 (point 2 then drops out of the check): only the count itself tells
    the two apart."""
    first = points(2, 8)
    for x in range(65536):
        r = record(3, 0, 0, 10, 800, 600, b"Twin", first + [(x, 0x1234)])
        as_two = bytearray(r)
        as_two[0] = 2
        if check_byte(as_two) == r[2]:
            return r
    raise SystemExit("no such record")


FLIPPED = bytearray(THREE)
FLIPPED[2] ^= 0xFF

# (name, record bytes, good)
RESTORES = [
    ("3 points at 10 %", THREE, True),
    ("3 points whose check byte also fits 2", three_that_also_checks_as_two(), True),
    ("3 points at 0 %", record(3, 0, 1, 0, 1024, 768, b"Zero margin", points(3, 2)), True),
    ("3 points at 60 %", record(3, 3, 1, 60, 640, 480, b"Mirrored", points(3, 3)), True),
    ("0 points", record(0, 2, 1, 7, 1280, 1024, b"None"), True),
    ("16 name bytes without a zero", record(1, 0, 0, 10, 1, 2, b"ABCDEFGHIJKLMNOP", points(1, 4)), True),
    ("8 points at 20 %", record(8, 0, 0, 20, 300, 200, b"Eight", points(8, 5)), True),
    ("25 points at 5 %", record(25, 0, 1, 5, 3840, 2160, b"Full", points(25, 6)), True),
    ("3 points at 100 %", record(3, 0, 0, 100, 800, 600, b"Edge", points(3, 9)), True),
    ("count 26", record(26, 0, 0, 10, 1, 2, b"Too many", points(25, 7)), False),
    ("blank", bytes([0xFF] * RECORD_SIZE), False),
    ("check byte flipped", bytes(FLIPPED), False),
    ("version 1 with a matching check byte", record(3, 1, 0, 10, 800, 600, b"Three", points(3, 1), version=1), False),
    # Its targets would lie off the screen (outside 0..0xFFFF).
    ("start 101 %", record(3, 0, 0, 101, 800, 600, b"Wide", points(3, 10)), False),
    ("start 255 %", record(3, 0, 0, 255, 800, 600, b"Wide", points(3, 11)), False),
]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    lines = ["# Calibration records, made by tests/data/make_calrecord_golden.py."]
    for name, protocol, start, settings in SAVES:
        r = build_from_settings(settings)
        lines.append("save %s" % name)
        lines.append("protocol %s" % protocol)
        lines.append("start %d" % start)
        for kind, setting, value in settings:
            shown = "0x%08X" % dword(value) if kind == "DWORD" else value
            lines.append("set %s=%s" % (setting, shown))
        lines.append(describe(r))
        lines.append("memory %s" % hexline(stored(r)))
        lines.append("end")
    for name, r, good in RESTORES:
        lines.append("restore %s" % name)
        if good:
            lines.append(describe(r))
        lines.append("record %s" % hexline(r))
        lines.append("good %d" % int(good))
        if good:
            for setting, value in restored_settings(r):
                lines.append("expect %s=%s" % (setting, value))
        lines.append("end")
    with open(sys.argv[1], "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
