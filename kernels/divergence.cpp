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
// terms are added to the running sum one at a time, in index order, while
// the next block's logarithms are computed. Every form therefore gives the
// same bits. The elements after the last whole block are taken one at a
// time. Those forms, the binary16 ones included, are one algorithm written
// over the lane types of kernels/lanes.h (kernels/divergence_generic.h) and
// compiled below once per instruction set.
#include "kernels/binary32_steps.h"
#include "kernels/dispatch.h"
#include "kernels/exact.h"
#include "kernels/lanes.h"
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
// --- AVX2 and AVX-512: blocks of 8 and 16, written once over the lane types --
// (the binary16 forms too: the same steps on words decoded in lanes)
namespace avx2 {
#define KELVARA_DIVERGENCE_INLINE KELVARA_TARGET_AVX2 inline __attribute__((always_inline))
#define KELVARA_DIVERGENCE_ENTRY KELVARA_TARGET_AVX2
#include "kernels/divergence_generic.h"
#undef KELVARA_DIVERGENCE_INLINE
#undef KELVARA_DIVERGENCE_ENTRY
} // namespace avx2

namespace avx512 {
#define KELVARA_DIVERGENCE_INLINE KELVARA_TARGET_AVX512 inline __attribute__((always_inline))
#define KELVARA_DIVERGENCE_ENTRY KELVARA_TARGET_AVX512
#include "kernels/divergence_generic.h"
#undef KELVARA_DIVERGENCE_INLINE
#undef KELVARA_DIVERGENCE_ENTRY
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
