#!/usr/bin/python3
"""The README's picture, docs/images/demo.png, and the lens guide's,
docs/images/lens-<name>.png, are the ones tools/docs/screenshot makes: their
size and the lens in their comment are the script's WIDTH, HEIGHT and LENS
(LENSES for the guide's), and README.md and docs/guide/lenses.md show them.

Usage: screenshot_test.py ROOT
"""
import os
import re
import struct
import sys
import zlib


def chunks(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    at = 8
    while at < len(data):
        (n,) = struct.unpack(">I", data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + n]
        (crc,) = struct.unpack(">I", data[at + 8 + n:at + 12 + n])
        if zlib.crc32(kind + body) != crc:
            raise ValueError(f"damaged {kind!r} chunk")
        yield kind, body
        at += 12 + n


def main():
    root = os.path.abspath(sys.argv[1])
    with open(os.path.join(root, "tools/docs/screenshot"), encoding="utf-8") as f:
        script = f.read()
    want = {k: re.search(rf"^{k}=(\S+)$", script, re.M).group(1) for k in ("LENS", "WIDTH", "HEIGHT")}
    lenses = re.search(r'^LENSES="([^"]*)"$', script, re.M).group(1).split()
    pictures = [("demo.png", want["LENS"], "README.md"), ("demo.png", want["LENS"], "docs/guide/lenses.md")]
    pictures += [(f"lens-{p.split(':')[0]}.png", p.split(":")[0], "docs/guide/lenses.md") for p in lenses]
    problems = []
    for name, lens, page in pictures:
        with open(os.path.join(root, "docs/images", name), "rb") as f:
            data = f.read()
        size, comment = None, None
        for kind, body in chunks(data):
            if kind == b"IHDR":
                size = struct.unpack(">II", body[:8])
            if kind == b"tEXt" and body.startswith(b"comment\0"):
                comment = body[len(b"comment\0"):].decode("latin-1")
        if size != (int(want["WIDTH"]), int(want["HEIGHT"])):
            problems.append(f"docs/images/{name} is {size}, the script makes {want['WIDTH']}x{want['HEIGHT']}")
        if comment != "lens=" + lens:
            problems.append(f"docs/images/{name} shows {comment!r}, the script makes lens={lens}")
        with open(os.path.join(root, page), encoding="utf-8") as f:
            if f"images/{name}" not in f.read():
                problems.append(f"{page} does not show docs/images/{name}")
    for p in problems:
        print(p + "; run tools/docs/screenshot", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
