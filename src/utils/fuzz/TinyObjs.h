// Small OBJ files the fuzzers of furlo-cache's readers and of the graph
// start from: a pyramid of four triangles with texture coordinates and
// normals, and three guide curves standing on it.
#pragma once

namespace furlo::fuzz {

inline const char* const pyramidObj = "v -1 0 -1\nv 1 0 -1\nv 1 0 1\nv -1 0 1\nv 0 1 0\n"
                                      "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvt 0.5 0.5\n"
                                      "vn 0 1 0\n"
                                      "g front\nf 1/1 2/2 5/5\nf 2/2 3/3 5/5\n"
                                      "g back\nf 3/3 4/4 5/5\nf 4/4 1/1 5/5\n";

inline const char* const guidesObj = "v -0.5 0.5 -0.5\nv -0.7 1.0 -0.7\nv -0.9 1.4 -0.8\n"
                                     "v 0.5 0.5 0.5\nv 0.8 1.0 0.6\n"
                                     "v 0 1 0\nv 0 1.5 0\nv 0.1 2 0\nv 0.3 2.4 0\n"
                                     "g a\nl 1 2 3\ng b\nl 4 5\nl 6 7 8 9\n";

} // namespace furlo::fuzz
