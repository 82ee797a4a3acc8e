// The steps of the binary32 kernels, written once for every element format
// that is read as binary32: binary32 elements as they are, binary16 words
// through f16_to_f32 where they are read. So a binary16 kernel performs its
// binary32 twin's steps by construction, not by a copy kept in step.
// Private to the kernel library.
#ifndef KELVARA_KERNELS_BINARY32_STEPS_H
#define KELVARA_KERNELS_BINARY32_STEPS_H

#include "kernels/kelvara.h"

#include <cmath>

namespace kelvara {

inline float binary32_of(float x) { return x; }
inline float binary32_of(std::uint16_t word) { return f16_to_f32(word); }

// 1 - ((1/√aa)·ab)·(1/√bb), one binary32 step at a time. The norms are never
// multiplied together and ab is never divided: each reciprocal alone stays in
// range where their product would not. The first vector's reciprocal is
// multiplied in first, so swapping the arguments may change the last bits.
inline float cosine_finish(float ab, float aa, float bb) {
    float const sa = std::sqrt(aa);
    float const ra = 1.0f / sa;
    float const p = ra * ab;
    float const sb = std::sqrt(bb);
    float const rb = 1.0f / sb;
    float const q = p * rb;
    return 1.0f - q;
}

template <class element> float sqeuclidean_steps(element const* a, element const* b, std::size_t n) {
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        float const d = binary32_of(a[i]) - binary32_of(b[i]);
        s += d * d;
    }
    return s;
}

template <class element> float inner_steps(element const* a, element const* b, std::size_t n) {
    float ab = 0.0f;
    for (std::size_t i = 0; i < n; ++i) ab += binary32_of(a[i]) * binary32_of(b[i]);
    return 1.0f - ab;
}

template <class element> float cosine_steps(element const* a, element const* b, std::size_t n) {
    if (n == 0) return 1.0f;
    float ab = 0.0f, aa = 0.0f, bb = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        float const x = binary32_of(a[i]), y = binary32_of(b[i]);
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
    // An IEEE comparison: -0 counts as zero, a NaN does not and gives NaN.
    if (ab == 0.0f) return 1.0f;
    return cosine_finish(ab, aa, bb);
}

// ln of a binary64 ratio, narrowed to binary32 before the logarithm: a ratio
// beyond the binary32 range becomes +inf (or 0) and the term shows it.
inline float log_of_ratio(double ratio) { return log_f32(static_cast<float>(ratio)); }

template <class element> float kullbackleibler_steps(element const* a, element const* b, std::size_t n) {
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        float const x = binary32_of(a[i]), y = binary32_of(b[i]);
        // ε is added in binary64 and never rounded to binary32: in binary32 it
        // would vanish against any element above about 1.
        float const L = log_of_ratio((double{x} + divergence_epsilon) / (double{y} + divergence_epsilon));
        s += L * x;
    }
    return s;
}

template <class element> float jensenshannon_steps(element const* a, element const* b, std::size_t n) {
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        float const x = binary32_of(a[i]), y = binary32_of(b[i]);
        // The mean's sum is binary32, rounded before it is halved: two large
        // elements overflow it to +inf and both logarithms become -inf.
        float const h = (x + y) * 0.5f;
        double const m = double{h} + divergence_epsilon;
        // The term of a enters the sum before the term of b is formed.
        float const L1 = log_of_ratio((double{x} + divergence_epsilon) / m);
        s += L1 * x;
        float const L2 = log_of_ratio((double{y} + divergence_epsilon) / m);
        s += L2 * y;
    }
    return s * 0.5f;
}

} // namespace kelvara

#endif
