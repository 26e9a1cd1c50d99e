#include "ExprNoise.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define FURLO_NOISE_X86 1
#endif

namespace {
// The library's own gradient table (the header its noise is built from),
// so that the gradients cannot drift from the library's.
#include <KSeExpr/NoiseTables.h>
} // namespace

namespace {

using Imath::V3d;

// A lattice point (i, j, k) hashes to a gradient through the generator
// seed = seed * M + index + C taken over i, j and k from seed 0, tempered;
// the low byte of the tempered seed picks the gradient (the library adds
// the third byte shifted right by 4 first, which leaves the low byte as it is).
constexpr uint32_t lcgM = 1664525u;
constexpr uint32_t lcgC = 1013904223u;
constexpr uint32_t temperB = 0x9d2c5680u;
constexpr uint32_t temperC = 0xefc60000u;

inline uint32_t temper(uint32_t s)
{
    s ^= s >> 11;
    s ^= (s << 7) & temperB;
    s ^= (s << 15) & temperC;
    s ^= s >> 18;
    return s;
}

/// The seed of the corner (i, j, k) before tempering:
/// ((i + C)·M + j + C)·M + k + C in 32-bit arithmetic.
inline uint32_t latticeSeed(uint32_t i, uint32_t j, uint32_t k)
{
    return ((i + lcgC) * lcgM + j + lcgC) * lcgM + k + lcgC;
}

/// A lattice coordinate as the library converts it: truncation of the
/// floor to int, where a value outside the int range (or NaN) gives the
/// processor's "integer indefinite", INT_MIN.
inline uint32_t latticeIndex(double floored)
{
    if (floored >= -2147483648.0 && floored < 2147483648.0)
        return uint32_t(int32_t(floored));
    return 0x80000000u;
}

/// The quintic interpolant, evaluated in the library's order.
inline double sCurve(double t)
{
    return t * t * t * (t * (6 * t - 15) + 10);
}

const std::array<double, 3>& gradient(uint32_t seed)
{
    return NOISE_TABLES<3>::g[seed & 0xffu];
}

/// One octave of 3-D noise at x, operation for operation as the library
/// computes it.
double noisePortable(const double x[3])
{
    double lower[3], upper[3];
    uint32_t index[3];
    for (int k = 0; k < 3; ++k) {
        const double f = std::floor(x[k]);
        index[k] = latticeIndex(f);
        lower[k] = x[k] - f;
        upper[k] = lower[k] - 1;
    }
    double values[8];
    for (int corner = 0; corner < 8; ++corner) {
        const int ox = corner & 1, oy = (corner >> 1) & 1, oz = (corner >> 2) & 1;
        const std::array<double, 3>& g =
            gradient(temper(latticeSeed(index[0] + uint32_t(ox), index[1] + uint32_t(oy), index[2] + uint32_t(oz))));
        double value = 0;
        value += g[0] * (ox ? upper[0] : lower[0]);
        value += g[1] * (oy ? upper[1] : lower[1]);
        value += g[2] * (oz ? upper[2] : lower[2]);
        values[corner] = value;
    }
    // Interpolation along x, then y, then z.
    for (int k = 0; k < 3; ++k) {
        const double alpha = sCurve(lower[k]);
        const double beta = 1 - alpha;
        const int step = 1 << k;
        for (int i = 0; i < 8; i += 2 * step)
            values[i] = beta * values[i] + alpha * values[i + step];
    }
    return values[0];
}

#ifdef FURLO_NOISE_X86

#define FURLO_AVX2 __attribute__((target("avx2")))

/// The offsets of the eight corners' seeds from the seed of corner (0, 0, 0):
/// latticeSeed is linear in its indices modulo 2^32, so corner (a, b, c)
/// adds a·M² + b·M + c.
constexpr uint32_t cornerOffset(int corner)
{
    return uint32_t(corner & 1) * lcgM * lcgM + uint32_t((corner >> 1) & 1) * lcgM + uint32_t((corner >> 2) & 1);
}

/// The gradients of the eight corners of one lattice cell, one vector per
/// axis for corners 0-3 (a) and 4-7 (b).
struct CellGradients
{
    __m256d a[3];
    __m256d b[3];
};

/// The gradients of the cell whose lowest corner is `index` (first three lanes).
FURLO_AVX2 inline void cellGradients(__m128i index, CellGradients& cell)
{
    const uint32_t base = latticeSeed(uint32_t(_mm_cvtsi128_si32(index)), uint32_t(_mm_extract_epi32(index, 1)),
                                      uint32_t(_mm_extract_epi32(index, 2)));
    const __m256i offsets = _mm256_setr_epi32(
        int32_t(cornerOffset(0)), int32_t(cornerOffset(1)), int32_t(cornerOffset(2)), int32_t(cornerOffset(3)),
        int32_t(cornerOffset(4)), int32_t(cornerOffset(5)), int32_t(cornerOffset(6)), int32_t(cornerOffset(7)));
    __m256i s = _mm256_add_epi32(_mm256_set1_epi32(int32_t(base)), offsets);
    s = _mm256_xor_si256(s, _mm256_srli_epi32(s, 11));
    s = _mm256_xor_si256(s, _mm256_and_si256(_mm256_slli_epi32(s, 7), _mm256_set1_epi32(int32_t(temperB))));
    s = _mm256_xor_si256(s, _mm256_and_si256(_mm256_slli_epi32(s, 15), _mm256_set1_epi32(int32_t(temperC))));
    s = _mm256_xor_si256(s, _mm256_srli_epi32(s, 18));
    s = _mm256_and_si256(s, _mm256_set1_epi32(0xff));
    // The index of each corner's first double in the table (3 per entry).
    s = _mm256_add_epi32(_mm256_slli_epi32(s, 1), s);
    alignas(32) int32_t first[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(first), s);

    // Rows (g0, g1, g2, next) of the table turned into one vector per axis.
    // The table has entries beyond 255, so the fourth double read is always
    // inside it.
    const double* table = NOISE_TABLES<3>::g[0].data();
    for (int half = 0; half < 2; ++half) {
        const int32_t* row = first + 4 * half;
        const __m256d r0 = _mm256_loadu_pd(table + row[0]);
        const __m256d r1 = _mm256_loadu_pd(table + row[1]);
        const __m256d r2 = _mm256_loadu_pd(table + row[2]);
        const __m256d r3 = _mm256_loadu_pd(table + row[3]);
        const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
        const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
        __m256d* axes = half == 0 ? cell.a : cell.b;
        axes[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
        axes[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
        axes[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    }
}

/// One octave from the distances `lower` (first three lanes) of the point
/// from its cell's lowest corner: the same operations as noisePortable, each
/// lane of a vector holding one corner or one axis. Only multiplications and
/// additions: no fused multiply-add, whose single rounding would differ from
/// the library's.
FURLO_AVX2 inline double cellNoise(__m256d lower, const CellGradients& cell)
{
    const __m256d upper = _mm256_sub_pd(lower, _mm256_set1_pd(1.0));
    // The distance along each axis from each corner.
    const __m256d xz = _mm256_unpacklo_pd(lower, upper); // x0 x1 z0 z1
    const __m256d yy = _mm256_unpackhi_pd(lower, upper); // y0 y1 .. ..
    const __m256d wx = _mm256_permute4x64_pd(xz, 0x44);  // x0 x1 x0 x1
    const __m256d wy = _mm256_permute4x64_pd(yy, 0x50);  // y0 y0 y1 y1
    const __m256d wza = _mm256_permute4x64_pd(xz, 0xaa); // z0
    const __m256d wzb = _mm256_permute4x64_pd(xz, 0xff); // z1

    const __m256d zero = _mm256_setzero_pd();
    __m256d va = _mm256_add_pd(zero, _mm256_mul_pd(cell.a[0], wx));
    va = _mm256_add_pd(va, _mm256_mul_pd(cell.a[1], wy));
    va = _mm256_add_pd(va, _mm256_mul_pd(cell.a[2], wza));
    __m256d vb = _mm256_add_pd(zero, _mm256_mul_pd(cell.b[0], wx));
    vb = _mm256_add_pd(vb, _mm256_mul_pd(cell.b[1], wy));
    vb = _mm256_add_pd(vb, _mm256_mul_pd(cell.b[2], wzb));

    // Interpolants of the three axes, in the order of sCurve.
    const __m256d t = lower;
    const __m256d t3 = _mm256_mul_pd(_mm256_mul_pd(t, t), t);
    const __m256d inner =
        _mm256_add_pd(_mm256_mul_pd(t, _mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(6.0), t), _mm256_set1_pd(15.0))),
                      _mm256_set1_pd(10.0));
    const __m256d alpha = _mm256_mul_pd(t3, inner);
    const __m256d beta = _mm256_sub_pd(_mm256_set1_pd(1.0), alpha);

    // Along x: corners (0,1) (2,3) (4,5) (6,7), kept as [r0 r4 r2 r6].
    const __m256d even = _mm256_unpacklo_pd(va, vb); // v0 v4 v2 v6
    const __m256d odd = _mm256_unpackhi_pd(va, vb);  // v1 v5 v3 v7
    const __m256d rx = _mm256_add_pd(_mm256_mul_pd(_mm256_permute4x64_pd(beta, 0x00), even),
                                     _mm256_mul_pd(_mm256_permute4x64_pd(alpha, 0x00), odd));
    // Along y: (0,2) (4,6).
    const __m128d ay = _mm_permute_pd(_mm256_castpd256_pd128(alpha), 0x3);
    const __m128d by = _mm_permute_pd(_mm256_castpd256_pd128(beta), 0x3);
    const __m128d ry =
        _mm_add_pd(_mm_mul_pd(by, _mm256_castpd256_pd128(rx)), _mm_mul_pd(ay, _mm256_extractf128_pd(rx, 1))); // [s0 s4]
    // Along z: (0,4).
    const double az = _mm_cvtsd_f64(_mm256_extractf128_pd(alpha, 1));
    const double bz = _mm_cvtsd_f64(_mm256_extractf128_pd(beta, 1));
    return bz * _mm_cvtsd_f64(ry) + az * _mm_cvtsd_f64(_mm_unpackhi_pd(ry, ry));
}

/// A cell whose gradients are at hand; consecutive points of a walk often
/// stay in one cell, and each of the three octaves keeps its own.
struct KnownCell
{
    __m128i index;
    bool valid;
    CellGradients gradients;
};

/// One octave at the first three lanes of `x`, reusing `known` when x lies in it.
FURLO_AVX2 inline double noiseVectorised(__m256d x, KnownCell& known)
{
    const __m256d floored = _mm256_floor_pd(x);
    // cvttpd2dq gives INT_MIN out of range, as latticeIndex does.
    const __m128i index = _mm256_cvttpd_epi32(floored);
    if (!known.valid || _mm_movemask_epi8(_mm_cmpeq_epi32(index, known.index)) != 0xffff) {
        cellGradients(index, known.gradients);
        known.index = index;
        known.valid = true;
    }
    return cellNoise(_mm256_sub_pd(x, floored), known.gradients);
}

FURLO_AVX2 void vnoiseAvx2(const V3d* in, V3d* out, size_t count)
{
    const __m256d step = _mm256_set1_pd(1000.0);
    KnownCell known[3] = {};
    for (size_t i = 0; i < count; ++i) {
        // The fourth lane is never read.
        __m256d x = _mm256_setr_pd(in[i].x, in[i].y, in[i].z, 0.0);
        const double a = noiseVectorised(x, known[0]);
        x = _mm256_add_pd(x, step);
        const double b = noiseVectorised(x, known[1]);
        x = _mm256_add_pd(x, step);
        const double c = noiseVectorised(x, known[2]);
        out[i] = V3d(a, b, c);
    }
}

bool haveAvx2()
{
    static const bool have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return have;
}

#endif // FURLO_NOISE_X86

} // namespace

namespace exprnoise {

void vnoisePortable(const V3d* in, V3d* out, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        double x[3] = {in[i].x, in[i].y, in[i].z};
        double result[3];
        for (int k = 0; k < 3; ++k) {
            result[k] = noisePortable(x);
            for (double& c : x)
                c += 1000.0;
        }
        out[i] = V3d(result[0], result[1], result[2]);
    }
}

bool vnoiseVectorised(const V3d* in, V3d* out, size_t count)
{
#ifdef FURLO_NOISE_X86
    if (haveAvx2()) {
        vnoiseAvx2(in, out, count);
        return true;
    }
#endif
    (void)in;
    (void)out;
    (void)count;
    return false;
}

} // namespace exprnoise

void exprVnoise(const V3d* in, V3d* out, size_t count)
{
    if (!exprnoise::vnoiseVectorised(in, out, count))
        exprnoise::vnoisePortable(in, out, count);
}

V3d exprVnoise(const V3d& p)
{
    V3d result;
    exprVnoise(&p, &result, 1);
    return result;
}

void exprVturbulence(const V3d* in, V3d* out, size_t count, int octaves, double lacunarity, double gain)
{
    // The octaves of a few points at a time: the vnoise batch reuses the
    // gradients of nearby points' lattice cells within each octave.
    constexpr size_t chunk = 64;
    V3d points[chunk];
    V3d noise[chunk];
    V3d sums[chunk];
    for (size_t start = 0; start < count; start += chunk) {
        const size_t n = std::min(chunk, count - start);
        std::copy(in + start, in + start + n, points);
        std::fill(sums, sums + n, V3d(0.0));
        double amplitude = 1;
        for (int octave = 0;;) {
            exprVnoise(points, noise, n);
            for (size_t i = 0; i < n; ++i)
                for (int k = 0; k < 3; ++k)
                    sums[i][k] += std::fabs(noise[i][k]) * amplitude;
            if (++octave >= octaves)
                break;
            amplitude *= gain;
            for (size_t i = 0; i < n; ++i) {
                for (int k = 0; k < 3; ++k) {
                    points[i][k] *= lacunarity;
                    points[i][k] += 1234.0;
                }
            }
        }
        std::copy(sums, sums + n, out + start);
    }
}

V3d exprVturbulence(const V3d& p, int octaves, double lacunarity, double gain)
{
    V3d result;
    exprVturbulence(&p, &result, 1, octaves, lacunarity, gain);
    return result;
}
