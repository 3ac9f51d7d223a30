#!/usr/bin/python3
"""Draws docs/images/architecture.png: the floors of the tree (each includes
only the floors under it) and one tick's data flow from the modules' threads
to the screen. The picture is drawn from the lists below with ImageMagick; with
--check it fails when the committed picture is not this drawing's size.

Usage: architecture_svg.py ROOT [--check]
"""
import os
import struct
import subprocess
import sys

# Top first: folder, what lives there.
FLOORS = [
    ("cmd/, tools/", "the program's start, subcommands and flags; developer tools"),
    ("internal/app/", "the windowed application: world wiring, panes, commands, the loop"),
    ("internal/", "kernel, module host, lenses, renderer, search, assistant, control, packages"),
    ("modules/", "the built-in sources, written against the sdk as an external one would be"),
    ("sdk/", "the world model, the coalescer, the module contract and protocol"),
    ("base/", "errors, formatting, time, HTTP, YAML, processes: no dependency on the rest"),
]
# One tick, first to last: step, where it runs.
FLOW = [
    ("module threads", "each instance builds change sets"),
    ("coalescer", "bounded queue, drained once a tick"),
    ("store", "one commit: validate, link, place"),
    ("snapshot", "immutable, read without locks"),
    ("lenses", "every lens of every window"),
    ("display list", "shapes and text of one frame"),
    ("renderer", "SDL3 GPU: batches, passes, present"),
]

W, H = 960, 470
FONT = "DejaVu-Sans"
BOLD = "DejaVu-Sans-Bold"


def quoted(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


def draw():
    """The picture as ImageMagick drawing primitives (MVG)."""
    out = []

    def text(x, y, size, colour, words, bold=False):
        out.append(f"font {BOLD if bold else FONT}")
        out.append(f"font-size {size}")
        out.append(f"fill '{colour}'")
        out.append("stroke none")
        out.append(f"text {x},{y} {quoted(words)}")

    def box(x, y, w, h, fill, edge):
        out.append(f"fill '{fill}'")
        out.append(f"stroke '{edge}'")
        out.append("stroke-width 1")
        out.append(f"roundrectangle {x},{y} {x + w},{y + h} 6,6")

    text(20, 30, 16, "#e6edf3", "Floors: each includes only those below", True)
    text(620, 30, 16, "#e6edf3", "One tick", True)
    y, bh, gap = 48, 58, 10
    for i, (folder, what) in enumerate(FLOORS):
        shade = 40 + 12 * (len(FLOORS) - 1 - i)
        box(20, y, 560, bh, f"rgb({shade},{shade + 14},{shade + 34})", "#58a6ff")
        text(36, y + 25, 15, "#e6edf3", folder, True)
        text(36, y + 45, 12, "#b1bac4", what)
        y += bh + gap
    y, bh, gap = 48, 44, 15
    for i, (step, what) in enumerate(FLOW):
        box(620, y, 320, bh, "#1f2a38", "#f0b429")
        text(636, y + 19, 14, "#e6edf3", step, True)
        text(636, y + 36, 12, "#b1bac4", what)
        if i + 1 < len(FLOW):
            ax, ay = 780, y + bh
            out += ["stroke '#f0b429'", "stroke-width 2", f"line {ax},{ay + 1} {ax},{ay + gap - 6}",
                    "fill '#f0b429'", "stroke none", f"polygon {ax - 5},{ay + gap - 8} {ax},{ay + gap - 1} {ax + 5},{ay + gap - 8}"]
        y += bh + gap
    return "\n".join(out) + "\n"


def main():
    root = os.path.abspath(sys.argv[1])
    path = os.path.join(root, "docs/images/architecture.png")
    if "--check" in sys.argv[2:]:
        # The picture's size is the drawing's; its pixels are whatever
        # ImageMagick made of the drawing when it was last run.
        with open(path, "rb") as f:
            head = f.read(24)
        if head[:8] != b"\x89PNG\r\n\x1a\n" or struct.unpack(">II", head[16:24]) != (W, H):
            print(f"{path} is not the {W}x{H} picture tools/docs/architecture.py draws; run it", file=sys.stderr)
            return 1
        return 0
    tmp = path + ".tmp.png"
    subprocess.run(["convert", "-size", f"{W}x{H}", "xc:#0d1117", "-draw", draw(), "-strip", tmp], check=True)
    os.replace(tmp, path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
