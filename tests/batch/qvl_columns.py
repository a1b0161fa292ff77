#!/usr/bin/python3
"""Reads a shift list (.qvl) independently of the program, by its fixed columns: CR LF line
ends only, Windows-1252 text, line 1 the file count N, line 2 the mark count M (0..3), per
file its name, the coordinate lines (two numbers: the first padded with blanks to 22
characters, the second from column 23), for M = 3 a point count first, then the quality; an
optional trailer line. Each number must be the "%.13E" text of its own value. Prints every
number in file order as float.hex, one a line, then "trailer" and the trailer when present.
Exit status 1 with a message on the first fault."""
import sys


def fail(msg):
    print(msg, file=sys.stderr)
    sys.exit(1)


def number(text, where):
    text = text.strip()
    value = float(text)
    if "%.13E" % value != text:
        fail("%s: %r is not written as %%.13E" % (where, text))
    return value


def main():
    data = open(sys.argv[1], "rb").read()
    if not data.endswith(b"\r\n") or data.count(b"\n") != data.count(b"\r\n"):
        fail("line ends are not CR LF")
    lines = data.decode("cp1252").split("\r\n")[:-1]
    pos = 0

    def take():
        nonlocal pos
        if pos >= len(lines):
            fail("file ends early")
        pos += 1
        return lines[pos - 1]

    def pair():
        line = take()
        if len(line) < 23 or line[21] != " " or line[22] == " ":
            fail("line %d: second number not at column 23: %r" % (pos, line))
        return number(line[:22], pos), number(line[22:], pos)

    out = []
    n = int(take())
    m = int(take())
    if not 0 <= m <= 3:
        fail("mark count %d" % m)
    for _ in range(n):
        take()  # the name
        if m < 3:
            for _ in range(4 if m == 2 else 2):
                out.extend(pair())
        else:
            k = int(take())
            for _ in range(2 * k):
                out.extend(pair())
        out.append(number(take(), pos))
    for v in out:
        print(v.hex())
    if pos < len(lines):
        print("trailer")
        print(lines[pos])
        pos += 1
    if pos != len(lines):
        fail("lines after the trailer")


main()
