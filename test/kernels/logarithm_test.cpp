// log_f32: special values, chosen values, the inputs whose logarithm lies
// nearest a rounding midpoint, a spread sample against the binary64 log, and
// the same bits with flush-to-zero and denormals-are-zero set. Every input is
// checked in full by test/logarithm/exhaustive.cpp; this is the fast subset.
#include "kernels/kelvara.h"
#include "test/kernels/bits.h"
#include "test/logarithm/extended_log.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#define KELVARA_HAVE_MXCSR 1
#endif

namespace kelvara {
namespace {

using test::describe;
using test::from_bits;
using test::same_value;

struct bit_case {
    std::uint32_t input;
    std::uint32_t expected;
};

TEST(LogF32, SpecialValues) {
    bit_case const cases[] = {
        {0x00000000u, 0xff800000u}, // +0 -> -inf
        {0x80000000u, 0xff800000u}, // -0 -> -inf
        {0x3f800000u, 0x00000000u}, // 1 -> +0, not -0
        {0x7f800000u, 0x7f800000u}, // +inf -> +inf
    };
    for (auto c : cases) EXPECT_TRUE(same_value(log_f32(from_bits(c.input)), from_bits(c.expected))) << describe(from_bits(c.input));
}

// A NaN input gives a quiet NaN; every negative input, -inf and the negative
// subnormals included, gives NaN.
TEST(LogF32, NaNAndNegativeInputs) {
    std::uint32_t const nans[] = {0x7fc00000u, 0x7f800001u, 0x7fbfffffu, 0xffc00000u, 0xff800001u, 0x7fffffffu};
    for (auto u : nans) {
        float const r = log_f32(from_bits(u));
        EXPECT_TRUE(std::isnan(r) && (std::bit_cast<std::uint32_t>(r) & 0x00400000u)) << std::hex << u << " gave " << describe(r);
    }
    std::uint32_t const negatives[] = {0x80000001u, 0x807fffffu, 0x80800000u, 0xbf800000u, 0xbf7fffffu, 0xff7fffffu, 0xff800000u};
    for (auto u : negatives) EXPECT_TRUE(std::isnan(log_f32(from_bits(u)))) << describe(from_bits(u));
}

// Correctly rounded results (MPFR, 24 bits, to nearest): powers of two, both
// ends of the subnormal and normal ranges, the neighbours of 1, and the ends
// of the reduction interval that holds 1 and of the reduction range.
TEST(LogF32, ChosenValues) {
    bit_case const cases[] = {
        {0x40000000u, 0x3f317218u}, // ln 2
        {0x3f000000u, 0xbf317218u}, // ln 0.5
        {0x402df854u, 0x3f7fffffu}, // ln e, e rounded to binary32: just below 1
        {0x41200000u, 0x40135d8eu}, // ln 10
        {0x3dcccccdu, 0xc0135d8eu}, // ln 0.1
        {0x3fb504f3u, 0x3eb17217u}, // ln sqrt(2)
        {0x00000001u, 0xc2ce8ed0u}, // smallest subnormal: -103.278931
        {0x00012345u, 0xc2b81e77u}, // a subnormal
        {0x007fffffu, 0xc2aeac50u}, // largest subnormal
        {0x00800000u, 0xc2aeac50u}, // smallest normal
        {0x7f7fffffu, 0x42b17218u}, // largest finite: 88.7228394
        {0x3f800001u, 0x33ffffffu}, // 1 + 2^-23
        {0x3f7fffffu, 0xb3800000u}, // 1 - 2^-24
        {0x3f802aabu, 0x3aaa8f94u}, // first value past the interval that holds 1
        {0x3f7faaabu, 0xbaaac678u}, // first value of that interval
        {0x3f332aabu, 0xbeb6b67au}, // first value of the reduction range
        {0x3fb32aaau, 0x3eac2db3u}, // last value of the reduction range
    };
    for (auto c : cases) EXPECT_TRUE(same_value(log_f32(from_bits(c.input)), from_bits(c.expected))) << describe(from_bits(c.input));
}

// The twelve inputs whose logarithm lies nearest a binary32 rounding midpoint,
// as found by the exhaustive checker, with their correctly rounded results.
// For the five marked the binary64 log rounded to binary32 is wrong.
bit_case const nearest_midpoint[] = {
    {0x65d890d3u, 0x4254d1f9u}, // 2^-34.04 ulp from a midpoint; binary64 rounding fails
    {0x4c5d65a5u, 0x418f034bu}, // 2^-33.50; binary64 rounding fails
    {0x4d604ebeu, 0x419a352cu}, // 2^-32.71
    {0x41178febu, 0x400fe5e7u}, // 2^-31.43; binary64 rounding fails
    {0x1f116ab8u, 0xc233b53eu}, // 2^-31.14
    {0x66a8c860u, 0x42595e46u}, // 2^-31.10
    {0x3c413d3au, 0xc08e158fu}, // 2^-30.70; binary64 rounding fails
    {0x6f31a8ecu, 0x42845a89u}, // 2^-30.13; binary64 rounding fails
    {0x38dcbe38u, 0xc1128ba4u}, // 2^-29.85
    {0x4665a9a6u, 0x41198725u}, // 2^-29.45
    {0x5ee8984eu, 0x422e4a21u}, // 2^-29.40
    {0x3bf86ef0u, 0xc09c399eu}, // 2^-29.28
};

TEST(LogF32, InputsNearestAMidpoint) {
    for (auto c : nearest_midpoint)
        EXPECT_TRUE(same_value(log_f32(from_bits(c.input)), from_bits(c.expected))) << describe(from_bits(c.input));
}

// Without MPFR the exhaustive checker lets the long double logl decide near a
// midpoint. It must decide these twelve, the hardest there are, and as MPFR
// does: each lies over extended_log_slack ulps of logl from its midpoint, and
// within 2^-29 binary32 ulps of it, as the checker measured with MPFR.
TEST(LogF32, ExtendedLogDecidesTheInputsNearestAMidpoint) {
    if (!test::extended_log_usable) GTEST_SKIP() << "long double has fewer than 64 bits here";
    if (!test::extended_log_works()) GTEST_SKIP() << "long double arithmetic is not extended in this run (valgrind?)";
    for (auto c : nearest_midpoint) {
        auto const e = test::log_extended(from_bits(c.input));
        EXPECT_TRUE(e.decided) << describe(from_bits(c.input)) << ": " << e.from_midpoint << " ulps of logl from a midpoint";
        EXPECT_TRUE(same_value(e.rounded, from_bits(c.expected))) << describe(from_bits(c.input));
        EXPECT_LT(e.midpoint_in_f32, std::ldexp(1.0, -29)) << describe(from_bits(c.input));
        EXPECT_GT(e.midpoint_in_f32, std::ldexp(1.0, -35)) << describe(from_bits(c.input));
    }
}

// Every 4099th positive finite input against the binary64 log rounded to
// binary32, wherever that rounding is certain: the binary64 value lies more
// than 2^16 of its ulps from a binary32 midpoint, while the C library's log
// is within about one ulp. The rest are left to the exhaustive checker.
TEST(LogF32, SampleAgreesWithTheBinary64Log) {
    int compared = 0;
    for (std::uint32_t u = 1; u < 0x7f800000u; u += 4099) {
        float const x = from_bits(u);
        double const r = std::log(double{x});
        std::uint64_t const low = std::bit_cast<std::uint64_t>(r) & 0x1fffffffu;
        if (low - (0x10000000u - 0x10000u) <= 0x20000u) continue;
        ASSERT_TRUE(same_value(log_f32(x), static_cast<float>(r))) << describe(x);
        ++compared;
    }
    EXPECT_GT(compared, 500000);
}

#ifdef KELVARA_HAVE_MXCSR
// Flush-to-zero and denormals-are-zero change no result: subnormal inputs
// are normalised by integer operations and no subnormal value enters the
// arithmetic. Every 65521st bit pattern (signs, subnormals, NaNs included),
// plus every subnormal of the form 2^j - 1.
TEST(LogF32, SameBitsWithFlushToZeroAndDenormalsAreZero) {
    std::vector<std::uint32_t> inputs;
    for (std::uint64_t u = 0; u < (std::uint64_t{1} << 32); u += 65521) inputs.push_back(static_cast<std::uint32_t>(u));
    for (int j = 1; j <= 23; ++j) inputs.push_back((1u << j) - 1);
    std::vector<float> plain, flushed;
    for (auto u : inputs) plain.push_back(log_f32(from_bits(u)));
    unsigned const mode = _mm_getcsr();
    _mm_setcsr(mode | 0x8040u); // bit 15 flush-to-zero, bit 6 denormals-are-zero
    for (auto u : inputs) flushed.push_back(log_f32(from_bits(u)));
    _mm_setcsr(mode);
    for (std::size_t j = 0; j < inputs.size(); ++j)
        ASSERT_TRUE(same_value(flushed[j], plain[j])) << describe(from_bits(inputs[j]));
}
#endif

} // namespace
} // namespace kelvara
