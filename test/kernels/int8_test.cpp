// Signed 8-bit kernels: sign extension, the exact 32-bit sums and their
// wrap-around, and the binary32 finish of the cosine, checked bit for bit
// against worked values and against the straightforward forms in reference.h.
#include "kernels/kelvara.h"
#include "test/kernels/bits.h"
#include "test/kernels/reference.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace kelvara {
namespace {

using test::from_bits;
using test::same_bits;

using bytes = std::vector<std::int8_t>;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

struct i8_case {
    char const* what;
    metric_kernel kernel;
    bytes a, b;
    float expected;
};

bytes repeat(std::size_t n, std::int8_t value) { return bytes(n, value); }

// Every reference form of a kernel, so a table can name the kernel once.
float reference_of(metric_kernel kernel, bytes const& a, bytes const& b) {
    if (kernel == sqeuclidean_i8) return reference::sqeuclidean_i8(a.data(), b.data(), a.size());
    return reference::cosine_i8(a.data(), b.data(), a.size()); // cosine_i8 and inner_i8
}

metric_kernel const kernels[] = {sqeuclidean_i8, cosine_i8, inner_i8};

std::vector<i8_case> const worked_cases = {
    {"empty", sqeuclidean_i8, {}, {}, 0.0f},
    {"empty", cosine_i8, {}, {}, 1.0f},
    {"empty", inner_i8, {}, {}, 1.0f},
    // Read as unsigned, 0x80 would be 128 and the difference 1.
    {"sign extension of -128", sqeuclidean_i8, {127}, {-128}, 65025.0f},
    {"sign extension, swapped", sqeuclidean_i8, {-128}, {127}, 65025.0f},
    {"difference of two negatives", sqeuclidean_i8, {-128, -1}, {-1, -128}, 32258.0f},
    {"equal vectors", sqeuclidean_i8, {-128, 0, 127}, {-128, 0, 127}, 0.0f},
    // -128·-128 = 16384 = 128²: 1 - ((1/128)·16384)·(1/128) is exactly 0.
    {"both -128", cosine_i8, {-128}, {-128}, 0.0f},
    {"zero vector", cosine_i8, {0, 0}, {5, -7}, 1.0f},
    {"zero vector", inner_i8, {3, 4}, {0, 0}, 1.0f},
    {"both zero", cosine_i8, {0, 0, 0}, {0, 0, 0}, 1.0f},
    {"orthogonal", cosine_i8, {1, 0}, {0, 1}, 1.0f},
    {"orthogonal", inner_i8, {1, 0}, {0, 1}, 1.0f},
    {"dot product cancels to zero", cosine_i8, {1, 1}, {1, -1}, 1.0f},
    {"opposite", cosine_i8, {1, 0}, {-1, 0}, 2.0f},
    {"opposite", inner_i8, {1, 0}, {-1, 0}, 2.0f},
    {"opposite extremes", cosine_i8, {-128}, {127}, 2.0f},
    // The cosine distance of parallel vectors, not 1 - 6.
    {"inner is the cosine distance", inner_i8, {2, 0}, {3, 0}, 0.0f},
    {"not clamped above zero", cosine_i8, {1, 1, 1}, {1, 1, 1}, 0x1p-24f},
    {"not clamped below zero", cosine_i8, {3, 3}, {3, 3}, -0x1p-23f},
    {"not clamped below zero", inner_i8, {3, 3}, {3, 3}, -0x1p-23f},
    {"first reciprocal first", cosine_i8, {1, 1}, {1, 2}, from_bits(0x3D523180)},
    {"arguments swapped", cosine_i8, {1, 2}, {1, 1}, from_bits(0x3D523190)},
    {"first reciprocal first", inner_i8, {1, 1}, {1, 2}, from_bits(0x3D523180)},
    {"arguments swapped", inner_i8, {1, 2}, {1, 1}, from_bits(0x3D523190)},
    {"three elements", cosine_i8, {1, 2, 3}, {4, 5, 6}, 0.025368154f},

    // The largest sum that cannot wrap, 33,025 · 65,025 = 2,147,450,625,
    // converted to binary32 with ties to even.
    {"largest unwrapped sum", sqeuclidean_i8, repeat(33025, 127), repeat(33025, -128), 2147450624.0f},
    {"largest unwrapped sum, swapped", sqeuclidean_i8, repeat(33025, -128), repeat(33025, 127), 2147450624.0f},
    // One more pair and the sum wraps to -2,147,451,646, converted as negative.
    {"sum wraps negative", sqeuclidean_i8, repeat(33026, 127), repeat(33026, -128), -2147451648.0f},
    {"sum wraps negative, swapped", sqeuclidean_i8, repeat(33026, -128), repeat(33026, 127), -2147451648.0f},
    // 66,052 · 65,025 - 2^32 = 64,004: a sum that wrapped right round, which
    // neither a saturating nor a 64-bit sum gives.
    {"sum wraps right round", sqeuclidean_i8, repeat(66052, 127), repeat(66052, -128), 64004.0f},
    // 131,071 · 16,384 = 2^31 - 2^14 fits in every sum and converts exactly;
    // the roundings of the finish leave 2^-23.
    {"largest unwrapped norms", cosine_i8, repeat(131071, -128), repeat(131071, -128), 0x1p-23f},
    {"largest unwrapped norms", inner_i8, repeat(131071, -128), repeat(131071, -128), 0x1p-23f},
    // 131,072 · 16,384 = 2^31 wraps to -2^31: the square root of a negative
    // squared norm is NaN.
    {"squared norms wrap negative", cosine_i8, repeat(131072, -128), repeat(131072, -128), nan},
    {"squared norms wrap negative", inner_i8, repeat(131072, -128), repeat(131072, -128), nan},
    // The most negative dot product, 131,072 · -16,256, is still in range, but
    // aa wraps: NaN as well.
    {"only the first norm wraps", cosine_i8, repeat(131072, -128), repeat(131072, 127), nan},
    // 262,144 · 16,384 = 2^32: every sum wraps to exactly 0, and the zero test
    // sees the wrapped dot product.
    {"dot product wraps to zero", cosine_i8, repeat(262144, -128), repeat(262144, -128), 1.0f},
    {"dot product wraps to zero", inner_i8, repeat(262144, -128), repeat(262144, -128), 1.0f},
};

TEST(int8, worked_values) {
    for (i8_case const& c : worked_cases) {
        EXPECT_TRUE(same_bits(c.kernel(c.a.data(), c.b.data(), c.a.size(), c.b.size()), c.expected))
            << c.what << " (n = " << c.a.size() << ")";
        // The reference is held to the same values, so the differential tests
        // below compare against forms that are right where it matters.
        EXPECT_TRUE(test::same_value(reference_of(c.kernel, c.a, c.b), c.expected))
            << "reference: " << c.what << " (n = " << c.a.size() << ")";
    }
}

TEST(int8, lengths_around_the_wrap_thresholds) {
    // Every length around where each sum first wraps, with all elements at the
    // extremes that make it wrap, in both argument orders.
    struct extreme_pair {
        std::int8_t x, y;
        std::size_t threshold;
    };
    extreme_pair const pairs[] = {
        {127, -128, 33026},   // (a - b)² = 65,025 per element
        {-128, -128, 131072}, // a·a = b·b = a·b = 16,384
        {-128, 127, 131072},  // a·a = 16,384, a·b = -16,256, b·b = 16,129: aa wraps first
        {-128, 127, 132105},  // then a·b: 132,105 · -16,256 < -2^31 wraps positive
        {127, 127, 133145},   // 16,129 per element: 133,145 · 16,129 > 2^31 - 1
    };
    for (extreme_pair const& p : pairs)
        for (std::size_t n = p.threshold - 6; n <= p.threshold + 6; ++n) {
            bytes const a = repeat(n, p.x), b = repeat(n, p.y);
            for (metric_kernel k : kernels) {
                EXPECT_TRUE(same_bits(k(a.data(), b.data(), n, n), reference_of(k, a, b)))
                    << "n = " << n << ", elements " << int{p.x} << " and " << int{p.y};
                EXPECT_TRUE(same_bits(k(b.data(), a.data(), n, n), reference_of(k, b, a)))
                    << "swapped, n = " << n << ", elements " << int{p.x} << " and " << int{p.y};
            }
        }
    // The closed form of the squared Euclidean sum, reduced modulo 2^32.
    for (std::size_t n = 33020; n <= 33032; ++n) {
        bytes const a = repeat(n, 127), b = repeat(n, -128);
        auto const wrapped = static_cast<std::int32_t>(static_cast<std::uint32_t>(n * 65025u));
        EXPECT_TRUE(same_bits(sqeuclidean_i8(a.data(), b.data(), n, n), static_cast<float>(wrapped))) << n;
    }
}

TEST(int8, every_pair_of_byte_values) {
    for (int x = -128; x <= 127; ++x)
        for (int y = -128; y <= 127; ++y) {
            bytes const a{static_cast<std::int8_t>(x)}, b{static_cast<std::int8_t>(y)};
            float const d = static_cast<float>((x - y) * (x - y));
            EXPECT_TRUE(same_bits(sqeuclidean_i8(a.data(), b.data(), 1, 1), d)) << x << ", " << y;
            for (metric_kernel k : {cosine_i8, inner_i8})
                EXPECT_TRUE(same_bits(k(a.data(), b.data(), 1, 1), reference::cosine_i8(a.data(), b.data(), 1)))
                    << x << ", " << y;
        }
    // All 256 values at once, against every rotation of themselves: each
    // value meets every other in some position, inside longer sums.
    bytes a(256);
    for (int i = 0; i < 256; ++i) a[i] = static_cast<std::int8_t>(i - 128);
    for (std::size_t shift = 0; shift < 256; ++shift) {
        bytes b(256);
        for (std::size_t i = 0; i < 256; ++i) b[i] = a[(i + shift) % 256];
        for (metric_kernel k : kernels)
            EXPECT_TRUE(same_bits(k(a.data(), b.data(), 256, 256), reference_of(k, a, b))) << "rotation " << shift;
    }
}

TEST(int8, inner_equals_cosine) {
    std::mt19937 random(8);
    std::uniform_int_distribution<int> byte(-128, 127);
    for (std::size_t n = 0; n <= 1000; n += 1 + n / 8) {
        bytes a(n), b(n);
        for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<std::int8_t>(byte(random));
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::int8_t>(byte(random));
        EXPECT_TRUE(same_bits(inner_i8(a.data(), b.data(), n, n), cosine_i8(a.data(), b.data(), n, n))) << n;
        EXPECT_TRUE(same_bits(inner_i8(b.data(), a.data(), n, n), cosine_i8(b.data(), a.data(), n, n))) << n;
    }
}

// Random bytes, half the time at the extremes -128, -127, 127, 0, where sign
// extension and the largest terms show.
std::int8_t random_byte(std::mt19937& random) {
    static constexpr std::int8_t extremes[] = {-128, -127, 127, 0, -1, 1};
    if (random() % 2) return extremes[random() % std::size(extremes)];
    return static_cast<std::int8_t>(random());
}

TEST(int8, tails_of_every_length_at_every_offset) {
    // Every length up to 300 (beyond any vector width plus any tail), starting
    // at offsets 0 to 7 from an aligned start. The bytes after the n read are
    // extremes that would change every sum, so a read past n shows.
    std::mt19937 random(3);
    for (std::size_t n = 0; n <= 300; ++n)
        for (std::size_t offset = 0; offset < 8; ++offset) {
            alignas(64) std::int8_t a_store[300 + 8 + 64], b_store[300 + 8 + 64];
            for (std::size_t i = 0; i < sizeof a_store; ++i) a_store[i] = 127, b_store[i] = -128;
            for (std::size_t i = 0; i < n; ++i) a_store[offset + i] = random_byte(random);
            for (std::size_t i = 0; i < n; ++i) b_store[offset + i] = random_byte(random);
            bytes const a(a_store + offset, a_store + offset + n), b(b_store + offset, b_store + offset + n);
            for (metric_kernel k : kernels)
                EXPECT_TRUE(same_bits(k(a_store + offset, b_store + offset, n, n), reference_of(k, a, b)))
                    << "n = " << n << ", offset " << offset;
        }
}

TEST(int8, random_vectors_of_many_lengths) {
    // Vectors allocated to their exact length, so a sanitizer build reports
    // any read past the end.
    std::mt19937 random(5);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 1; n < 70000; n += 1 + n / 3) lengths.push_back(n);
    for (std::size_t n : {1023u, 1024u, 1025u, 4095u, 4096u, 4097u, 65535u, 65536u, 65537u}) lengths.push_back(n);
    for (std::size_t n : lengths)
        for (int round = 0; round < 3; ++round) {
            bytes a(n), b(n);
            for (auto& x : a) x = random_byte(random);
            for (auto& y : b) y = random_byte(random);
            for (metric_kernel k : kernels)
                EXPECT_TRUE(same_bits(k(a.data(), b.data(), n, n), reference_of(k, a, b))) << "n = " << n;
        }
}

TEST(int8, empty_vectors_are_not_read) {
    for (metric_kernel k : kernels) (void)k(nullptr, nullptr, 0, 0);
}

TEST(int8, count_of_b_is_not_read) {
    std::int8_t const a[] = {1, -2, 3}, b[] = {-4, 5, 127};
    for (metric_kernel k : kernels) EXPECT_TRUE(same_bits(k(a, b, 3, 0), k(a, b, 3, 3)));
}

} // namespace
} // namespace kelvara
