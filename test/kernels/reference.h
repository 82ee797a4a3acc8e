// The straightforward forms of the twenty kernels, kept as the reference that
// every faster form is checked against, bit for bit. They are written for
// clarity, one plain loop each, with no attention to speed; keep them so.
#ifndef KELVARA_TEST_REFERENCE_H
#define KELVARA_TEST_REFERENCE_H

#include "kernels/kelvara.h"

#include <cmath>
#include <cstdint>

namespace kelvara::reference {

// The sum runs strictly from index 0 upwards in binary64 and is narrowed once at the end.
// Regrouping the additions or fusing the multiply changes the rounding, and so the bits compared.
// An empty input gives 0.
inline float sqeuclidean_f64(double const* a, double const* b, std::size_t n) {
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) s = s + (a[i] - b[i]) * (a[i] - b[i]);
    return static_cast<float>(s);
}

// The subtraction from 1 happens in binary64, before the narrowing; narrowing s first would round
// twice. An empty input gives 1.
inline float inner_f64(double const* a, double const* b, std::size_t n) {
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) s = s + a[i] * b[i];
    return static_cast<float>(1.0 - s);
}

// The three sums are binary64, but the reciprocal norms are computed in binary32 and widened again
// for the final product. With a = b = (3, 4), ab is 25 and both reciprocals are 0.2f, slightly
// above 0.2, so the result is about -3e-8 and not exactly 0.
inline float cosine_f64(double const* a, double const* b, std::size_t n) {
    if (n == 0) return 1.0f;
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ab = ab + a[i] * b[i];
        aa = aa + a[i] * a[i];
        bb = bb + b[i] * b[i];
    }
    // Also catches an all-zero vector, whose infinite reciprocal norm times a zero ab would give
    // NaN. A NaN ab compares unequal to 0 and carries on into the result.
    if (ab == 0) return 1.0f;
    float ra = 1.0f / std::sqrt(static_cast<float>(aa));
    float rb = 1.0f / std::sqrt(static_cast<float>(bb));
    return static_cast<float>(1.0 - (double{ra} * ab) * double{rb});
}

// The binary32 forms take the elements already decoded, so that the binary16
// kernels can be checked against them on decoded vectors.
inline float sqeuclidean_f32(float const* a, float const* b, std::size_t n) {
    // A binary32 accumulator rounds at each step: once s reaches 2^24, adding 1 leaves it
    // unchanged. A wider one would give different bits.
    float s = 0;
    for (std::size_t i = 0; i < n; ++i) s = s + (a[i] - b[i]) * (a[i] - b[i]);
    return s;
}

inline float inner_f32(float const* a, float const* b, std::size_t n) {
    float s = 0;
    for (std::size_t i = 0; i < n; ++i) s = s + a[i] * b[i];
    return 1.0f - s;
}

// Unlike the binary64 form, nothing is widened here: sums, norms and the final subtraction all
// round to binary32, and (ra * ab) * rb keeps its grouping.
inline float cosine_f32(float const* a, float const* b, std::size_t n) {
    if (n == 0) return 1.0f;
    float ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ab = ab + a[i] * b[i];
        aa = aa + a[i] * a[i];
        bb = bb + b[i] * b[i];
    }
    if (ab == 0) return 1.0f;
    float ra = 1.0f / std::sqrt(aa);
    float rb = 1.0f / std::sqrt(bb);
    return 1.0f - (ra * ab) * rb;
}

// Signed 8-bit: the sums in 64-bit integers, reduced modulo 2^32 at the end,
// which is what a 32-bit wrapping accumulator holds.
inline std::int32_t wrap32(std::int64_t sum) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(sum)); }

// Elements promote to int before subtracting, so the largest term is 255 * 255 = 65025. At that
// extreme 33025 elements still fit in 31 bits, while 33026 sum to 2147515650, which wraps to
// -2147451646.
inline float sqeuclidean_i8(std::int8_t const* a, std::int8_t const* b, std::size_t n) {
    std::int64_t s = 0;
    for (std::size_t i = 0; i < n; ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
    return static_cast<float>(wrap32(s));
}

inline float cosine_i8(std::int8_t const* a, std::int8_t const* b, std::size_t n) {
    if (n == 0) return 1.0f;
    std::int64_t ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ab += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    // The test is on the wrapped sum: 2^18 products of 16384 add up to exactly 2^32, which wraps
    // to 0 and returns 1.
    if (wrap32(ab) == 0) return 1.0f;
    float ra = 1.0f / std::sqrt(static_cast<float>(wrap32(aa)));
    float rb = 1.0f / std::sqrt(static_cast<float>(wrap32(bb)));
    return 1.0f - (ra * static_cast<float>(wrap32(ab))) * rb;
}

// Adds the lowest bit and shifts right until nothing is left, so 0b1011 gives 3.
inline int bits_set(unsigned byte) {
    int count = 0;
    for (; byte != 0; byte >>= 1) count += byte & 1u;
    return count;
}

// n counts bytes but the distance counts differing bits, up to 8 per byte.
inline float hamming_b8(std::uint8_t const* a, std::uint8_t const* b, std::size_t n) {
    std::int64_t d = 0;
    for (std::size_t i = 0; i < n; ++i) d += bits_set(a[i] ^ b[i]);
    return static_cast<float>(wrap32(d));
}

// One minus shared bits over bits set in either: 0b1100 and 0b0110 share 1 of 3, giving about
// 0.667.
inline float jaccard_b8(std::uint8_t const* a, std::uint8_t const* b, std::size_t n) {
    std::int64_t both = 0, either = 0;
    for (std::size_t i = 0; i < n; ++i) {
        both += bits_set(a[i] & b[i]);
        either += bits_set(a[i] | b[i]);
    }
    // Two vectors with no bits set count as identical, which also avoids 0/0. The cosine forms
    // return 1 for empty input instead.
    if (n == 0 || wrap32(either) == 0) return 0.0f;
    return 1.0f - static_cast<float>(wrap32(both)) / static_cast<float>(wrap32(either));
}

// Added to both sides of each ratio, it keeps zero elements from producing a division by zero or
// the log of zero; two zeros give a ratio of 1 and a log of 0.
constexpr double eps = 0x1.ad7f29abcaf48p-24; // the binary64 value nearest 1e-7

// The ratio is formed in binary64 and narrowed for log_f32, then the log is widened for the
// product. For a = 0.5 and b = 0.25 the term is about 0.693 * 0.5 = 0.347.
inline float kullbackleibler_f64(double const* a, double const* b, std::size_t n) {
    double s = 0;
    for (std::size_t i = 0; i < n; ++i)
        s = s + double{log_f32(static_cast<float>((a[i] + eps) / (b[i] + eps)))} * a[i];
    return static_cast<float>(s);
}

inline float jensenshannon_f64(double const* a, double const* b, std::size_t n) {
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // The mean of a + eps and b + eps is the plain mean plus one eps, so equal elements give
        // ratios of 1 and contribute 0.
        double m = (a[i] + b[i]) * 0.5 + eps;
        s = s + double{log_f32(static_cast<float>((a[i] + eps) / m))} * a[i];
        s = s + double{log_f32(static_cast<float>((b[i] + eps) / m))} * b[i];
    }
    return static_cast<float>(s) * 0.5f;
}

// Elements are widened before eps is added, since in binary32 it would vanish beside 2. The log,
// product and sum stay in binary32.
inline float kullbackleibler_f32(float const* a, float const* b, std::size_t n) {
    float s = 0;
    for (std::size_t i = 0; i < n; ++i)
        s = s + log_f32(static_cast<float>((double{a[i]} + eps) / (double{b[i]} + eps))) * a[i];
    return s;
}

inline float jensenshannon_f32(float const* a, float const* b, std::size_t n) {
    float s = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // The mean is taken in binary32 and only then widened, unlike the binary64 form; widening
        // a and b first could change the last bit.
        double m = double{(a[i] + b[i]) * 0.5f} + eps;
        s = s + log_f32(static_cast<float>((double{a[i]} + eps) / m)) * a[i];
        s = s + log_f32(static_cast<float>((double{b[i]} + eps) / m)) * b[i];
    }
    return s * 0.5f;
}

} // namespace kelvara::reference

#endif
