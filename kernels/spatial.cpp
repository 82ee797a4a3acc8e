// Squared Euclidean, inner-product and cosine distances of binary64 and
// binary32 vectors. Each sum is held in the element's own format and added
// strictly in index order into one accumulator; every product is rounded
// before it is added. The cosine finish takes binary32 square roots and their
// reciprocals one at a time and multiplies the first vector's in first, so
// swapping the arguments may change the last bits. Empty vectors give +0
// (sqeuclidean) and 1 (inner, cosine); a zero dot product gives cosine 1.
#include "kernels/binary32_steps.h"
#include "kernels/dispatch.h"
#include "kernels/exact.h"
#if KELVARA_SIMD128_FORMS
#include "kernels/lanes.h" // the SIMD128 lanes that the SIMD128 cosine is written on
#endif

#include <cmath>

#if defined(__FAST_MATH__)
#error "the kernels are defined to the bit: build them without fast-math"
#endif
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

KELVARA_EXACT_BEGIN

namespace kelvara {

distance_f32 sqeuclidean_f64(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const* a = static_cast<double const*>(a_);
    auto const* b = static_cast<double const*>(b_);
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double const d = a[i] - b[i];
        s += rounded(d * d);
    }
    return canonical(static_cast<float>(s));
}

distance_f32 inner_f64(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const* a = static_cast<double const*>(a_);
    auto const* b = static_cast<double const*>(b_);
    double ab = 0.0;
    for (std::size_t i = 0; i < n; ++i) ab += rounded(a[i] * b[i]);
    // The difference is taken in binary64 and rounded once: narrowing the sum
    // first would round twice.
    return canonical(static_cast<float>(1.0 - ab));
}

distance_f32 cosine_f64(void const* a_, void const* b_, std::size_t n, std::size_t) {
    if (n == 0) return 1.0f;
    auto const* a = static_cast<double const*>(a_);
    auto const* b = static_cast<double const*>(b_);
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        ab += rounded(a[i] * b[i]);
        aa += rounded(a[i] * a[i]);
        bb += rounded(b[i] * b[i]);
    }
    // An IEEE comparison: -0 counts as zero, NaN does not and goes on to give NaN.
    if (ab == 0.0) return 1.0f;
    // The norms are binary32 while the products stay binary64: squared norms
    // beyond the binary32 range narrow to +inf or +0 and their reciprocals to
    // +0 or +inf, which is what the result then shows.
    float const sa = std::sqrt(static_cast<float>(aa));
    float const ra = 1.0f / sa;
    double const p = static_cast<double>(ra) * ab;
    float const sb = std::sqrt(static_cast<float>(bb));
    float const rb = 1.0f / sb;
    double const q = rounded(p * static_cast<double>(rb));
    return canonical(static_cast<float>(1.0 - q));
}

distance_f32 sqeuclidean_f32(void const* a, void const* b, std::size_t n, std::size_t) {
    return canonical(sqeuclidean_steps(static_cast<float const*>(a), static_cast<float const*>(b), n));
}

distance_f32 inner_f32(void const* a, void const* b, std::size_t n, std::size_t) {
    return canonical(inner_steps(static_cast<float const*>(a), static_cast<float const*>(b), n));
}

#if KELVARA_SIMD128_FORMS
#include "kernels/spatial_simd128.inc"
#endif

distance_f32 cosine_f32(void const* a, void const* b, std::size_t n, std::size_t n_b) {
#if KELVARA_SIMD128_FORMS
    return simd128::cosine_f32(a, b, n, n_b);
#else
    (void)n_b;
    return canonical(cosine_steps(static_cast<float const*>(a), static_cast<float const*>(b), n));
#endif
}

} // namespace kelvara

KELVARA_EXACT_END
