#!/usr/bin/env python3
"""Reference model of calibration styles, independent of the library.

Writes calstyle_golden.txt (or the file named as its one argument): the
reference points of every point count and a set of margins, and the styles
that a set of style texts give. Run it again after changing a case:
    python3 make_calstyle_golden.py

Arithmetic is done on Python integers and brought to 32 bits by hand, the
way the library's unsigned and signed 32-bit values behave; divisions of
signed values truncate toward zero (unlike Python's //).
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# Target cells of a style with P points, in target order. The grid has 5 x 5
# cells numbered by columns: cell k at x = 25 * (k // 5) percent and
# y = 25 * (k % 5) percent.
CELLS = [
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

MARGINS = [0, 1, 10, 33, 50, 51, 60, 100, 150, 255, -10, 70000]


def u32(v):
    return v & 0xFFFFFFFF


def s32(v):
    v = u32(v)
    return v - (1 << 32) if v & 0x80000000 else v


def div_toward_zero(a, b):
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q


def coordinate(start_pct, percent):
    margin = u32(u32(start_pct) * 65535) // 100
    span = s32(65535 - 2 * margin)
    share = s32(span * percent)
    return u32(div_toward_zero(share, 100) + margin)


def reference_points(start_pct, count):
    points = []
    for cell in CELLS[count]:
        points.append((coordinate(start_pct, 25 * (cell // 5)),
                       coordinate(start_pct, 25 * (cell % 5))))
    return points


# ---- style texts ----------------------------------------------------------

def split(text, separator):
    """Pieces between separators (matched ignoring ASCII case); the text
    after the last separator counts only when it is not empty."""
    out = []
    rest = text
    i = 0
    n = len(separator)
    while i <= len(rest) - n:
        if rest[i:i + n].lower() != separator.lower():
            i += 1
            continue
        out.append(rest[:i])
        if i + 1 == len(rest):
            return out
        rest = rest[i + n:]
        i = 0
    if rest:
        out.append(rest)
    return out


def to_int32(field):
    """strtol's reading of a decimal number, saturated to 32 bits."""
    i = 0
    while i < len(field) and field[i:i + 1] in (b" ", b"\t", b"\n", b"\v", b"\f", b"\r"):
        i += 1
    negative = False
    if field[i:i + 1] in (b"+", b"-"):
        negative = field[i:i + 1] == b"-"
        i += 1
    start = i
    while i < len(field) and field[i:i + 1].isdigit():
        i += 1
    if i == start:
        return 0
    value = int(field[start:i])
    if negative:
        value = -value
    return max(-(1 << 31), min((1 << 31) - 1, value))


def styles_of(text):
    """The styles of a style text: one per piece the line split gives, an
    empty piece included (its fields are all padding: name "0", numbers 0).
    A point count outside 0 to 25 gives no style."""
    separator = b"\r\n" if b"\r\n" in text else b"\\n"
    styles = []
    for line in split(text, separator):
        fields = split(line, b",")
        fields += [b"0"] * (6 - len(fields))
        style = {
            "name": fields[0][:31],
            "startPct": to_int32(fields[1]),
            "pointCount": to_int32(fields[2]),
            "timeout": to_int32(fields[3]),
            "background": to_int32(fields[4]),
            "rotation": to_int32(fields[5]),
        }
        count = style["pointCount"]
        if count < 0 or count > 25:
            continue
        fields += [b"0"] * (6 + 2 * count - len(fields))
        style["points"] = [(to_int32(fields[6 + 2 * i]), to_int32(fields[7 + 2 * i]))
                           for i in range(count)]
        styles.append(style)
    return styles


TEXTS = [
    b"Standard,10,4",
    b"Wide,5,2,30,1,90,100,200,300,400",
    b"Two,0,2,0,0,0,7",
    b"N, -5abc,,x",
    b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn,20,1,3,0,0,11,12",
    b"N,99999999999,1",
    b"N,-99999999999,0,+42, \t-7",
    b"A,1,1\r\nB,2,1",
    b"A,1,1\\nB,2,1",
    b"A,1,1\\NB,2,1",
    b"A,1,1\nB,2,1",
    b"A,1,1\\nB,2,1\r\nC,3,1",
    b"A,1,1\r\n\r\nB,2,1",
    b"A,1,1\\n\\nB,2,1\\n",
    b"\r\n",
    b"\\n\\N",
    b"A,1,1\r\n",
    b"A,1,1\\n",
    b"N,10,26",
    b"N,10,-1",
    b",,,,,",
    b"",
    b"Full,50,25," + b",".join(str(v).encode() for v in range(4, 50)),
    b"Grid,10,9,0,1,0,-1,-2,3,4\r\nBad,0,30\r\nLast,0,0",
]


def style_line(style):
    name = style["name"].hex() or "-"
    numbers = [style["background"], style["pointCount"], style["rotation"],
               style["startPct"], style["timeout"]]
    for x, y in style["points"]:
        numbers += [x, y]
    return "style " + name + " " + " ".join(str(n) for n in numbers)


def golden():
    lines = [
        "# Calibration styles, written by make_calstyle_golden.py.",
        "# ref P startPct, then x y of each target (unsigned 32-bit).",
        "# text HEX, then the number of styles it gives and one line per style:",
        "# style NAMEHEX|- background pointCount rotation startPct timeout, then x y of each point.",
    ]
    for count in range(26):
        for start_pct in MARGINS:
            line = "ref %d %d" % (count, start_pct)
            for x, y in reference_points(start_pct, count):
                line += " %d %d" % (x, y)
            lines.append(line)
    for text in TEXTS:
        styles = styles_of(text)
        lines.append("text " + (text.hex() or "-"))
        lines.append("styles %d" % len(styles))
        lines += [style_line(s) for s in styles]
    return "\n".join(lines) + "\n"


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "calstyle_golden.txt")
    with open(target, "w", newline="\n") as out:
        out.write(golden())


if __name__ == "__main__":
    main()
