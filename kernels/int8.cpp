// Squared Euclidean and cosine distances of signed 8-bit vectors. Every
// element is sign-extended; the sums are exact 32-bit integers that wrap
// modulo 2^32 (formed in unsigned arithmetic, where wrapping is defined, and
// read back as signed once), so any grouping gives the same sums. Binary32
// enters only in the finish. inner_i8 is the cosine distance. Empty vectors
// give +0 (sqeuclidean) and 1 (cosine, inner); a zero dot product gives 1.
#include "kernels/binary32_steps.h"

#if defined(__FAST_MATH__)
#error "the kernels are defined to the bit: build them without fast-math"
#endif

namespace kelvara {

namespace {

// The 32-bit pattern of a wrapped sum, as the signed value it stands for
// (modular since C++20).
float as_binary32(std::uint32_t sum) { return static_cast<float>(static_cast<std::int32_t>(sum)); }

} // namespace

distance_f32 sqeuclidean_i8(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const* a = static_cast<std::int8_t const*>(a_);
    auto const* b = static_cast<std::int8_t const*>(b_);
    std::uint32_t s = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::int32_t const d = std::int32_t{a[i]} - std::int32_t{b[i]};
        s += static_cast<std::uint32_t>(d * d);
    }
    return as_binary32(s);
}

distance_f32 cosine_i8(void const* a_, void const* b_, std::size_t n, std::size_t) {
    if (n == 0) return 1.0f;
    auto const* a = static_cast<std::int8_t const*>(a_);
    auto const* b = static_cast<std::int8_t const*>(b_);
    std::uint32_t ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::int32_t const x = a[i], y = b[i];
        ab += static_cast<std::uint32_t>(x * y);
        aa += static_cast<std::uint32_t>(x * x);
        bb += static_cast<std::uint32_t>(y * y);
    }
    if (ab == 0) return 1.0f;
    // Exact conversions first, then the binary32 finish of every cosine. A
    // squared norm that wrapped negative has a NaN root, and so a NaN result.
    return cosine_finish(as_binary32(ab), as_binary32(aa), as_binary32(bb));
}

// For signed 8-bit vectors "inner" is the cosine distance: a raw dot product
// of integers would not be a distance on the same scale as the others.
distance_f32 inner_i8(void const* a, void const* b, std::size_t n, std::size_t n_b) {
    return cosine_i8(a, b, n, n_b);
}

} // namespace kelvara
