#!/usr/bin/env python3
"""Names that the public header declares: functions and variables, C and C++.

Runs the C++ preprocessor over the header and keeps only the lines that come
from the header itself, so nothing a system header declares is counted.
Usage: header_names.py HEADER [CXX]  (prints one name per line, sorted)
"""
import os
import re
import subprocess
import sys


def header_text(header, cxx):
    out = subprocess.run([cxx, "-E", "-x", "c++", "-std=c++17", header],
                         check=True, capture_output=True, text=True).stdout
    keep, lines = False, []
    target = os.path.realpath(header)
    for line in out.splitlines():
        marker = re.match(r'# \d+ "([^"]+)"', line)
        if marker:
            keep = os.path.realpath(marker.group(1)) == target
            continue
        if keep:
            lines.append(line)
    return "\n".join(lines)


def drop_unmatched_closers(text):
    # The closing braces of the linkage blocks opened above.
    out, depth = [], 0
    for ch in text:
        if ch == '{':
            depth += 1
        elif ch == '}':
            if depth == 0:
                out.append(';')
                continue
            depth -= 1
        out.append(ch)
    return "".join(out)


def declared_names(text):
    # Drop bodies and initialisers of anything defined inline (none today),
    # typedefs and records: only declarations at namespace level remain.
    text = re.sub(r'extern\s+"C(\+\+)?"\s*\{', ';', text)
    text = drop_unmatched_closers(text)
    text = re.sub(r'typedef[^;]*;', ';', text)
    while True:
        stripped = re.sub(r'\{[^{}]*\}', ';', text)
        if stripped == text:
            break
        text = stripped
    text = re.sub(r'(static_assert|_Static_assert)\s*\([^;]*\)\s*;', ';', text)
    names = set()
    for statement in text.split(';'):
        statement = " ".join(statement.split())
        if not statement or statement.startswith(('struct ', 'union ', 'enum ')):
            continue
        function = re.match(r'.*?\b([A-Za-z_]\w*)\s*\(', statement)
        if function and '(*' not in statement:
            names.add(function.group(1))
            continue
        variable = re.match(r'^extern\b.*?\b([A-Za-z_]\w*)\s*(\[[^\]]*\])?\s*$', statement)
        if variable:
            names.add(variable.group(1))
    return names


if __name__ == "__main__":
    header = sys.argv[1]
    cxx = sys.argv[2] if len(sys.argv) > 2 else "c++"
    for name in sorted(declared_names(header_text(header, cxx))):
        print(name)
