#!/usr/bin/env python3
"""Writes a copy of a guide curve OBJ (its "v" and "l" lines) in which every
curve is stretched about its root by a factor: the same curves, vertex for
vertex, as another frame of the guides for furlo-cache's --guides-at.

    scripts/stretch-guides.py curves.obj stretched.obj FACTOR
"""
import sys


def main(in_path, out_path, factor):
    vertices, lines = [], []
    with open(in_path) as obj:
        for line in obj:
            fields = line.split()
            if fields and fields[0] == "v":
                vertices.append([float(c) for c in fields[1:4]])
            elif fields and fields[0] == "l":
                lines.append([int(i.split("/")[0]) - 1 for i in fields[1:]])
    stretched = [list(v) for v in vertices]
    for curve in lines:
        root = vertices[curve[0]]
        for index in curve[1:]:
            stretched[index] = [r + factor * (c - r) for r, c in zip(root, vertices[index])]
    with open(out_path, "w") as out:
        out.write("# %s with every curve stretched by %g about its root\n" % (in_path, factor))
        for v in stretched:
            out.write("v %.6f %.6f %.6f\n" % tuple(v))
        for curve in lines:
            out.write("l " + " ".join(str(i + 1) for i in curve) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__.strip().splitlines()[-1].strip())
    main(sys.argv[1], sys.argv[2], float(sys.argv[3]))
