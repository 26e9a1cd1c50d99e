// The noise of the expression language, for nodes that sample it directly
// (scraggle, motion): KSeExpr's vnoise, vturbulence and turbulence,
// computed here so that a node can afford one sample per fibre vertex.
#pragma once

#include <Imath/ImathVec.h>

#include <cstddef>

/// KSeExpr::vnoise(p), bit for bit: the library's signed Perlin noise (C2
/// interpolant, gradients from its own table) at p, at p + 1000 and at
/// (p + 1000) + 1000, each component added in turn as the library does.
/// Non-finite or huge coordinates give what the library gives (NaN for a
/// non-finite one).
///
/// KSeExpr::vnoise costs about 110 ns a point. With AVX2 this form costs
/// about 50 ns for scattered points and about 20 ns for points of a batch
/// that stay in the lattice cell of the point before (a walk along a fibre
/// mostly does): each octave keeps the gradients of its latest cell. Without
/// AVX2 a portable form, about as fast as the library's, is used. The tests
/// compare both forms with the library's own function.
Imath::V3d exprVnoise(const Imath::V3d& p);

/// out[k] = exprVnoise(in[k]) for k < count; `in` and `out` may be the same.
void exprVnoise(const Imath::V3d* in, Imath::V3d* out, size_t count);

/// KSeExpr::vturbulence(p, octaves, lacunarity, gain), bit for bit: the sum
/// over the octaves of |vnoise| (component by component) times the octave's
/// amplitude, 1 for the first and multiplied by `gain` for each next one;
/// between octaves every coordinate is multiplied by `lacunarity`, then 1234
/// is added to it. `octaves` below 1 act as 1.
/// out[k] = vturbulence of in[k] for k < count; `in` and `out` may be the same.
void exprVturbulence(const Imath::V3d* in, Imath::V3d* out, size_t count, int octaves, double lacunarity,
                     double gain);
Imath::V3d exprVturbulence(const Imath::V3d& p, int octaves, double lacunarity, double gain);

/// KSeExpr::turbulence at a point, bit for bit, from exprVturbulence at the
/// same point with the same settings: the library's scalar sum is the x
/// component of its vector sum, and it answers half of it plus one half.
inline double exprTurbulence(const Imath::V3d& vturbulence)
{
    return .5 * vturbulence.x + .5;
}

namespace exprnoise {

/// The portable form, for the tests.
void vnoisePortable(const Imath::V3d* in, Imath::V3d* out, size_t count);
/// The AVX2 form, for the tests; false when the processor lacks AVX2 (the
/// form is then not run).
bool vnoiseVectorised(const Imath::V3d* in, Imath::V3d* out, size_t count);

} // namespace exprnoise
