#!/usr/bin/env python3
"""Validity cases for the settings file, judged by a validator of our own.

The validator below follows the settings file's validity rule as the format
states it, not the library's code:
  - a file of fewer than 2048 bytes is invalid;
  - the end marker is the first "<eof>" of the file, searched from the start
    and no further than the first zero byte; none means invalid;
  - the checksum is the CRC-32 (zlib) of the bytes from the start through
    the last character of that "<eof>";
  - the checksum line is the first "crc=" of the file, searched the same way;
    none means invalid;
  - up to eight hexadecimal digits after it are read as C's sscanf "%8X"
    reads them; none means invalid, otherwise the file is valid exactly when
    that number equals the checksum.

Two kinds of file this rule refuses are accepted by the library on purpose
and are marked "lookalike": files as the writer makes them in which a
setting line holds "crc=" (a name ending in "crc") or a value holds "<eof>"
before the real end marker.

Writes validity_cases.txt (or the file named as its one argument), one case
a line: the rule's verdict, the mark, a name, and the file's bytes with
every byte outside the printable ASCII range, and the backslash, written as
\\xNN. Run it again after changing a case:  python3 make_validity_cases.py
"""
import os
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
MINIMUM_SIZE = 2048


# ---- the validator -----------------------------------------------------------

C_SPACE = b" \t\n\v\f\r"
HEX = b"0123456789abcdefABCDEF"


def scan_hex(text, width=8):
    """What sscanf(text, "%8X") stores, or None when it converts nothing.
    Leading white space is skipped and does not count towards the width; an
    optional sign and an optional 0x or 0X prefix do count; a prefix with no
    digit after it reads as 0."""
    i = 0
    while i < len(text) and text[i] in C_SPACE:
        i += 1
    end = min(len(text), i + width)
    negative = False
    if i < end and text[i:i + 1] in (b"+", b"-"):
        negative = text[i:i + 1] == b"-"
        i += 1
    digits = b""
    if i + 1 < end and text[i:i + 1] == b"0" and text[i + 1:i + 2] in (b"x", b"X"):
        digits = b"0"
        i += 2
    while i < end and text[i] in HEX:
        digits += text[i:i + 1]
        i += 1
    if not digits:
        return None
    value = int(digits, 16)
    return (-value) % (1 << 32) if negative else value % (1 << 32)


def valid(data):
    if len(data) < MINIMUM_SIZE:
        return False
    zero = data.find(b"\0")
    searchable = data if zero < 0 else data[:zero]
    marker = searchable.find(b"<eof>")
    if marker < 0:
        return False
    checksum = zlib.crc32(data[:marker + 5])
    line = searchable.find(b"crc=")
    if line < 0:
        return False
    stored = scan_hex(searchable[line + 4:])
    return stored is not None and stored == checksum


# ---- the files -----------------------------------------------------------------

# The header lines are of no account to the rule; the reference writer's
# are used so that the files look like real ones. (No bytecode is left in
# the source tree.)
sys.dont_write_bytecode = True
from make_settings_golden import HEADER  # noqa: E402


def body(lines, size=2100):
    """A section of the given lines, padded so that a file holding it has
    about `size` bytes."""
    text = b"[vexo]\n" + b"".join(line + b"\n" for line in lines)
    room = size - len(HEADER) - len(text) - 18 - len(b"pad=\n")
    return text + b"pad=" + b"p" * max(0, room) + b"\n"


def crc_text(data, form=b"%08X"):
    return form % zlib.crc32(data)


def written(lines=(), size=2100):
    """A file as the writer makes it: sections, "<eof>", "\\ncrc=" and eight
    upper-case digits, no final line end."""
    image = HEADER + body(lines, size) + b"<eof>"
    return image + b"\ncrc=" + crc_text(image)


def ended(between, lines=(), digits=b"%08X", after=b""):
    """The end marker, then `between`, then "crc=" and the checksum digits
    in the given form, then `after`."""
    image = HEADER + body(lines) + b"<eof>"
    return image + between + b"crc=" + crc_text(image, digits) + after


def exactly(size, data):
    return data if len(data) == size else None


def with_byte(data, at, byte):
    return data[:at] + bytes([byte]) + data[at + 1:]


def small_checksum_file():
    """A writer-form file whose checksum is below 0x10000000, written with
    "%X": fewer than eight digits."""
    for n in range(10000):
        image = HEADER + body([b"seed=%d" % n]) + b"<eof>"
        if zlib.crc32(image) < 0x10000000:
            return image + b"\ncrc=" + crc_text(image, b"%X")
    raise SystemExit("no seed gives a small checksum")


def cases():
    good = written()
    marker = good.rfind(b"<eof>")
    old = written([b"older=1"], size=2600)
    yield "writer form, 2048 bytes", "-", exactly(2048, written(size=2048))
    yield "writer form, 2047 bytes", "-", exactly(2047, written(size=2047))
    yield "empty", "-", b""
    yield "checksum line after <eof> and CR LF", "-", ended(b"\r\n")
    yield "checksum line after a blank line", "-", ended(b"\n\n")
    yield "checksum line after CR LF and a blank line", "-", ended(b"\r\n\r\n")
    yield "end marker with trailing spaces", "-", ended(b"  \n")
    yield "checksum right after <eof>, no line end", "-", ended(b"")
    yield "text between the end marker and the checksum line", "-", ended(b"\nremark\n")
    yield "checksum digits in lower case", "-", ended(b"\n", digits=b"%08x")
    yield "white space before the digits", "-", ended(b"\n", digits=b" \t%08X")
    yield "fewer than eight digits", "-", small_checksum_file()
    yield "a ninth digit after the checksum", "-", ended(b"\n", after=b"7")
    yield "line end after the checksum line", "-", ended(b"\n", after=b"\n")
    yield "old bytes after the checksum line", "-", good + old[len(good):]
    yield "zero bytes after the checksum line", "-", ended(b"\n", after=b"\0" * 40)
    yield "digits with a 0x prefix", "-", ended(b"\n", digits=b"0x%08X")
    yield "a checksum digit changed", "-", good[:-1] + (b"0" if good[-1:] != b"0" else b"1")
    yield "a setting byte changed", "-", with_byte(good, 400, good[400] ^ 1)
    yield "first byte changed", "-", with_byte(good, 0, good[0] ^ 1)
    yield "no checksum digits", "-", good[:marker + 10] + b"zz"
    yield "no checksum line", "-", good[:marker + 5] + b"\ncrx=" + good[marker + 10:]
    yield "no end marker", "-", good[:marker] + b"<eoF>" + good[marker + 5:]
    yield "cut in the checksum digits", "-", good[:-3]
    yield "zero byte in the header", "-", with_byte(good, 10, 0)
    yield "zero byte just before the end marker", "-", with_byte(good, marker - 1, 0)
    yield "zero byte between the end marker and the checksum line", "-", \
        ended(b"\n\0\n")
    yield "checksum line before the end marker", "-", \
        HEADER + body([b"crc=" + b"0" * 8]) + b"<eof>\n"
    yield "a name ending in crc", "lookalike", written([b"lastcrc=0x00000001"])
    yield "a value holding crc=", "lookalike", written([b"a=crc=00000000"])
    yield "a value holding <eof>", "lookalike", written([b"a=<eof>"])
    yield "a value ending in <eof> before a setting named crc", "lookalike", \
        written([b"a=x<eof>", b"crc=CBF43926"])


def escaped(data):
    out = []
    for byte in data:
        if 0x20 <= byte < 0x7F and byte != 0x5C:
            out.append(chr(byte))
        else:
            out.append("\\x%02X" % byte)
    return "".join(out)


def main():
    lines = []
    for name, mark, data in cases():
        if data is None:
            raise SystemExit("case %r could not be built" % name)
        verdict = "valid" if valid(data) else "invalid"
        if mark == "lookalike" and verdict == "valid":
            raise SystemExit("lookalike %r is valid by the rule: nothing to mark" % name)
        lines.append("%s\t%s\t%s\t%s\n" % (verdict, mark, name, escaped(data)))
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "validity_cases.txt")
    with open(target, "w", encoding="ascii", newline="\n") as f:
        f.writelines(lines)


if __name__ == "__main__":
    main()
