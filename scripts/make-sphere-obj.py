#!/usr/bin/env python3
"""Writes the demo's UV sphere as a Wavefront OBJ: quads (triangles at the
poles), one texture coordinate per face corner, a face group for the upper
half ("cap") and the lower half ("rest") as face groups."""
import math
import sys

def main(path, rings=32, segments=64, radius=1.0):
    lines = ["# UV sphere for the Furlo demo, made by scripts/make-sphere-obj.py"]
    # Points: the two poles and (rings - 1) rings of `segments` points.
    lines.append("v 0 %.6f 0" % radius)
    for r in range(1, rings):
        theta = math.pi * r / rings
        for s in range(segments):
            phi = 2.0 * math.pi * s / segments
            lines.append("v %.6f %.6f %.6f" % (radius * math.sin(theta) * math.cos(phi),
                                               radius * math.cos(theta),
                                               radius * math.sin(theta) * math.sin(phi)))
    lines.append("v 0 %.6f 0" % -radius)
    bottom = 2 + (rings - 1) * segments  # 1-based index of the lower pole
    # Texture coordinates: a (segments + 1) x (rings + 1) grid, seam at s = segments.
    for r in range(rings + 1):
        for s in range(segments + 1):
            lines.append("vt %.6f %.6f" % (s / segments, 1.0 - r / rings))

    def point(r, s):
        if r == 0:
            return 1
        if r == rings:
            return bottom
        return 2 + (r - 1) * segments + s % segments

    def uv(r, s):
        return 1 + r * (segments + 1) + s

    for group in ("cap", "rest"):
        lines.append("g " + group)
        for r in range(rings):
            if (r < rings // 2) != (group == "cap"):
                continue
            for s in range(segments):
                corners = [(r, s), (r + 1, s), (r + 1, s + 1), (r, s + 1)]
                if r == 0:
                    corners = [(0, s), (1, s), (1, s + 1)]
                elif r == rings - 1:
                    corners = [(r, s), (rings, s), (r, s + 1)]
                # Counter-clockwise seen from outside, so face normals point outward.
                corners.reverse()
                lines.append("f " + " ".join("%d/%d" % (point(a, b), uv(a, b)) for a, b in corners))
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")

if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "examples/sphere.obj")
