// Kullback-Leibler and Jensen-Shannon divergences of binary64 and binary32
// vectors, in nats. divergence_epsilon is added in binary64 to every value
// that enters a ratio (in the binary32 kernels too), each ratio is a binary64
// division narrowed to binary32, and its logarithm is log_f32. The products
// and the one running sum are in the element's format and added in index
// order; in Jensen-Shannon the term of a enters the sum before the term of b,
// and the halving comes after the sum is narrowed. Nothing is guarded: zero,
// negative, infinite and NaN elements give what IEEE arithmetic gives.
//
// The terms are independent of each other; only the sum is sequential. So
// the wider forms take a block of elements at a time (8 with AVX2, 16 with
// AVX-512): the ratios and their logarithms of the whole block together, in
// vector lanes, each lane taking exactly the steps of the one-at-a-time form
// (kernels/log_block.h for the logarithm), then the products, and then the
// terms are added to the running sum one at a time, in index order. Every
// form therefore gives the same bits. The elements after the last whole
// block are taken one at a time.
#include "kernels/binary32_steps.h"
#include "kernels/dispatch.h"
#include "kernels/exact.h"
#include "kernels/log_block.h"
#if KELVARA_SIMD128_FORMS
#include "kernels/lanes.h" // the SIMD128 lanes and their logarithm, for the SIMD128 forms
#endif
#if defined(__aarch64__)
#define KELVARA_NEON_LOG 1 // binary32_steps.h brings the logarithms of four ratios at once, in NEON
#endif

#if defined(__FAST_MATH__)
#error "the kernels are defined to the bit: build them without fast-math"
#endif
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

KELVARA_EXACT_BEGIN

namespace kelvara {

namespace {

using f64s = double const*;
using f32s = float const*;

// Elements i to n of the binary64 kernels, one at a time, continuing s.
double kullbackleibler_f64_sum(f64s a, f64s b, std::size_t i, std::size_t n, double s) {
    for (; i < n; ++i) {
        // The logarithm is binary32, of the narrowed ratio, then widened.
        double const L = log_f32(static_cast<float>((a[i] + divergence_epsilon) / (b[i] + divergence_epsilon)));
        s += rounded(L * a[i]);
    }
    return s;
}

double jensenshannon_f64_sum(f64s a, f64s b, std::size_t i, std::size_t n, double s) {
    for (; i < n; ++i) {
        double const m = rounded((a[i] + b[i]) * 0.5) + divergence_epsilon;
        double const L1 = log_f32(static_cast<float>((a[i] + divergence_epsilon) / m));
        s += rounded(L1 * a[i]);
        double const L2 = log_f32(static_cast<float>((b[i] + divergence_epsilon) / m));
        s += rounded(L2 * b[i]);
    }
    return s;
}

// Narrow first, halve after: a sum beyond the binary32 range stays +inf even
// where its half would fit.
float jensenshannon_f64_finish(double s) { return canonical(static_cast<float>(s) * 0.5f); }

} // namespace

// --- baseline: one element at a time; on aarch64 NEON blocks of four -------
namespace baseline {

distance_f32 kullbackleibler_f64(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const a = static_cast<f64s>(a_), b = static_cast<f64s>(b_);
    double s = 0.0;
    std::size_t i = 0;
#if defined(KELVARA_NEON_LOG)
    s = neon::kullbackleibler_f64_blocks(a, b, n, &i);
#endif
    return canonical(static_cast<float>(kullbackleibler_f64_sum(a, b, i, n, s)));
}

distance_f32 jensenshannon_f64(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const a = static_cast<f64s>(a_), b = static_cast<f64s>(b_);
    double s = 0.0;
    std::size_t i = 0;
#if defined(KELVARA_NEON_LOG)
    s = neon::jensenshannon_f64_blocks(a, b, n, &i);
#endif
    return jensenshannon_f64_finish(jensenshannon_f64_sum(a, b, i, n, s));
}

distance_f32 kullbackleibler_f32(void const* a, void const* b, std::size_t n, std::size_t) {
    return canonical(kullbackleibler_steps(static_cast<f32s>(a), static_cast<f32s>(b), n));
}

distance_f32 jensenshannon_f32(void const* a, void const* b, std::size_t n, std::size_t) {
    return canonical(jensenshannon_steps(static_cast<f32s>(a), static_cast<f32s>(b), n));
}

} // namespace baseline

#if KELVARA_SIMD128_FORMS
#include "kernels/divergence_simd128.inc"
#endif

#if KELVARA_WIDE_FORMS
// --- AVX2: blocks of 8 ---------------------------------------------------------
namespace avx2 {
namespace {

// (p + ε) / (q + ε) in binary64 lanes, narrowed: four ratios.
KELVARA_TARGET_AVX2 inline __m128 ratio4(__m256d p, __m256d q) {
    __m256d const eps = _mm256_set1_pd(divergence_epsilon);
    return _mm256_cvtpd_ps(_mm256_div_pd(_mm256_add_pd(p, eps), _mm256_add_pd(q, eps)));
}

// (p + ε) / m, narrowed.
KELVARA_TARGET_AVX2 inline __m128 ratio4_by(__m256d p, __m256d m) {
    return _mm256_cvtpd_ps(_mm256_div_pd(_mm256_add_pd(p, _mm256_set1_pd(divergence_epsilon)), m));
}

KELVARA_TARGET_AVX2 inline __m256d widen_low(__m256 x) { return _mm256_cvtps_pd(_mm256_castps256_ps128(x)); }
KELVARA_TARGET_AVX2 inline __m256d widen_high(__m256 x) { return _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)); }

} // namespace

KELVARA_TARGET_AVX2 distance_f32 kullbackleibler_f32(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const a = static_cast<f32s>(a_), b = static_cast<f32s>(b_);
    float s = 0.0f;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 const x = _mm256_loadu_ps(a + i), y = _mm256_loadu_ps(b + i);
        __m256 const r = _mm256_set_m128(ratio4(widen_high(x), widen_high(y)), ratio4(widen_low(x), widen_low(y)));
        alignas(32) float t[8];
        _mm256_store_ps(t, KELVARA_ROUNDED_LANES(_mm256_mul_ps(log8(r), x)));
        for (float term : t) s += term;
    }
    return canonical(kullbackleibler_sum(a, b, i, n, s));
}

KELVARA_TARGET_AVX2 distance_f32 jensenshannon_f32(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const a = static_cast<f32s>(a_), b = static_cast<f32s>(b_);
    __m256d const eps = _mm256_set1_pd(divergence_epsilon);
    float s = 0.0f;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 const x = _mm256_loadu_ps(a + i), y = _mm256_loadu_ps(b + i);
        __m256 const h = KELVARA_ROUNDED_LANES(_mm256_mul_ps(_mm256_add_ps(x, y), _mm256_set1_ps(0.5f)));
        __m256d const m_low = _mm256_add_pd(widen_low(h), eps), m_high = _mm256_add_pd(widen_high(h), eps);
        __m256 const rx = _mm256_set_m128(ratio4_by(widen_high(x), m_high), ratio4_by(widen_low(x), m_low));
        __m256 const ry = _mm256_set_m128(ratio4_by(widen_high(y), m_high), ratio4_by(widen_low(y), m_low));
        alignas(32) float tx[8], ty[8];
        _mm256_store_ps(tx, KELVARA_ROUNDED_LANES(_mm256_mul_ps(log8(rx), x)));
        _mm256_store_ps(ty, KELVARA_ROUNDED_LANES(_mm256_mul_ps(log8(ry), y)));
        for (int j = 0; j < 8; ++j) {
            s += tx[j];
            s += ty[j];
        }
    }
    return canonical(jensenshannon_sum(a, b, i, n, s) * 0.5f);
}

KELVARA_TARGET_AVX2 distance_f32 kullbackleibler_f64(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const a = static_cast<f64s>(a_), b = static_cast<f64s>(b_);
    double s = 0.0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256d const x0 = _mm256_loadu_pd(a + i), x1 = _mm256_loadu_pd(a + i + 4);
        __m256 const r = _mm256_set_m128(ratio4(x1, _mm256_loadu_pd(b + i + 4)), ratio4(x0, _mm256_loadu_pd(b + i)));
        __m256 const L = log8(r);
        alignas(32) double t[8];
        _mm256_store_pd(t, KELVARA_ROUNDED_LANES(_mm256_mul_pd(widen_low(L), x0)));
        _mm256_store_pd(t + 4, KELVARA_ROUNDED_LANES(_mm256_mul_pd(widen_high(L), x1)));
        for (double term : t) s += term;
    }
    return canonical(static_cast<float>(kullbackleibler_f64_sum(a, b, i, n, s)));
}

KELVARA_TARGET_AVX2 distance_f32 jensenshannon_f64(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const a = static_cast<f64s>(a_), b = static_cast<f64s>(b_);
    __m256d const eps = _mm256_set1_pd(divergence_epsilon), half = _mm256_set1_pd(0.5);
    double s = 0.0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256d const x0 = _mm256_loadu_pd(a + i), x1 = _mm256_loadu_pd(a + i + 4);
        __m256d const y0 = _mm256_loadu_pd(b + i), y1 = _mm256_loadu_pd(b + i + 4);
        __m256d const m0 = _mm256_add_pd(KELVARA_ROUNDED_LANES(_mm256_mul_pd(_mm256_add_pd(x0, y0), half)), eps);
        __m256d const m1 = _mm256_add_pd(KELVARA_ROUNDED_LANES(_mm256_mul_pd(_mm256_add_pd(x1, y1), half)), eps);
        __m256 const Lx = log8(_mm256_set_m128(ratio4_by(x1, m1), ratio4_by(x0, m0)));
        __m256 const Ly = log8(_mm256_set_m128(ratio4_by(y1, m1), ratio4_by(y0, m0)));
        alignas(32) double tx[8], ty[8];
        _mm256_store_pd(tx, KELVARA_ROUNDED_LANES(_mm256_mul_pd(widen_low(Lx), x0)));
        _mm256_store_pd(tx + 4, KELVARA_ROUNDED_LANES(_mm256_mul_pd(widen_high(Lx), x1)));
        _mm256_store_pd(ty, KELVARA_ROUNDED_LANES(_mm256_mul_pd(widen_low(Ly), y0)));
        _mm256_store_pd(ty + 4, KELVARA_ROUNDED_LANES(_mm256_mul_pd(widen_high(Ly), y1)));
        for (int j = 0; j < 8; ++j) {
            s += tx[j];
            s += ty[j];
        }
    }
    return jensenshannon_f64_finish(jensenshannon_f64_sum(a, b, i, n, s));
}

} // namespace avx2

// --- AVX-512: blocks of 16 -----------------------------------------------------
namespace avx512 {
namespace {

KELVARA_TARGET_AVX512 inline __m256 ratio8(__m512d p, __m512d q) {
    __m512d const eps = _mm512_set1_pd(divergence_epsilon);
    return _mm512_cvtpd_ps(_mm512_div_pd(_mm512_add_pd(p, eps), _mm512_add_pd(q, eps)));
}

KELVARA_TARGET_AVX512 inline __m256 ratio8_by(__m512d p, __m512d m) {
    return _mm512_cvtpd_ps(_mm512_div_pd(_mm512_add_pd(p, _mm512_set1_pd(divergence_epsilon)), m));
}

KELVARA_TARGET_AVX512 inline __m512d widen_low(__m512 x) { return _mm512_cvtps_pd(_mm512_castps512_ps256(x)); }
KELVARA_TARGET_AVX512 inline __m512d widen_high(__m512 x) {
    return _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1)));
}

KELVARA_TARGET_AVX512 inline __m512 join(__m256 low, __m256 high) {
    return _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(low)), _mm256_castps_pd(high), 1));
}

// The terms of one block, in vector lanes (the first block of each call).
//
// The loops are software-pipelined: each iteration computes the ratios and
// logarithms of one block while it adds the terms of the block before, in
// index order, to the running sum, and the additions are spread between the
// steps of that work rather than left in one run after it. The sum is a chain
// of dependent additions that retire one per addition latency; clustered, a
// block's worth of them holds up every instruction behind it (the reorder
// window fills), while spread through the next block's work they overlap it.
// The additions and their order are the same as in the one-at-a-time form,
// so the bits are.
struct terms_f32 {
    __m512 t;
};
struct terms_f32_pair {
    __m512 tx, ty;
};
struct terms_f64 {
    __m512d t0, t1;
};
struct terms_f64_pair {
    __m512d tx0, tx1, ty0, ty1;
};

KELVARA_TARGET_AVX512 inline terms_f32 kullbackleibler_f32_block(f32s a, f32s b, std::size_t i) {
    __m512 const x = _mm512_loadu_ps(a + i), y = _mm512_loadu_ps(b + i);
    __m512 const r = join(ratio8(widen_low(x), widen_low(y)), ratio8(widen_high(x), widen_high(y)));
    return {KELVARA_ROUNDED_LANES(_mm512_mul_ps(log16(r), x))};
}

KELVARA_TARGET_AVX512 inline terms_f32_pair jensenshannon_f32_block(f32s a, f32s b, std::size_t i) {
    __m512d const eps = _mm512_set1_pd(divergence_epsilon);
    __m512 const x = _mm512_loadu_ps(a + i), y = _mm512_loadu_ps(b + i);
    __m512 const h = KELVARA_ROUNDED_LANES(_mm512_mul_ps(_mm512_add_ps(x, y), _mm512_set1_ps(0.5f)));
    __m512d const m_low = _mm512_add_pd(widen_low(h), eps), m_high = _mm512_add_pd(widen_high(h), eps);
    __m512 const rx = join(ratio8_by(widen_low(x), m_low), ratio8_by(widen_high(x), m_high));
    __m512 const ry = join(ratio8_by(widen_low(y), m_low), ratio8_by(widen_high(y), m_high));
    return {KELVARA_ROUNDED_LANES(_mm512_mul_ps(log16(rx), x)), KELVARA_ROUNDED_LANES(_mm512_mul_ps(log16(ry), y))};
}

KELVARA_TARGET_AVX512 inline terms_f64 kullbackleibler_f64_block(f64s a, f64s b, std::size_t i) {
    __m512d const x0 = _mm512_loadu_pd(a + i), x1 = _mm512_loadu_pd(a + i + 8);
    __m512 const L = log16(join(ratio8(x0, _mm512_loadu_pd(b + i)), ratio8(x1, _mm512_loadu_pd(b + i + 8))));
    return {KELVARA_ROUNDED_LANES(_mm512_mul_pd(widen_low(L), x0)), KELVARA_ROUNDED_LANES(_mm512_mul_pd(widen_high(L), x1))};
}

KELVARA_TARGET_AVX512 inline terms_f64_pair jensenshannon_f64_block(f64s a, f64s b, std::size_t i) {
    __m512d const eps = _mm512_set1_pd(divergence_epsilon), half = _mm512_set1_pd(0.5);
    __m512d const x0 = _mm512_loadu_pd(a + i), x1 = _mm512_loadu_pd(a + i + 8);
    __m512d const y0 = _mm512_loadu_pd(b + i), y1 = _mm512_loadu_pd(b + i + 8);
    __m512d const m0 = _mm512_add_pd(KELVARA_ROUNDED_LANES(_mm512_mul_pd(_mm512_add_pd(x0, y0), half)), eps);
    __m512d const m1 = _mm512_add_pd(KELVARA_ROUNDED_LANES(_mm512_mul_pd(_mm512_add_pd(x1, y1), half)), eps);
    __m512 const Lx = log16(join(ratio8_by(x0, m0), ratio8_by(x1, m1)));
    __m512 const Ly = log16(join(ratio8_by(y0, m0), ratio8_by(y1, m1)));
    return {KELVARA_ROUNDED_LANES(_mm512_mul_pd(widen_low(Lx), x0)), KELVARA_ROUNDED_LANES(_mm512_mul_pd(widen_high(Lx), x1)), KELVARA_ROUNDED_LANES(_mm512_mul_pd(widen_low(Ly), y0)),
            KELVARA_ROUNDED_LANES(_mm512_mul_pd(widen_high(Ly), y1))};
}

} // namespace

KELVARA_TARGET_AVX512 distance_f32 kullbackleibler_f32(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const a = static_cast<f32s>(a_), b = static_cast<f32s>(b_);
    float s = 0.0f;
    std::size_t i = 0;
    if (n >= 16) {
        alignas(64) float t[16];
        _mm512_store_ps(t, kullbackleibler_f32_block(a, b, 0).t);
        for (i = 16; i + 16 <= n; i += 16) {
            __m512 const x = _mm512_loadu_ps(a + i), y = _mm512_loadu_ps(b + i);
            __m512 const r = join(ratio8(widen_low(x), widen_low(y)), ratio8(widen_high(x), widen_high(y)));
            for (int j = 0; j < 8; ++j) s += t[j];
            __m512 const L = log16(r);
            for (int j = 8; j < 16; ++j) s += t[j];
            _mm512_store_ps(t, KELVARA_ROUNDED_LANES(_mm512_mul_ps(L, x)));
        }
        for (float term : t) s += term;
    }
    return canonical(kullbackleibler_sum(a, b, i, n, s));
}

KELVARA_TARGET_AVX512 distance_f32 jensenshannon_f32(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const a = static_cast<f32s>(a_), b = static_cast<f32s>(b_);
    __m512d const eps = _mm512_set1_pd(divergence_epsilon);
    float s = 0.0f;
    std::size_t i = 0;
    if (n >= 16) {
        alignas(64) float tx[16], ty[16];
        terms_f32_pair const first = jensenshannon_f32_block(a, b, 0);
        _mm512_store_ps(tx, first.tx);
        _mm512_store_ps(ty, first.ty);
        for (i = 16; i + 16 <= n; i += 16) {
            __m512 const x = _mm512_loadu_ps(a + i), y = _mm512_loadu_ps(b + i);
            __m512 const h = KELVARA_ROUNDED_LANES(_mm512_mul_ps(_mm512_add_ps(x, y), _mm512_set1_ps(0.5f)));
            __m512d const m_low = _mm512_add_pd(widen_low(h), eps), m_high = _mm512_add_pd(widen_high(h), eps);
            __m512 const rx = join(ratio8_by(widen_low(x), m_low), ratio8_by(widen_high(x), m_high));
            __m512 const ry = join(ratio8_by(widen_low(y), m_low), ratio8_by(widen_high(y), m_high));
            for (int j = 0; j < 6; ++j) {
                s += tx[j];
                s += ty[j];
            }
            __m512 const Lx = log16(rx);
            for (int j = 6; j < 11; ++j) {
                s += tx[j];
                s += ty[j];
            }
            __m512 const Ly = log16(ry);
            for (int j = 11; j < 16; ++j) {
                s += tx[j];
                s += ty[j];
            }
            _mm512_store_ps(tx, KELVARA_ROUNDED_LANES(_mm512_mul_ps(Lx, x)));
            _mm512_store_ps(ty, KELVARA_ROUNDED_LANES(_mm512_mul_ps(Ly, y)));
        }
        for (int j = 0; j < 16; ++j) {
            s += tx[j];
            s += ty[j];
        }
    }
    return canonical(jensenshannon_sum(a, b, i, n, s) * 0.5f);
}

KELVARA_TARGET_AVX512 distance_f32 kullbackleibler_f64(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const a = static_cast<f64s>(a_), b = static_cast<f64s>(b_);
    double s = 0.0;
    std::size_t i = 0;
    if (n >= 16) {
        alignas(64) double t[16];
        terms_f64 const first = kullbackleibler_f64_block(a, b, 0);
        _mm512_store_pd(t, first.t0);
        _mm512_store_pd(t + 8, first.t1);
        for (i = 16; i + 16 <= n; i += 16) {
            __m512d const x0 = _mm512_loadu_pd(a + i), x1 = _mm512_loadu_pd(a + i + 8);
            __m512 const r = join(ratio8(x0, _mm512_loadu_pd(b + i)), ratio8(x1, _mm512_loadu_pd(b + i + 8)));
            for (int j = 0; j < 8; ++j) s += t[j];
            __m512 const L = log16(r);
            for (int j = 8; j < 16; ++j) s += t[j];
            _mm512_store_pd(t, KELVARA_ROUNDED_LANES(_mm512_mul_pd(widen_low(L), x0)));
            _mm512_store_pd(t + 8, KELVARA_ROUNDED_LANES(_mm512_mul_pd(widen_high(L), x1)));
        }
        for (double term : t) s += term;
    }
    return canonical(static_cast<float>(kullbackleibler_f64_sum(a, b, i, n, s)));
}

KELVARA_TARGET_AVX512 distance_f32 jensenshannon_f64(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const a = static_cast<f64s>(a_), b = static_cast<f64s>(b_);
    __m512d const eps = _mm512_set1_pd(divergence_epsilon), half = _mm512_set1_pd(0.5);
    double s = 0.0;
    std::size_t i = 0;
    if (n >= 16) {
        alignas(64) double tx[16], ty[16];
        terms_f64_pair const first = jensenshannon_f64_block(a, b, 0);
        _mm512_store_pd(tx, first.tx0);
        _mm512_store_pd(tx + 8, first.tx1);
        _mm512_store_pd(ty, first.ty0);
        _mm512_store_pd(ty + 8, first.ty1);
        for (i = 16; i + 16 <= n; i += 16) {
            __m512d const x0 = _mm512_loadu_pd(a + i), x1 = _mm512_loadu_pd(a + i + 8);
            __m512d const y0 = _mm512_loadu_pd(b + i), y1 = _mm512_loadu_pd(b + i + 8);
            __m512d const m0 = _mm512_add_pd(KELVARA_ROUNDED_LANES(_mm512_mul_pd(_mm512_add_pd(x0, y0), half)), eps);
            __m512d const m1 = _mm512_add_pd(KELVARA_ROUNDED_LANES(_mm512_mul_pd(_mm512_add_pd(x1, y1), half)), eps);
            __m512 const rx = join(ratio8_by(x0, m0), ratio8_by(x1, m1));
            __m512 const ry = join(ratio8_by(y0, m0), ratio8_by(y1, m1));
            for (int j = 0; j < 6; ++j) {
                s += tx[j];
                s += ty[j];
            }
            __m512 const Lx = log16(rx);
            for (int j = 6; j < 11; ++j) {
                s += tx[j];
                s += ty[j];
            }
            __m512 const Ly = log16(ry);
            for (int j = 11; j < 16; ++j) {
                s += tx[j];
                s += ty[j];
            }
            _mm512_store_pd(tx, KELVARA_ROUNDED_LANES(_mm512_mul_pd(widen_low(Lx), x0)));
            _mm512_store_pd(tx + 8, KELVARA_ROUNDED_LANES(_mm512_mul_pd(widen_high(Lx), x1)));
            _mm512_store_pd(ty, KELVARA_ROUNDED_LANES(_mm512_mul_pd(widen_low(Ly), y0)));
            _mm512_store_pd(ty + 8, KELVARA_ROUNDED_LANES(_mm512_mul_pd(widen_high(Ly), y1)));
        }
        for (int j = 0; j < 16; ++j) {
            s += tx[j];
            s += ty[j];
        }
    }
    return jensenshannon_f64_finish(jensenshannon_f64_sum(a, b, i, n, s));
}

} // namespace avx512
#endif

// --- the kernels: the widest form this processor runs -----------------------

distance_f32 kullbackleibler_f64(void const* a, void const* b, std::size_t n, std::size_t n_b) {
    KELVARA_DISPATCH(kullbackleibler_f64, a, b, n, n_b);
}

distance_f32 jensenshannon_f64(void const* a, void const* b, std::size_t n, std::size_t n_b) {
    KELVARA_DISPATCH(jensenshannon_f64, a, b, n, n_b);
}

distance_f32 kullbackleibler_f32(void const* a, void const* b, std::size_t n, std::size_t n_b) {
    KELVARA_DISPATCH(kullbackleibler_f32, a, b, n, n_b);
}

distance_f32 jensenshannon_f32(void const* a, void const* b, std::size_t n, std::size_t n_b) {
    KELVARA_DISPATCH(jensenshannon_f32, a, b, n, n_b);
}

} // namespace kelvara

KELVARA_EXACT_END
