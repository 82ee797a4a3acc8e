// Bit-packed kernels: the popcount table, the 32-bit bit counts, their
// conversion to binary32 and the two separately rounded steps of Jaccard,
// checked bit for bit against worked values and the reference forms.
#include "kernels/kelvara.h"
#include "test/kernels/bits.h"
#include "test/kernels/reference.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

namespace kelvara {
namespace {

using test::from_bits;
using test::same_bits;

using bytes = std::vector<std::uint8_t>;

struct b8_case {
    char const* what;
    metric_kernel kernel;
    bytes a, b;
    float expected;
};

float reference_of(metric_kernel kernel, std::uint8_t const* a, std::uint8_t const* b, std::size_t n) {
    if (kernel == hamming_b8) return reference::hamming_b8(a, b, n);
    return reference::jaccard_b8(a, b, n);
}

float reference_of(metric_kernel kernel, bytes const& a, bytes const& b) {
    return reference_of(kernel, a.data(), b.data(), a.size());
}

metric_kernel const kernels[] = {hamming_b8, jaccard_b8};

// n bytes of fill with last as the final byte.
bytes ending_in(std::size_t n, std::uint8_t fill, std::uint8_t last) {
    bytes v(n, fill);
    v.back() = last;
    return v;
}

// 2,097,152 bytes of 0xFF and one of 0x01: 16,777,217 set bits, one more
// than binary32 holds exactly.
std::size_t const big = 2097153;

std::vector<b8_case> const worked_cases = {
    {"empty", hamming_b8, {}, {}, 0.0f},
    {"empty", jaccard_b8, {}, {}, 0.0f},
    {"four differing bits", hamming_b8, {0xFF, 0x00}, {0x0F, 0x00}, 4.0f},
    {"complements", hamming_b8, {0xF0}, {0x0F}, 8.0f},
    {"no bit in common", jaccard_b8, {0xF0}, {0x0F}, 1.0f},
    {"all zero", hamming_b8, {0, 0, 0}, {0, 0, 0}, 0.0f},
    // +0, not NaN from 0/0 and not 1.
    {"all zero", jaccard_b8, {0, 0, 0}, {0, 0, 0}, 0.0f},
    {"one zero byte", jaccard_b8, {0}, {0}, 0.0f},
    {"equal", hamming_b8, {0x0C, 0xA0, 0xFF}, {0x0C, 0xA0, 0xFF}, 0.0f},
    {"equal", jaccard_b8, {0x0C, 0xA0, 0xFF}, {0x0C, 0xA0, 0xFF}, 0.0f},
    {"all bits", hamming_b8, {0xFF, 0xFF}, {0x00, 0x00}, 16.0f},
    {"all bits against none", jaccard_b8, {0xFF, 0xFF}, {0x00, 0x00}, 1.0f},
    {"high bit counts", hamming_b8, {0x80}, {0x00}, 1.0f},
    // I = 1, U = 3: 1 - 0.3333333432674408 lies halfway between two binary32
    // values and ties to the even one; rounding 1 - 1/3 once would give the
    // value nearest 2/3, 0x3F2AAAAB.
    {"the 1/3 tie", jaccard_b8, {0x0C}, {0x0A}, from_bits(0x3F2AAAAA)},
    {"the 1/3 tie, swapped", jaccard_b8, {0x0A}, {0x0C}, from_bits(0x3F2AAAAA)},
    {"the 1/3 tie, bits spread over bytes", jaccard_b8, {0x01, 0x00, 0x80}, {0x01, 0x40, 0x00}, from_bits(0x3F2AAAAA)},
    // 16,777,217 converts to 16,777,216 (ties to even).
    {"count beyond 2^24", hamming_b8, ending_in(big, 0xFF, 0x01), bytes(big, 0), 16777216.0f},
    {"count beyond 2^24, swapped", hamming_b8, bytes(big, 0), ending_in(big, 0xFF, 0x01), 16777216.0f},
    {"count beyond 2^24, equal", jaccard_b8, ending_in(big, 0xFF, 0x01), ending_in(big, 0xFF, 0x01), 0.0f},
    // I = 16,777,215 converts exactly, U = 16,777,217 to 16,777,216: the
    // quotient is 1 - 2^-24 and the result 2^-24, where the exact counts
    // would give about 1.19e-7.
    {"each count converted before the division", jaccard_b8, ending_in(big, 0xFF, 0x01),
     [] {
         bytes b(big, 0xFF);
         b[big - 2] = 0x7F;
         b[big - 1] = 0x00;
         return b;
     }(),
     0x1p-24f},
};

TEST(binary, worked_values) {
    for (b8_case const& c : worked_cases) {
        EXPECT_TRUE(same_bits(c.kernel(c.a.data(), c.b.data(), c.a.size(), c.b.size()), c.expected))
            << c.what << " (n = " << c.a.size() << ")";
        EXPECT_TRUE(test::same_value(reference_of(c.kernel, c.a, c.b), c.expected))
            << "reference: " << c.what << " (n = " << c.a.size() << ")";
    }
}

TEST(binary, popcount_table_counts_the_bits_of_every_byte) {
    for (unsigned i = 0; i < 256; ++i) EXPECT_EQ(popcount_table[i], std::popcount(i)) << i;
}

TEST(binary, every_pair_of_byte_values) {
    // All eight bits of every byte count, whatever their position.
    for (unsigned x = 0; x < 256; ++x)
        for (unsigned y = 0; y < 256; ++y) {
            std::uint8_t const a[] = {static_cast<std::uint8_t>(x)}, b[] = {static_cast<std::uint8_t>(y)};
            EXPECT_TRUE(same_bits(hamming_b8(a, b, 1, 1), static_cast<float>(std::popcount(x ^ y)))) << x << ", " << y;
            EXPECT_TRUE(same_bits(jaccard_b8(a, b, 1, 1), reference::jaccard_b8(a, b, 1))) << x << ", " << y;
        }
    // All 256 values at once against every rotation of themselves.
    bytes a(256);
    for (unsigned i = 0; i < 256; ++i) a[i] = static_cast<std::uint8_t>(i);
    for (std::size_t shift = 0; shift < 256; ++shift) {
        bytes b(256);
        for (std::size_t i = 0; i < 256; ++i) b[i] = a[(i + shift) % 256];
        for (metric_kernel k : kernels)
            EXPECT_TRUE(same_bits(k(a.data(), b.data(), 256, 256), reference_of(k, a, b))) << "rotation " << shift;
    }
}

TEST(binary, jaccard_of_every_count_pair_up_to_600_bits) {
    // a holds the first u bits, b the first i of them: intersection i, union
    // u. Every quotient i/u with u up to 600 goes through both roundings, the
    // ties of the subtraction among them.
    for (unsigned u = 1; u <= 600; ++u) {
        bytes a(75, 0), b(75, 0);
        for (unsigned bit = 0; bit < u; ++bit) a[bit / 8] |= static_cast<std::uint8_t>(1u << bit % 8);
        for (unsigned i = 0; i <= u; ++i) {
            EXPECT_TRUE(same_bits(jaccard_b8(a.data(), b.data(), 75, 75), reference::jaccard_b8(a.data(), b.data(), 75)))
                << i << " / " << u;
            float const result = jaccard_b8(a.data(), b.data(), 75, 75);
            EXPECT_TRUE(result >= 0.0f && result <= 1.0f) << i << " / " << u;
            if (i < u) b[i / 8] |= static_cast<std::uint8_t>(1u << i % 8);
        }
        EXPECT_TRUE(same_bits(jaccard_b8(a.data(), b.data(), 75, 75), 0.0f)) << u; // b = a now
    }
}

std::uint8_t random_byte(std::mt19937& random) {
    static constexpr std::uint8_t extremes[] = {0x00, 0xFF, 0x80, 0x01, 0x7F, 0xFE};
    if (random() % 2) return extremes[random() % std::size(extremes)];
    return static_cast<std::uint8_t>(random());
}

TEST(binary, tails_of_every_length_at_every_offset) {
    // Every length up to 300 at offsets 0 to 7; the bytes after the n read
    // differ in every bit, so a read past n shows in both kernels.
    std::mt19937 random(3);
    for (std::size_t n = 0; n <= 300; ++n)
        for (std::size_t offset = 0; offset < 8; ++offset) {
            alignas(64) std::uint8_t a_store[300 + 8 + 64], b_store[300 + 8 + 64];
            for (std::size_t i = 0; i < sizeof a_store; ++i) a_store[i] = 0xFF, b_store[i] = 0x00;
            for (std::size_t i = 0; i < n; ++i) a_store[offset + i] = random_byte(random);
            for (std::size_t i = 0; i < n; ++i) b_store[offset + i] = random_byte(random);
            for (metric_kernel k : kernels)
                EXPECT_TRUE(same_bits(k(a_store + offset, b_store + offset, n, n),
                                      reference_of(k, a_store + offset, b_store + offset, n)))
                    << "n = " << n << ", offset " << offset;
        }
}

TEST(binary, random_vectors_of_many_lengths) {
    // Allocated to their exact length, so a sanitizer build reports any read
    // past the end; sparse vectors too, so that Jaccard meets small unions.
    std::mt19937 random(5);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 1; n < 70000; n += 1 + n / 3) lengths.push_back(n);
    for (std::size_t n : {1023u, 1024u, 1025u, 4095u, 4096u, 4097u, 65535u, 65536u, 65537u}) lengths.push_back(n);
    for (std::size_t n : lengths)
        for (int round = 0; round < 4; ++round) {
            bytes a(n), b(n);
            for (auto& x : a) x = random_byte(random);
            for (auto& y : b) y = random_byte(random);
            if (round == 3)
                for (std::size_t i = 0; i < n; ++i)
                    if (random() % 16) a[i] = b[i] = 0;
            for (metric_kernel k : kernels)
                EXPECT_TRUE(same_bits(k(a.data(), b.data(), n, n), reference_of(k, a, b))) << "n = " << n;
        }
}

TEST(binary, empty_vectors_are_not_read) {
    for (metric_kernel k : kernels) EXPECT_TRUE(same_bits(k(nullptr, nullptr, 0, 0), 0.0f));
}

TEST(binary, count_of_b_is_not_read) {
    std::uint8_t const a[] = {0x0C, 0xF0, 0x01}, b[] = {0x0A, 0x0F, 0x01};
    for (metric_kernel k : kernels) EXPECT_TRUE(same_bits(k(a, b, 3, 0), k(a, b, 3, 3)));
}

} // namespace
} // namespace kelvara
