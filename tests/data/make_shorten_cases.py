#!/usr/bin/env python3
"""Writes shorten_cases.txt: file names and their 8.3-style short forms,
worked out here step by step, independently of the library.

One case a line: name, a tab, the short name.

  1. upper-case the name; a name ending in ".QM" stays as it is;
  2. "@" first when the name begins with a decimal digit;
  3. split at "." (every "." ends a piece; a last empty piece is dropped);
  4. first piece: "DLG..." longer than 3 keeps its first and last 4
     characters, up to 8 characters stay, longer ones keep first 5 and last 3;
  5. second piece, if any: "." and its first 3 characters; the rest dropped.

Usage: make_shorten_cases.py [output]   (default: shorten_cases.txt here)
"""
import os
import random
import sys

NAMES = ["readme.txt", "installation.html", "dlgcalibration.res", "strings.qm", "dlg12",
         "a.b.c", "1abc.txt", "DLGX", "", ".", "..", "abc.", ".qm", "x.qm.txt", "dlg",
         "dlg.txt", "abcdefgh.ijkl", "abcdefghi", "9", "a..b", "Q.M", "a.qm"]


def split(text):
    pieces = text.split(".")
    if pieces[-1] == "":
        pieces.pop()
    return pieces


def shorten(name):
    name = name.upper()
    if name.endswith(".QM"):
        return name
    result = "@" if name[:1].isdigit() else ""
    pieces = split(name)
    if not pieces:
        return result
    first = pieces[0]
    if len(first) > 3 and first.startswith("DLG"):
        result += first[:4] + first[-4:]
    elif len(first) <= 8:
        result += first
    else:
        result += first[:5] + first[-3:]
    if len(pieces) > 1:
        result += "." + pieces[1][:3]
    return result


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    output = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "shorten_cases.txt")
    rng = random.Random(8301)
    names = list(NAMES)
    for _ in range(200):
        names.append("".join(rng.choice("ab.1DLGqm") for _ in range(rng.randint(0, 14))))
    with open(output, "w", newline="\n") as out:
        out.write("# Written by make_shorten_cases.py; do not edit.\n")
        for name in names:
            out.write(name + "\t" + shorten(name) + "\n")


if __name__ == "__main__":
    main()
