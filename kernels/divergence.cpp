// Kullback-Leibler and Jensen-Shannon divergences of binary64 and binary32
// vectors, in nats. divergence_epsilon is added in binary64 to every value
// that enters a ratio (in the binary32 kernels too), each ratio is a binary64
// division narrowed to binary32, and its logarithm is log_f32. The products
// and the one running sum are in the element's format and added in index
// order; in Jensen-Shannon the term of a enters the sum before the term of b,
// and the halving comes after the sum is narrowed. Nothing is guarded: zero,
// negative, infinite and NaN elements give what IEEE arithmetic gives.
#include "kernels/binary32_steps.h"

#if defined(__FAST_MATH__)
#error "the kernels are defined to the bit: build them without fast-math"
#endif
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

namespace kelvara {

distance_f32 kullbackleibler_f64(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const* a = static_cast<double const*>(a_);
    auto const* b = static_cast<double const*>(b_);
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double const L = log_of_ratio((a[i] + divergence_epsilon) / (b[i] + divergence_epsilon));
        s += L * a[i];
    }
    return static_cast<float>(s);
}

distance_f32 jensenshannon_f64(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const* a = static_cast<double const*>(a_);
    auto const* b = static_cast<double const*>(b_);
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double const m = (a[i] + b[i]) * 0.5 + divergence_epsilon;
        double const L1 = log_of_ratio((a[i] + divergence_epsilon) / m);
        s += L1 * a[i];
        double const L2 = log_of_ratio((b[i] + divergence_epsilon) / m);
        s += L2 * b[i];
    }
    // Narrow first, halve after: a sum beyond the binary32 range stays +inf
    // even where its half would fit.
    return static_cast<float>(s) * 0.5f;
}

distance_f32 kullbackleibler_f32(void const* a, void const* b, std::size_t n, std::size_t) {
    return kullbackleibler_steps(static_cast<float const*>(a), static_cast<float const*>(b), n);
}

distance_f32 jensenshannon_f32(void const* a, void const* b, std::size_t n, std::size_t) {
    return jensenshannon_steps(static_cast<float const*>(a), static_cast<float const*>(b), n);
}

} // namespace kelvara
