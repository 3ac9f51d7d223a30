#!/usr/bin/env python3
"""Writes the map's land outline file from Natural Earth's 1:110m coastline as
Debian's r-cran-rnaturalearthdata package holds it (the R object
`coastline110` in data/Rdata.rdb).

    landgen.py RDATA_DIR OUT

Each line is simplified with Douglas-Peucker at 0.05 degrees (distance from
the chord's line, in degrees), then every point is rounded to 1/100 degree and
clamped to the map, and repeated points are dropped.
The output format: "KVLAND", 0x00, 0x01, the number of runs (u16), then per
run the number of points (u16) and the points as longitude and latitude times
100 (i16 each), all little-endian. OUT is written through a temporary file and
a rename.
"""
import os
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rdata  # noqa: E402

TOLERANCE = 0.05  # degrees


def lines_of(obj):
    """The coordinate lists of an sp SpatialLines object."""
    out = []
    for lines in obj.attr("lines").value:
        for line in lines.attr("Lines").value:
            coords = line.attr("coords")
            n = coords.attr("dim").value[0]
            v = coords.value
            out.append(list(zip(v[:n], v[n:])))
    return out


def rounded(points):
    out = []
    for lon, lat in points:
        p = (max(-18000, min(18000, round(lon * 100))), max(-9000, min(9000, round(lat * 100))))
        if not out or out[-1] != p:
            out.append(p)
    return out


def distance(p, a, b):
    """Distance of p from the line through a and b (from a when they meet)."""
    dx, dy = b[0] - a[0], b[1] - a[1]
    px, py = p[0] - a[0], p[1] - a[1]
    d2 = dx * dx + dy * dy
    if d2 == 0:
        return (px * px + py * py) ** 0.5
    return abs(dx * py - dy * px) / d2 ** 0.5


def simplified(points, tol):
    if len(points) < 3:
        return list(points)
    keep = [False] * len(points)
    keep[0] = keep[-1] = True
    stack = [(0, len(points) - 1)]
    while stack:
        i, j = stack.pop()
        best, at = -1.0, -1
        for k in range(i + 1, j):
            d = distance(points[k], points[i], points[j])
            if d > best:
                best, at = d, k
        if at >= 0 and best > tol:
            keep[at] = True
            stack.append((i, at))
            stack.append((at, j))
    return [p for p, k in zip(points, keep) if k]


def encode(runs):
    out = bytearray(b"KVLAND\x00\x01")
    out += struct.pack("<H", len(runs))
    for run in runs:
        out += struct.pack("<H", len(run))
        for lon, lat in run:
            out += struct.pack("<hh", lon, lat)
    return bytes(out)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: landgen.py RDATA_DIR OUT\n")
        return 2
    src, dst = argv[1], argv[2]
    with open(os.path.join(src, "Rdata.rdb"), "rb") as f:
        rdb = f.read()
    with open(os.path.join(src, "Rdata.rdx"), "rb") as f:
        rdx = f.read()
    runs = []
    for line in lines_of(rdata.load(rdb, rdx, "coastline110")):
        run = rounded(simplified(line, TOLERANCE))
        if len(run) >= 2:
            runs.append(run)
    data = encode(runs)
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(dst)), prefix=".land-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, dst)
    except BaseException:
        os.unlink(tmp)
        raise
    sys.stderr.write("landgen: %d runs, %d points, %d bytes\n" % (len(runs), sum(map(len, runs)), len(data)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
