// The steps of the binary32 kernels, written once for every element format
// that is read as binary32: binary32 elements as they are, binary16 words
// through f16_to_f32 where they are read. So a binary16 kernel performs its
// binary32 twin's steps by construction, not by a copy kept in step.
// Private to the kernel library.
#ifndef KELVARA_KERNELS_BINARY32_STEPS_H
#define KELVARA_KERNELS_BINARY32_STEPS_H

#include "kernels/exact.h"
#include "kernels/kelvara.h"

#include <bit>
#include <cmath>

KELVARA_EXACT_BEGIN

namespace kelvara {

inline float binary32_of(float x) { return x; }

// A binary16 word as the kernels read it: the value f16_to_f32 gives, bit for
// bit for all 65,536 words (test/kernels/dispatch_test.cpp checks each), in
// five steps instead of some forty, so that a binary16 kernel's one scalar
// pass keeps pace with its binary32 sums. The word's sign goes to bit 31 and
// its exponent and fraction fields to bits 27 to 13: the binary32 pattern
// with the word's fields, whose value is the word's value times 2^-112 (for
// exponent 0, a subnormal binary32 whose fraction is the word's). Multiplying
// by 2^112 is exact for every such value, the subnormals and exponent 31
// included, so the product is the decoded value. Like f16_to_f32, it takes no
// branch, reads no table and uses no half-precision instruction; it relies on
// the default floating-point environment (no denormals-are-zero), as every
// kernel does.
inline float binary32_of(std::uint16_t word) {
    // Sign-extended, so that the shift leaves the sign in bit 31 (and in bits
    // 30 to 28, which the mask clears).
    auto const extended = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(word)));
    // The product is exact; rounded() only keeps it from being fused with the
    // difference or product it feeds, which would change nothing either but
    // would put a fused instruction where none is written.
    return rounded(std::bit_cast<float>((extended << 13) & 0x8FFFE000u) * 0x1p112f);
}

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
    float const q = rounded(p * rb);
    return 1.0f - q;
}

template <class element> [[gnu::always_inline]] inline float sqeuclidean_steps(element const* a, element const* b, std::size_t n) {
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        float const d = binary32_of(a[i]) - binary32_of(b[i]);
        s += rounded(d * d);
    }
    return s;
}

template <class element> [[gnu::always_inline]] inline float inner_steps(element const* a, element const* b, std::size_t n) {
    float ab = 0.0f;
    for (std::size_t i = 0; i < n; ++i) ab += rounded(binary32_of(a[i]) * binary32_of(b[i]));
    return 1.0f - ab;
}

template <class element> [[gnu::always_inline]] inline float cosine_steps(element const* a, element const* b, std::size_t n) {
    if (n == 0) return 1.0f;
    float ab = 0.0f, aa = 0.0f, bb = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        float const x = binary32_of(a[i]), y = binary32_of(b[i]);
        ab += rounded(x * y);
        aa += rounded(x * x);
        bb += rounded(y * y);
    }
    // An IEEE comparison: -0 counts as zero, a NaN does not and gives NaN.
    if (ab == 0.0f) return 1.0f;
    return cosine_finish(ab, aa, bb);
}

// The ratios of the divergences, binary64 divisions narrowed to binary32
// before the logarithm: a ratio beyond the binary32 range becomes +inf (or
// 0) and the term shows it. ε is added in binary64 and never rounded to
// binary32: in binary32 it would vanish against any element above about 1.
inline float kullbackleibler_ratio(float x, float y) {
    return static_cast<float>((double{x} + divergence_epsilon) / (double{y} + divergence_epsilon));
}

// Both ratios of one pair share the mean. Its sum is binary32, rounded
// before it is halved: two large elements overflow it to +inf and both
// logarithms become -inf.
inline void jensenshannon_ratios(float x, float y, float* rx, float* ry) {
    float const h = (x + y) * 0.5f;
    double const m = double{h} + divergence_epsilon;
    *rx = static_cast<float>((double{x} + divergence_epsilon) / m);
    *ry = static_cast<float>((double{y} + divergence_epsilon) / m);
}

// The running sums from element i on, continuing s: the whole kernel from 0,
// and the elements that no block of a wider form covers.
template <class element>
float kullbackleibler_sum(element const* a, element const* b, std::size_t i, std::size_t n, float s) {
    for (; i < n; ++i) {
        float const x = binary32_of(a[i]), y = binary32_of(b[i]);
        s += rounded(log_f32(kullbackleibler_ratio(x, y)) * x);
    }
    return s;
}

template <class element>
float jensenshannon_sum(element const* a, element const* b, std::size_t i, std::size_t n, float s) {
    for (; i < n; ++i) {
        float const x = binary32_of(a[i]), y = binary32_of(b[i]);
        float rx, ry;
        jensenshannon_ratios(x, y, &rx, &ry);
        // The term of a enters the sum before the term of b is formed.
        s += rounded(log_f32(rx) * x);
        s += rounded(log_f32(ry) * y);
    }
    return s;
}

#if defined(__aarch64__)
// On aarch64 the divergences take the logarithms of four ratios at once, in
// NEON (kernels/neon_log.h, included at the end of this file): the running
// sum over the whole blocks of four, and in *i where they end.
namespace neon {
template <class element> float kullbackleibler_blocks(element const* a, element const* b, std::size_t n, std::size_t* i);
template <class element> float jensenshannon_blocks(element const* a, element const* b, std::size_t n, std::size_t* i);
} // namespace neon
#endif

template <class element> float kullbackleibler_steps(element const* a, element const* b, std::size_t n) {
    std::size_t i = 0;
    float s = 0.0f;
#if defined(__aarch64__)
    s = neon::kullbackleibler_blocks(a, b, n, &i);
#endif
    return kullbackleibler_sum(a, b, i, n, s);
}

template <class element> float jensenshannon_steps(element const* a, element const* b, std::size_t n) {
    std::size_t i = 0;
    float s = 0.0f;
#if defined(__aarch64__)
    s = neon::jensenshannon_blocks(a, b, n, &i);
#endif
    return jensenshannon_sum(a, b, i, n, s) * 0.5f;
}

} // namespace kelvara

KELVARA_EXACT_END

#if defined(__aarch64__)
#include "kernels/neon_log.h"
#endif

#endif
