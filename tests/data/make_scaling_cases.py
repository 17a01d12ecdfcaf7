#!/usr/bin/env python3
"""Writes scaling_cases.txt: expected results of the scaling and monitor
functions, worked out here independently of the library.

Rows are tab-separated, one case a line:
  scale    left top right bottom  px py  x y  oldX oldY
  screen   metrics  x y  result deviceX deviceY
  tokenise keepEmpty delimiters text  count token...

Scaling works in unsigned 32-bit arithmetic (every step & 0xFFFFFFFF,
divisions // 65535); the first form keeps the low 16 bits, the old form
stores the low 16 bits of its result. A screen point is converted in exact
rationals, truncated toward zero, against the desktop's width and height.

Usage: make_scaling_cases.py [output]   (default: scaling_cases.txt here)
"""
import math
import os
import random
import sys
from fractions import Fraction

MASK = 0xFFFFFFFF
INT_MIN = -(2 ** 31)
INT_MAX = 2 ** 31 - 1

RECTANGLES = [
    (0, 0, 1023, 767),
    (100, 50, 199, 149),
    (5, 5, 5, 5),
    (10, 0, 5, 0),
    (-100, -50, -1, -1),
    (0, 0, 65535, 0),
    (INT_MIN, 0, INT_MAX, 0),
]
POSITIONS = [0, 1, 32767, 32768, 65535, 65536, 0xFFFFFFFF]


def scale(low, high, position):
    span = ((high & MASK) - (low & MASK) + 1) & MASK
    return (((span * position) & MASK) // 65535 + (low & MASK)) & MASK & 0xFFFF


def scale_old(low, high, position):
    span = ((high & MASK) - (low & MASK)) & MASK
    return ((low & MASK) + ((span * position) & MASK) // 65535) & MASK & 0xFFFF


def scale_rows():
    for left, top, right, bottom in RECTANGLES:
        for px in POSITIONS:
            for py in POSITIONS:
                yield ["scale", left, top, right, bottom, px, py,
                       scale(left, right, px), scale(top, bottom, py),
                       scale_old(left, right, px), scale_old(top, bottom, py)]


LAYOUTS = [
    "0:0:767:1023:0:0:767:1023",
    "0:0:1079:3839:0:0:1079:1919:1920:0:1079:3839",
    "0:0:768:1024",
    "0::0:768:1024",
    # A monitor left of the origin: points keep their sign.
    "-1280:0:1079:1919:-1280:0:1023:-1:0:0:1079:1919",
    # A monitor outside the desktop group: still converted against it.
    "0:0:99:99:200:0:99:299",
    # Too short for the desktop group, a zero-width desktop.
    "0:0:767",
    "5:0:767:5",
]


def from_screen(text, x, y):
    fields = [int(f) for f in text.split(":") if f]
    if len(fields) < 4:
        return 0, 0, 0
    left, top, bottom, right = fields[0:4]
    width, height = right - left, bottom - top
    if width == 0 or height == 0:
        return 0, 0, 0
    for g in range(min(len(fields) // 4, 16)):
        l, t, b, r = fields[4 * g:4 * g + 4]
        if l <= x <= r and t <= y <= b:
            return (1, math.trunc(Fraction(x, width) * 65535),
                    math.trunc(Fraction(y, height) * 65535))
    return 0, 0, 0


def edges(low, high, rng):
    mid = (low + high) // 2
    picks = {low - 1, low, low + 1, mid, high - 1, high, high + 1}
    picks.update(rng.randint(low, high) for _ in range(3))
    return sorted(picks)


def screen_rows(rng):
    for text in LAYOUTS:
        fields = [int(f) for f in text.split(":") if f]
        xs = [v for g in range(len(fields) // 4)
              for v in edges(fields[4 * g], fields[4 * g + 3], rng)] or [0, 5]
        ys = [v for g in range(len(fields) // 4)
              for v in edges(fields[4 * g + 1], fields[4 * g + 2], rng)] or [0, 10]
        for x in sorted(set(xs)):
            for y in sorted(set(ys))[::3]:
                yield ["screen", text, x, y, *from_screen(text, x, y)]


def tokenise(text, delimiters, keep_empty):
    pieces, piece = [], ""
    for c in text:
        if c in delimiters:
            pieces.append(piece)
            piece = ""
        else:
            piece += c
    pieces.append(piece)
    return pieces if keep_empty else [p for p in pieces if p]


def tokenise_rows(rng):
    texts = [("", ":"), ("a::b", ":"), ("a:", ":"), ("::a::b:", ":"), ("0::0", ":"),
             ("a;b", ""), ("", "")]
    for _ in range(200):
        texts.append(("".join(rng.choice("a:;") for _ in range(rng.randint(0, 10))), ":;"))
    for text, delimiters in texts:
        for keep in (1, 0):
            tokens = tokenise(text, delimiters, keep)
            yield ["tokenise", keep, delimiters, text, len(tokens), *tokens]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    output = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "scaling_cases.txt")
    rng = random.Random(20240518)
    rows = list(scale_rows()) + list(screen_rows(rng)) + list(tokenise_rows(rng))
    with open(output, "w", newline="\n") as out:
        out.write("# Written by make_scaling_cases.py; do not edit.\n")
        for row in rows:
            out.write("\t".join(str(v) for v in row) + "\n")


if __name__ == "__main__":
    main()
