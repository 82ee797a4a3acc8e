// binary16 vectors: the decoder f16_to_f32 over every word, against a
// definition of binary16 written independently of its bit steps, and the five
// kernels, each equal bit for bit to its binary32 twin run on the decoded
// vectors.
#include "kernels/kelvara.h"
#include "test/kernels/bits.h"
#include "test/kernels/reference.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace kelvara {
namespace {

using test::from_bits;
using test::same_bits;

using words = std::vector<std::uint16_t>;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// What a binary16 word stands for, from its three fields in binary64
// arithmetic: f · 2^-24 for a zero exponent field, (1024 + f) · 2^(e - 25)
// otherwise; exponent 31 is read like any other, as this library decodes it.
// Every such value is a binary32 value, so the final conversion is exact.
float value_of(std::uint16_t word) {
    int const s = word >> 15, e = (word >> 10) & 31, f = word & 1023;
    double const magnitude = e == 0 ? std::ldexp(f, -24) : std::ldexp(1024 + f, e - 25);
    return static_cast<float>(s ? -magnitude : magnitude);
}

TEST(half, decoder_over_every_word) {
    for (std::uint32_t w = 0; w <= 0xFFFF; ++w) {
        float const decoded = f16_to_f32(static_cast<std::uint16_t>(w));
        ASSERT_TRUE(std::isfinite(decoded)) << std::hex << w;
        // Bit for bit, so the sign of each zero counts too.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(decoded), std::bit_cast<std::uint32_t>(value_of(static_cast<std::uint16_t>(w))))
            << "word 0x" << std::hex << w;
    }
}

// The compiler's IEEE binary16 type, where it has one in C++. GCC before 13
// defines __FLT16_MANT_DIG__ in C++ but has _Float16 in C only; on aarch64
// its __fp16 is the same IEEE format (the default -mfp16-format there).
#if defined(__aarch64__) && defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
using compiler_binary16 = __fp16;
#define KELVARA_COMPILER_BINARY16 1
#elif defined(__FLT16_MANT_DIG__) && (!defined(__clang__) || __clang_major__ >= 15)
using compiler_binary16 = _Float16;
#define KELVARA_COMPILER_BINARY16 1
#endif

#if defined(KELVARA_COMPILER_BINARY16)
TEST(half, decoder_agrees_with_the_compilers_binary16_below_exponent_31) {
    // A second, independent definition: the compiler's IEEE binary16 type.
    // It reads exponent 31 as infinities and NaNs, so those words are left out.
    for (std::uint32_t w = 0; w <= 0xFFFF; ++w) {
        if (((w >> 10) & 31) == 31) continue;
        float const ieee = static_cast<float>(std::bit_cast<compiler_binary16>(static_cast<std::uint16_t>(w)));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(f16_to_f32(static_cast<std::uint16_t>(w))), std::bit_cast<std::uint32_t>(ieee))
            << "word 0x" << std::hex << w;
    }
}
#endif

TEST(half, worked_decodings) {
    struct decoding {
        std::uint16_t word;
        std::uint32_t bits;
    };
    decoding const cases[] = {
        {0x3C00, 0x3F800000}, // 1
        {0xC000, 0xC0000000}, // -2
        {0x0001, 0x33800000}, // 2^-24, the smallest subnormal
        {0x03FF, 0x387FC000}, // 1023 · 2^-24, the largest subnormal
        {0x0400, 0x38800000}, // 2^-14, the smallest normal number
        {0x7BFF, 0x477FE000}, // 65,504, the largest finite binary16 value
        {0x0000, 0x00000000}, // +0
        {0x8000, 0x80000000}, // -0
        {0x8001, 0xB3800000}, // -2^-24
        {0x0200, 0x38000000}, // 2^-15: leading bit 9
        {0x0155, 0x37AA8000}, // 341 · 2^-24: leading bit 8, fraction below it kept
        {0x7C00, 0x47800000}, // exponent 31 decodes finite: 65,536
        {0xFC00, 0xC7800000}, // -65,536
        {0x7E00, 0x47C00000}, // 98,304
        {0x7FFF, 0x47FFE000}, // 131,008, the largest decoded magnitude
    };
    for (decoding const& c : cases)
        EXPECT_TRUE(same_bits(f16_to_f32(c.word), from_bits(c.bits))) << "word 0x" << std::hex << c.word;
}

// Words of the values used below.
constexpr std::uint16_t zero = 0x0000, one = 0x3C00, two = 0x4000, three = 0x4200, four = 0x4400, five = 0x4500,
                        six = 0x4600, minus_one = 0xBC00, w4096 = 0x6C00;

struct f16_case {
    char const* what;
    metric_kernel kernel;
    words a, b;
    float expected;
};

std::vector<f16_case> const worked_cases = {
    {"empty", sqeuclidean_f16, {}, {}, 0.0f},
    {"empty", inner_f16, {}, {}, 1.0f},
    {"empty", cosine_f16, {}, {}, 1.0f},
    {"empty", kullbackleibler_f16, {}, {}, 0.0f},
    {"empty", jensenshannon_f16, {}, {}, 0.0f},
    // The binary32 sum drops each 1 against 2^24; summed in another order or
    // more widely it keeps them.
    {"sequential binary32 sum", sqeuclidean_f16, {w4096, one, one}, {zero, zero, zero}, 16777216.0f},
    {"sequential binary32 sum, reordered", sqeuclidean_f16, {one, one, w4096}, {zero, zero, zero}, 16777218.0f},
    {"smallest subnormal", sqeuclidean_f16, {0x0001}, {zero}, 0x1p-48f},
    // Exponent-31 words are finite values, never infinities or NaNs.
    {"exponent 31", sqeuclidean_f16, {0x7C00}, {zero}, 0x1p32f},
    {"exponent 31, both signs", sqeuclidean_f16, {0x7C00}, {0xFC00}, 0x1p34f},
    {"exponent 31, both", sqeuclidean_f16, {0x7E00}, {0x7C00}, 0x1p30f},
    {"exponent 31", inner_f16, {0x7C00}, {one}, -65535.0f},
    {"dot product", inner_f16, {one, two, three}, {four, five, six}, -31.0f},
    {"first reciprocal first", cosine_f16, {one, one}, {one, two}, from_bits(0x3D523180)},
    {"arguments swapped", cosine_f16, {one, two}, {one, one}, from_bits(0x3D523190)},
    {"three elements", cosine_f16, {one, two, three}, {four, five, six}, 0.025368154f},
    {"not clamped below zero", cosine_f16, {three, three}, {three, three}, -0x1p-23f},
    {"not clamped above zero", cosine_f16, {one, one, one}, {one, one, one}, 0x1p-24f},
    {"orthogonal", cosine_f16, {one, zero}, {zero, one}, 1.0f},
    {"zero vector", cosine_f16, {zero, zero}, {three, five}, 1.0f},
    {"negative zero", cosine_f16, {0x8000}, {one}, 1.0f},
    {"opposite", cosine_f16, {one, zero}, {minus_one, zero}, 2.0f},
    {"exponent 31", cosine_f16, {0x7C00, zero}, {one, one}, from_bits(0x3E95F61A)},
    // Every ratio is exactly 1, exponent-31 and negative words included.
    {"equal zeros", kullbackleibler_f16, {zero}, {zero}, 0.0f},
    {"equal zeros", jensenshannon_f16, {zero}, {zero}, 0.0f},
    {"equal, exponent 31", kullbackleibler_f16, {0x7C00}, {0x7C00}, 0.0f},
    {"equal, exponent 31", jensenshannon_f16, {0x7C00}, {0x7C00}, 0.0f},
    {"equal, largest", kullbackleibler_f16, {0x7FFF}, {0x7FFF}, 0.0f},
    {"equal, largest", jensenshannon_f16, {0x7FFF}, {0x7FFF}, 0.0f},
    {"equal, negative subnormal", kullbackleibler_f16, {0x8002}, {0x8002}, 0.0f},
    {"equal, negative subnormal", jensenshannon_f16, {0x8002}, {0x8002}, 0.0f},
    // -2^-23 + ε < 0: a negative numerator over a positive denominator.
    {"negative ratio", kullbackleibler_f16, {0x8002}, {one}, nan},
    {"negative ratio", jensenshannon_f16, {0x8002}, {one}, nan},
    {"negative element", kullbackleibler_f16, {minus_one}, {one}, nan},
};

float twin_of(metric_kernel kernel, float const* x, float const* y, std::size_t n) {
    if (kernel == sqeuclidean_f16) return sqeuclidean_f32(x, y, n, n);
    if (kernel == inner_f16) return inner_f32(x, y, n, n);
    if (kernel == cosine_f16) return cosine_f32(x, y, n, n);
    if (kernel == kullbackleibler_f16) return kullbackleibler_f32(x, y, n, n);
    return jensenshannon_f32(x, y, n, n);
}

float reference_twin_of(metric_kernel kernel, float const* x, float const* y, std::size_t n) {
    if (kernel == sqeuclidean_f16) return reference::sqeuclidean_f32(x, y, n);
    if (kernel == inner_f16) return reference::inner_f32(x, y, n);
    if (kernel == cosine_f16) return reference::cosine_f32(x, y, n);
    if (kernel == kullbackleibler_f16) return reference::kullbackleibler_f32(x, y, n);
    return reference::jensenshannon_f32(x, y, n);
}

metric_kernel const kernels[] = {sqeuclidean_f16, inner_f16, cosine_f16, kullbackleibler_f16, jensenshannon_f16};

// The kernel, its binary32 kernel twin and the twin's reference form, all
// on the same elements: the three must agree to the bit.
testing::AssertionResult equals_its_twins(metric_kernel kernel, std::uint16_t const* a, std::uint16_t const* b,
                                          std::size_t n) {
    std::vector<float> x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = value_of(a[i]), y[i] = value_of(b[i]);
    float const result = kernel(a, b, n, n);
    testing::AssertionResult twin = same_bits(result, twin_of(kernel, x.data(), y.data(), n));
    if (!twin) return twin << " (binary32 kernel)";
    testing::AssertionResult reference = same_bits(result, reference_twin_of(kernel, x.data(), y.data(), n));
    if (!reference) return reference << " (binary32 reference)";
    return testing::AssertionSuccess();
}

TEST(half, worked_values) {
    for (f16_case const& c : worked_cases) {
        EXPECT_TRUE(same_bits(c.kernel(c.a.data(), c.b.data(), c.a.size(), c.b.size()), c.expected)) << c.what;
        EXPECT_TRUE(equals_its_twins(c.kernel, c.a.data(), c.b.data(), c.a.size())) << c.what;
    }
}

TEST(half, divergences_of_exponent_31_and_subnormal_words) {
    // Exact bits, since the logarithm is correctly rounded (checked step by
    // step with a logarithm rounded by MPFR), and the quoted decimal values
    // to as many digits as they are quoted, which shows the bits are the
    // divergence and not some other number.
    struct exponent_31_case {
        char const* what;
        std::uint16_t a, b;
        std::uint32_t bits;
        double quoted, relative;
    };
    exponent_31_case const cases[] = {
        {"exponent 31 against 1", 0x7E00, one, 0x4989f329, 1.130085e6, 1e-6},
        {"largest finite against zero", 0x7BFF, zero, 0x49d98eb3, 1.782230e6, 1e-6},
        {"negative subnormal above -ε", 0x8001, one, 0x35883248, 1.0147e-6, 1e-4}, // quoted to five digits
    };
    for (exponent_31_case const& c : cases) {
        float const result = kullbackleibler_f16(&c.a, &c.b, 1, 1);
        EXPECT_TRUE(same_bits(result, from_bits(c.bits))) << c.what;
        EXPECT_NEAR(result, c.quoted, c.quoted * c.relative) << c.what;
        EXPECT_TRUE(equals_its_twins(kullbackleibler_f16, &c.a, &c.b, 1)) << c.what;
    }
}

TEST(half, every_word_against_its_twins) {
    // Each word as a, paired with a word from a permutation of all words as
    // b, and the other way round; and each word with itself, where every
    // ratio is exactly 1 and the divergences exactly +0.
    for (std::uint32_t w = 0; w <= 0xFFFF; ++w) {
        std::uint16_t const a = static_cast<std::uint16_t>(w), b = static_cast<std::uint16_t>(w * 40503u + 12345u);
        for (metric_kernel k : kernels) {
            ASSERT_TRUE(equals_its_twins(k, &a, &b, 1)) << std::hex << "words 0x" << a << ", 0x" << b;
            ASSERT_TRUE(equals_its_twins(k, &b, &a, 1)) << std::hex << "words 0x" << b << ", 0x" << a;
        }
        EXPECT_TRUE(same_bits(kullbackleibler_f16(&a, &a, 1, 1), 0.0f)) << std::hex << "word 0x" << a;
        EXPECT_TRUE(same_bits(jensenshannon_f16(&a, &a, 1, 1), 0.0f)) << std::hex << "word 0x" << a;
        EXPECT_TRUE(std::isfinite(sqeuclidean_f16(&a, &b, 1, 1))) << std::hex << "words 0x" << a << ", 0x" << b;
    }
}

// Random words of several kinds: any word; non-negative words (the
// divergences are numbers then); words of [0, 1], like probabilities;
// zeros and subnormals, whose values lie near ε; exponent-31 words.
std::uint16_t random_word(std::mt19937& random, int kind) {
    std::uint16_t const w = static_cast<std::uint16_t>(random());
    switch (kind) {
    case 0: return w;
    case 1: return w & 0x7FFF;
    case 2: return static_cast<std::uint16_t>(w % (one + 1));
    case 3: return random() % 4 ? static_cast<std::uint16_t>(w & 0x03FF) : zero;
    default: return random() % 2 ? static_cast<std::uint16_t>(w | 0x7C00) : static_cast<std::uint16_t>(w & 0x7FFF);
    }
}

TEST(half, random_vectors_against_their_twins) {
    std::mt19937 random(16);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 70; ++n) lengths.push_back(n);
    for (std::size_t n = 71; n < 30000; n += 1 + n / 4) lengths.push_back(n);
    for (std::size_t n : lengths)
        for (int kind = 0; kind < 5; ++kind) {
            words a(n), b(n);
            for (auto& w : a) w = random_word(random, kind);
            for (auto& w : b) w = random() % 8 ? random_word(random, kind) : zero;
            for (metric_kernel k : kernels)
                EXPECT_TRUE(equals_its_twins(k, a.data(), b.data(), n)) << "n = " << n << ", kind " << kind;
        }
}

TEST(half, tails_are_not_read) {
    // The words after the n read, -65,536 against 1, would change every
    // spatial result and make every divergence NaN.
    std::mt19937 random(23);
    for (std::size_t n = 0; n <= 70; ++n) {
        words a(n + 16, 0xFC00), b(n + 16, one);
        for (std::size_t i = 0; i < n; ++i) a[i] = random_word(random, 2), b[i] = random_word(random, 2);
        for (metric_kernel k : kernels) EXPECT_TRUE(equals_its_twins(k, a.data(), b.data(), n)) << "n = " << n;
    }
}

TEST(half, empty_vectors_are_not_read) {
    for (metric_kernel k : kernels) (void)k(nullptr, nullptr, 0, 0);
}

TEST(half, count_of_b_is_not_read) {
    std::uint16_t const a[] = {one, two, three}, b[] = {four, five, six};
    for (metric_kernel k : kernels) EXPECT_TRUE(same_bits(k(a, b, 3, 0), k(a, b, 3, 3)));
}

} // namespace
} // namespace kelvara
