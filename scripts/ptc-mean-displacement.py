#!/usr/bin/env python3
"""Prints how far the points of one point cloud (.ptc) lie from the points of
another, point by point in file order: the mean and the largest distance.
The two clouds must hold the same number of points (the same fur rendered at
two times, for instance).

    scripts/ptc-mean-displacement.py before.ptc after.ptc
"""
import math
import struct
import sys

HEADER_FLOATS = 6 + 16 + 16 + 3  # bounding box, two matrices, image size


def floats_of_type(kind):
    return 16 if kind == "matrix" else 1 if kind == "float" else 3


def read_positions(path):
    """The points' positions, after checking the header as the readers do."""
    with open(path, "rb") as f:
        data = f.read()
    offset = 0

    def take(fmt):
        nonlocal offset
        values = struct.unpack_from("<" + fmt, data, offset)
        offset += struct.calcsize("<" + fmt)
        return values

    if data[:4] != b"pptc":
        raise ValueError(path + ": not a point cloud")
    offset = 4
    (version,) = take("i")
    if not 0 <= version <= 2:
        raise ValueError("%s: unknown version %d" % (path, version))
    (count,) = take("d")
    take("6f")
    if version >= 1:
        take("4f")
    if version >= 2:
        take("33f")
    take("%df" % (HEADER_FLOATS - 6))
    variables, datasize = take("2i")
    for _ in range(variables):
        end = data.index(b"\n", offset)
        offset = end + 1
    if version >= 1:
        take("2f")
    stride = 12 + 4 + 4 + 4 * datasize
    count = int(count)
    if offset + count * stride > len(data):
        raise ValueError(path + ": holds fewer points than its header says")
    return [struct.unpack_from("<3f", data, offset + i * stride) for i in range(count)]


def main(before_path, after_path):
    before = read_positions(before_path)
    after = read_positions(after_path)
    if len(before) != len(after):
        sys.exit("%s has %d points, %s has %d: they cannot be compared point by point"
                 % (before_path, len(before), after_path, len(after)))
    distances = [math.dist(a, b) for a, b in zip(before, after)]
    mean = sum(distances) / len(distances) if distances else 0.0
    print("mean displacement from %s to %s: %.6g over %d points (largest %.6g)"
          % (before_path, after_path, mean, len(distances), max(distances, default=0.0)))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1].strip())
    try:
        main(sys.argv[1], sys.argv[2])
    except (OSError, ValueError) as error:
        sys.exit(str(error))
