// Helpers shared by the kernel tests: results compared by bit pattern.
#ifndef KELVARA_TEST_BITS_H
#define KELVARA_TEST_BITS_H

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kelvara::test {

inline std::string describe(float x) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g (0x%08x)", double{x}, std::bit_cast<std::uint32_t>(x));
    return text;
}

// Equal bit patterns; any NaN matches any NaN, since no kernel promises a
// particular NaN payload or sign.
inline testing::AssertionResult same_bits(float actual, float expected) {
    if (std::isnan(actual) && std::isnan(expected)) return testing::AssertionSuccess();
    if (std::bit_cast<std::uint32_t>(actual) == std::bit_cast<std::uint32_t>(expected))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "got " << describe(actual) << ", expected " << describe(expected);
}

inline float from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

} // namespace kelvara::test

#endif
