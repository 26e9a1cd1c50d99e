#!/usr/bin/env python3
"""Writes the demo's guide curves for the unit sphere of examples/sphere.obj
as a Wavefront OBJ (5 vertices and one "l" element per curve, rooted on the
sphere, pointing outward and bending slightly downward) and their per-curve
values for furlo-cache's --guide-attribute, one "NAME=V1,V2,..." per line:
density 1 on the upper half and 0.2 on the lower one, length 1.5 at the
equator and 0.5 at the poles. Each curve is as long as its length value."""
import math
import sys

VERTICES = 5
BEND = 0.15  # sideways offset of the tip, relative to the curve's length


def smoothstep(edge0, edge1, x):
    t = min(max((x - edge0) / (edge1 - edge0), 0.0), 1.0)
    return t * t * (3.0 - 2.0 * t)


def density(y):
    return 0.2 + 0.8 * smoothstep(-0.1, 0.1, y)


def length(y):
    return 0.5 + 1.0 * (1.0 - y * y)


def normalized(v):
    n = math.sqrt(sum(c * c for c in v))
    return tuple(c / n for c in v)


def bend_direction(normal):
    """The downward direction in the tangent plane (another one near the poles)."""
    for wanted in ((0.0, -1.0, 0.0), (1.0, 0.0, 0.0)):
        d = sum(a * b for a, b in zip(wanted, normal))
        tangent = tuple(w - d * n for w, n in zip(wanted, normal))
        if sum(c * c for c in tangent) > 1e-4:
            return normalized(tangent)
    raise ValueError("no tangent")


def curve(root, size):
    """Points from the root outward along the normal, bending sideways,
    scaled so that the polyline is `size` long."""
    normal = root
    side = bend_direction(normal)
    offsets = []
    for k in range(VERTICES):
        t = k / (VERTICES - 1)
        offsets.append(tuple(n * t + s * BEND * t * t for n, s in zip(normal, side)))
    polyline = sum(math.dist(offsets[k], offsets[k - 1]) for k in range(1, VERTICES))
    scale = size / polyline
    return [tuple(r + scale * o for r, o in zip(root, offset)) for offset in offsets]


def roots(count):
    """Evenly spread points on the unit sphere (a Fibonacci spiral)."""
    golden = math.pi * (3.0 - math.sqrt(5.0))
    for i in range(count):
        y = 1.0 - 2.0 * (i + 0.5) / count
        r = math.sqrt(1.0 - y * y)
        yield (r * math.cos(golden * i), y, r * math.sin(golden * i))


def main(obj_path, values_path, count=200):
    lines = ["# Guide curves on the unit sphere for the Furlo demo, made by scripts/make-sphere-guides.py"]
    elements = []
    densities, lengths = [], []
    for index, root in enumerate(roots(count)):
        y = root[1]
        densities.append(density(y))
        lengths.append(length(y))
        for p in curve(root, lengths[-1]):
            lines.append("v %.6f %.6f %.6f" % p)
        first = index * VERTICES + 1
        elements.append("l " + " ".join(str(first + k) for k in range(VERTICES)))
    with open(obj_path, "w") as out:
        out.write("\n".join(lines + elements) + "\n")
    with open(values_path, "w") as out:
        out.write("density=" + ",".join("%.4f" % v for v in densities) + "\n")
        out.write("length=" + ",".join("%.4f" % v for v in lengths) + "\n")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "examples/sphere-guides.obj",
         sys.argv[2] if len(sys.argv) > 2 else "examples/sphere-guides.values")
