// The steps that every form of the signed 8-bit kernels shares: the one-at-
// a-time sums of the elements that no block covers, and the finish. Included
// by kernels/int8.cpp and kernels/int8_dotprod.cpp; private to the kernel
// library. Internal linkage, so that the copy compiled into the dot-product
// file can never be merged by the linker into code that runs without them.
#ifndef KELVARA_KERNELS_INT8_STEPS_H
#define KELVARA_KERNELS_INT8_STEPS_H

#include "kernels/binary32_steps.h"
#include "kernels/exact.h"
#include "kernels/kelvara.h"

#include <cstddef>
#include <cstdint>

KELVARA_EXACT_BEGIN

namespace kelvara {

namespace {

using elements = std::int8_t const*;

// The 32-bit pattern of a wrapped sum, as the signed value it stands for
// (modular since C++20).
float as_binary32(std::uint32_t sum) { return static_cast<float>(static_cast<std::int32_t>(sum)); }

float cosine_of(std::uint32_t ab, std::uint32_t aa, std::uint32_t bb) {
    if (ab == 0) return 1.0f;
    // Exact conversions first, then the binary32 finish of every cosine. A
    // squared norm that wrapped negative has a NaN root, and so a NaN result.
    return canonical(cosine_finish(as_binary32(ab), as_binary32(aa), as_binary32(bb)));
}

// Elements i to n, one at a time, into the running sums.
std::uint32_t sqeuclidean_tail(elements a, elements b, std::size_t i, std::size_t n) {
    std::uint32_t s = 0;
    for (; i < n; ++i) {
        std::int32_t const d = std::int32_t{a[i]} - std::int32_t{b[i]};
        s += static_cast<std::uint32_t>(d * d);
    }
    return s;
}

void cosine_tail(elements a, elements b, std::size_t i, std::size_t n, std::uint32_t* ab, std::uint32_t* aa,
                 std::uint32_t* bb) {
    for (; i < n; ++i) {
        std::int32_t const x = a[i], y = b[i];
        *ab += static_cast<std::uint32_t>(x * y);
        *aa += static_cast<std::uint32_t>(x * x);
        *bb += static_cast<std::uint32_t>(y * y);
    }
}

} // namespace

} // namespace kelvara

KELVARA_EXACT_END

#endif
