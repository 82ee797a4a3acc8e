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

// The one pattern of every NaN that a kernel returns: positive, quiet, no payload.
constexpr std::uint32_t canonical_nan = 0x7FC00000u;

// Equal bit patterns. Where a NaN is expected (whichever NaN the reference
// or the table has), the kernel must return the canonical NaN, whatever NaN
// the processor's arithmetic made on the way.
inline testing::AssertionResult same_bits(float actual, float expected) {
    if (std::isnan(expected)) {
        if (std::bit_cast<std::uint32_t>(actual) == canonical_nan) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "got " << describe(actual) << ", expected the canonical NaN 0x7fc00000";
    }
    if (std::bit_cast<std::uint32_t>(actual) == std::bit_cast<std::uint32_t>(expected))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "got " << describe(actual) << ", expected " << describe(expected);
}

// Equal bit patterns, or both NaN: for what is no kernel result and
// promises no particular NaN (the references, log_f32, which keeps a NaN
// input's payload, and its block forms).
inline testing::AssertionResult same_value(float actual, float expected) {
    if (std::isnan(actual) && std::isnan(expected)) return testing::AssertionSuccess();
    if (std::bit_cast<std::uint32_t>(actual) == std::bit_cast<std::uint32_t>(expected))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "got " << describe(actual) << ", expected " << describe(expected);
}

inline float from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

} // namespace kelvara::test

#endif
