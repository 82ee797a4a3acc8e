// Kullback-Leibler and Jensen-Shannon divergences of binary64 and binary32
// vectors.
//
// The last bits of a divergence depend on the binary32 logarithm, which is
// the library's own log_f32. So results are compared bit for bit in three
// kinds of cases only: where every ratio is exactly 1 (the logarithm is +0),
// where the result is special (an infinity or NaN that the narrowing of a
// ratio or the overflow of a sum forces, whatever the logarithm's last bits),
// and against the reference forms, which call the same log_f32 and so must
// agree to the bit. Values computed elsewhere, in binary64 with the binary64
// logarithm, are compared with a tolerance that says why it is what it is.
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

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr double inf64 = std::numeric_limits<double>::infinity();
constexpr double nan64 = std::numeric_limits<double>::quiet_NaN();

struct f32_case {
    char const* what;
    metric_kernel kernel;
    std::vector<float> a, b;
    float expected;
};

struct f64_case {
    char const* what;
    metric_kernel kernel;
    std::vector<double> a, b;
    float expected;
};

float reference_of(metric_kernel kernel, float const* a, float const* b, std::size_t n) {
    if (kernel == kullbackleibler_f32) return reference::kullbackleibler_f32(a, b, n);
    return reference::jensenshannon_f32(a, b, n);
}

float reference_of(metric_kernel kernel, double const* a, double const* b, std::size_t n) {
    if (kernel == kullbackleibler_f64) return reference::kullbackleibler_f64(a, b, n);
    return reference::jensenshannon_f64(a, b, n);
}

TEST(divergence, epsilon_is_the_binary64_value_nearest_1e_7) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(divergence_epsilon), 0x3e7ad7f29abcaf48u);
    EXPECT_EQ(divergence_epsilon, 1e-7);
}

// -1e-7f + ε is about -1.17e-15; divided by 3e38 it narrows to -0, whose
// logarithm is -inf, not the NaN of a negative ratio; times -1e-7 it is +inf.
std::vector<f32_case> const f32_cases = {
    {"empty", kullbackleibler_f32, {}, {}, 0.0f},
    {"empty", jensenshannon_f32, {}, {}, 0.0f},
    {"both zero", kullbackleibler_f32, {0}, {0}, 0.0f},
    {"both zero", jensenshannon_f32, {0}, {0}, 0.0f},
    {"equal", kullbackleibler_f32, {0.25f, 0.5f, 0.25f}, {0.25f, 0.5f, 0.25f}, 0.0f},
    {"equal", jensenshannon_f32, {0.25f, 0.5f, 0.25f}, {0.25f, 0.5f, 0.25f}, 0.0f},
    {"equal, any finite values", kullbackleibler_f32, {1e-45f, 1e-7f, 7, 1e38f, -0.0f}, {1e-45f, 1e-7f, 7, 1e38f, -0.0f}, 0.0f},
    {"equal, any finite values", jensenshannon_f32, {1e-45f, 1e-7f, 7, 1e38f, -0.0f}, {1e-45f, 1e-7f, 7, 1e38f, -0.0f}, 0.0f},
    // 0 times a finite negative logarithm is -0, which leaves the sum at +0.
    {"zero against positive", kullbackleibler_f32, {0, 0.5f, 0}, {1, 0.5f, 1e30f}, 0.0f},
    // (1e32 + ε)/ε, about 1e39, narrows to +inf before the logarithm; a
    // binary64 logarithm would give about 9e33.
    {"ratio narrows to +inf", kullbackleibler_f32, {1e32f}, {0}, inf},
    // ε/3e38 narrows to +0: 0 times -inf.
    {"ratio narrows to zero", kullbackleibler_f32, {0}, {3e38f}, nan},
    // 2e38 + 2e38 overflows the binary32 mean: both ratios narrow to zero.
    {"mean overflows", jensenshannon_f32, {2e38f}, {2e38f}, -inf},
    // Each term of a is about 3e38·ln 2 = 2.08e38 (each term of b about -88);
    // their binary32 sum overflows before the halving, where halving each term
    // first would stay finite.
    {"sum overflows before the halving", jensenshannon_f32, {3e38f, 3e38f}, {1, 1}, inf},
    {"infinite elements", kullbackleibler_f32, {inf}, {inf}, nan},
    {"infinite elements", jensenshannon_f32, {inf}, {inf}, nan},
    {"infinite numerator", kullbackleibler_f32, {inf}, {1}, inf},
    {"infinite denominator", kullbackleibler_f32, {1}, {inf}, -inf},
    {"zero times -inf", kullbackleibler_f32, {0}, {inf}, nan},
    {"negative numerator", kullbackleibler_f32, {-1}, {1}, nan},
    {"negative denominator", kullbackleibler_f32, {1}, {-1}, nan},
    {"negative element", jensenshannon_f32, {-1}, {0.5f}, nan},
    {"both negative: ratio positive", kullbackleibler_f32, {-1}, {-1}, 0.0f},
    {"negative ratio narrows to -0", kullbackleibler_f32, {-1e-7f}, {3e38f}, inf},
    {"nan", kullbackleibler_f32, {0.5f, nan}, {0.5f, 0.5f}, nan},
    {"nan", jensenshannon_f32, {0.5f, 0.5f}, {0.5f, nan}, nan},
};

std::vector<f64_case> const f64_cases = {
    {"empty", kullbackleibler_f64, {}, {}, 0.0f},
    {"empty", jensenshannon_f64, {}, {}, 0.0f},
    {"both zero", kullbackleibler_f64, {0}, {0}, 0.0f},
    {"both zero", jensenshannon_f64, {0}, {0}, 0.0f},
    {"equal", kullbackleibler_f64, {0.25, 0.5, 0.25}, {0.25, 0.5, 0.25}, 0.0f},
    {"equal", jensenshannon_f64, {0.25, 0.5, 0.25}, {0.25, 0.5, 0.25}, 0.0f},
    {"equal, beyond binary32", kullbackleibler_f64, {1e300, 1e-300, 4.9e-324}, {1e300, 1e-300, 4.9e-324}, 0.0f},
    {"equal, beyond binary32", jensenshannon_f64, {1e300, 1e-300, 4.9e-324}, {1e300, 1e-300, 4.9e-324}, 0.0f},
    {"zero against positive", kullbackleibler_f64, {0, 0.5}, {1, 0.5}, 0.0f},
    {"ratio narrows to +inf", kullbackleibler_f64, {1e32}, {0}, inf},
    {"ratio narrows to zero", kullbackleibler_f64, {0}, {3e38}, nan},
    // The binary64 mean of 2e38 and 2e38 stays finite: every ratio is 1.
    {"binary64 mean", jensenshannon_f64, {2e38}, {2e38}, 0.0f},
    // The binary64 sum ends near 4.19e38, beyond binary32: it narrows to +inf
    // before the halving, which would have brought it back into range.
    {"narrowed before the halving", jensenshannon_f64, {6e38, 6e38, 6e38, 6e38}, {2e38, 2e38, 2e38, 2e38}, inf},
    // Only binary64 can meet a denominator of exactly zero: b = -ε.
    {"zero denominator", kullbackleibler_f64, {1}, {-divergence_epsilon}, inf},
    {"zero over zero", kullbackleibler_f64, {-divergence_epsilon}, {-divergence_epsilon}, nan},
    {"zero mean", jensenshannon_f64, {-divergence_epsilon}, {-divergence_epsilon}, nan},
    {"infinite elements", kullbackleibler_f64, {inf64}, {inf64}, nan},
    {"infinite denominator", kullbackleibler_f64, {1}, {inf64}, -inf},
    {"negative numerator", kullbackleibler_f64, {-1}, {1}, nan},
    {"negative element", jensenshannon_f64, {0.5}, {-1}, nan},
    {"nan", kullbackleibler_f64, {nan64}, {1}, nan},
    {"nan", jensenshannon_f64, {1}, {nan64}, nan},
};

TEST(divergence, exact_results_binary32) {
    for (f32_case const& c : f32_cases) {
        EXPECT_TRUE(same_bits(c.kernel(c.a.data(), c.b.data(), c.a.size(), c.b.size()), c.expected)) << c.what;
        EXPECT_TRUE(test::same_value(reference_of(c.kernel, c.a.data(), c.b.data(), c.a.size()), c.expected))
            << "reference: " << c.what;
    }
}

TEST(divergence, exact_results_binary64) {
    for (f64_case const& c : f64_cases) {
        EXPECT_TRUE(same_bits(c.kernel(c.a.data(), c.b.data(), c.a.size(), c.b.size()), c.expected)) << c.what;
        EXPECT_TRUE(test::same_value(reference_of(c.kernel, c.a.data(), c.b.data(), c.a.size()), c.expected))
            << "reference: " << c.what;
    }
}

// The divergences in binary64 throughout, with the binary64 logarithm of the
// unrounded ratio; also the sum of the terms' magnitudes, for the tolerance.
struct ideal {
    double value, magnitude;
};

ideal ideal_kullbackleibler(std::vector<double> const& a, std::vector<double> const& b) {
    ideal r{0, 0};
    for (std::size_t i = 0; i < a.size(); ++i) {
        double const t = a[i] * std::log((a[i] + divergence_epsilon) / (b[i] + divergence_epsilon));
        r.value += t, r.magnitude += std::fabs(t);
    }
    return r;
}

ideal ideal_jensenshannon(std::vector<double> const& a, std::vector<double> const& b) {
    ideal r{0, 0};
    for (std::size_t i = 0; i < a.size(); ++i) {
        double const m = (a[i] + b[i]) / 2 + divergence_epsilon;
        double const t = a[i] * std::log((a[i] + divergence_epsilon) / m) + b[i] * std::log((b[i] + divergence_epsilon) / m);
        r.value += t / 2, r.magnitude += std::fabs(t) / 2;
    }
    return r;
}

TEST(divergence, near_the_binary64_values) {
    // Each case twice. First exactly: the logarithm is correctly rounded, so
    // every step is defined and the bits are those of the steps (checked
    // step by step with a logarithm rounded by MPFR). Then against the
    // divergence taken in binary64 throughout, which shows the formula is
    // the right one. Tolerance there: the kernels narrow each ratio to
    // binary32 (a relative change of at most 2^-24, so at most 2^-24 in the
    // logarithm), round the logarithm to binary32 (half an ulp), and round
    // each product and sum once in the kernel's format. For these few
    // elements that is a few binary32 ulps of the largest term, below 1e-6
    // of the terms' summed magnitude; a wrong formula (no ε, the ratio upside
    // down, a logarithm to another base, a missing halving) is off by far more.
    struct approximate_case {
        char const* what;
        std::vector<double> a, b;
        std::uint32_t kl32, kl64, js32, js64; // the exact results' bit patterns
    };
    std::vector<approximate_case> const cases = {
        {"two outcomes", {0.25, 0.75}, {0.5, 0.5}, 0x3e05f398, 0x3e05f398, 0x3d0a8903, 0x3d0a8902},
        {"disjoint supports", {1, 0}, {0, 1}, 0x4180f1dc, 0x4180f1dc, 0x3f317216, 0x3f317216},
        {"a zero in b", {0.5, 0.5}, {1, 0}, 0x40ebb576, 0x40ebb576, 0x3e5cf095, 0x3e5cf095},
        {"five outcomes", {0.1, 0.2, 0.3, 0.15, 0.25}, {0.3, 0.1, 0.2, 0.25, 0.15}, 0x3e4e5373, 0x3e4e5373,
         0x3d56528e, 0x3d56528d},
        {"not normalised", {3, 7, 1e-6}, {0.5, 11, 2e-6}, 0x400d8743, 0x400d8744, 0x3f382a1e, 0x3f382a1c},
        {"elements near ε", {1e-7, 3e-7, 0}, {2e-7, 0, 5e-8}, 0x34c98297, 0x34c98296, 0x33b06167, 0x33b06168},
    };
    for (approximate_case const& c : cases) {
        std::vector<float> const a32(c.a.begin(), c.a.end()), b32(c.b.begin(), c.b.end());
        // The binary32 kernels see the binary32 elements; so does their ideal.
        std::vector<double> const a(a32.begin(), a32.end()), b(b32.begin(), b32.end());
        std::size_t const n = a.size();
        EXPECT_TRUE(same_bits(kullbackleibler_f32(a32.data(), b32.data(), n, n), from_bits(c.kl32))) << c.what;
        EXPECT_TRUE(same_bits(kullbackleibler_f64(a.data(), b.data(), n, n), from_bits(c.kl64))) << c.what;
        EXPECT_TRUE(same_bits(jensenshannon_f32(a32.data(), b32.data(), n, n), from_bits(c.js32))) << c.what;
        EXPECT_TRUE(same_bits(jensenshannon_f64(a.data(), b.data(), n, n), from_bits(c.js64))) << c.what;
        ideal const kl = ideal_kullbackleibler(a, b), js = ideal_jensenshannon(a, b);
        EXPECT_NEAR(kullbackleibler_f32(a32.data(), b32.data(), n, n), kl.value, 1e-6 * kl.magnitude) << c.what;
        EXPECT_NEAR(kullbackleibler_f64(a.data(), b.data(), n, n), kl.value, 1e-6 * kl.magnitude) << c.what;
        EXPECT_NEAR(jensenshannon_f32(a32.data(), b32.data(), n, n), js.value, 1e-6 * js.magnitude) << c.what;
        EXPECT_NEAR(jensenshannon_f64(a.data(), b.data(), n, n), js.value, 1e-6 * js.magnitude) << c.what;
    }
    // Disjoint supports: each Jensen-Shannon term is ln 2, up to ε.
    float const a[] = {1, 0}, b[] = {0, 1};
    EXPECT_NEAR(jensenshannon_f32(a, b, 2, 2), std::log(2.0), 1e-6);
}

// Random elements of several kinds: probabilities, values near ε (where ε
// rounded to binary32 would change the ratios), zeros, and values from the
// subnormals to 2^101, where every ratio still narrows to a finite binary32
// value (so the results are numbers that show every last bit, not NaN); some
// positions equal in both vectors.
template <class element> void fill_random(std::mt19937& random, std::vector<element>& a, std::vector<element>& b, int kind) {
    std::uniform_real_distribution<double> unit(0, 1);
    std::uniform_int_distribution<int> exponent(-149, 100);
    auto draw = [&]() -> element {
        switch (kind) {
        case 0: return static_cast<element>(unit(random));
        case 1: return static_cast<element>(unit(random) * 4e-7);
        case 2: return random() % 3 ? element{0} : static_cast<element>(unit(random));
        default: return static_cast<element>(std::ldexp(1 + unit(random), exponent(random)));
        }
    };
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = draw();
        b[i] = random() % 8 == 0 ? a[i] : draw();
    }
}

std::vector<std::size_t> many_lengths() {
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 70; ++n) lengths.push_back(n);
    for (std::size_t n = 71; n < 20000; n += 1 + n / 4) lengths.push_back(n);
    return lengths;
}

TEST(divergence, random_vectors_match_the_reference) {
    // The same log_f32 on both sides, so the bits must agree: this holds the
    // order of every step, the formats of the sums and where ε is added.
    std::mt19937 random(11);
    for (std::size_t n : many_lengths())
        for (int kind = 0; kind < 4; ++kind) {
            std::vector<float> a(n), b(n);
            fill_random(random, a, b, kind);
            for (metric_kernel k : {kullbackleibler_f32, jensenshannon_f32}) {
                EXPECT_TRUE(same_bits(k(a.data(), b.data(), n, n), reference_of(k, a.data(), b.data(), n)))
                    << "n = " << n << ", kind " << kind;
                EXPECT_TRUE(same_bits(k(b.data(), a.data(), n, n), reference_of(k, b.data(), a.data(), n)))
                    << "swapped, n = " << n << ", kind " << kind;
            }
            std::vector<double> a64(n), b64(n);
            fill_random(random, a64, b64, kind);
            for (metric_kernel k : {kullbackleibler_f64, jensenshannon_f64})
                EXPECT_TRUE(same_bits(k(a64.data(), b64.data(), n, n), reference_of(k, a64.data(), b64.data(), n)))
                    << "n = " << n << ", kind " << kind;
        }
}

TEST(divergence, equal_vectors_give_exactly_zero) {
    // Every ratio is exactly 1, its logarithm +0, every term a zero.
    std::mt19937 random(13);
    for (std::size_t n : many_lengths())
        for (int kind = 0; kind < 4; ++kind) {
            std::vector<float> a(n), unused(n);
            fill_random(random, a, unused, kind);
            std::vector<double> const a64(a.begin(), a.end());
            for (metric_kernel k : {kullbackleibler_f32, jensenshannon_f32})
                EXPECT_TRUE(same_bits(k(a.data(), a.data(), n, n), 0.0f)) << "n = " << n << ", kind " << kind;
            for (metric_kernel k : {kullbackleibler_f64, jensenshannon_f64})
                EXPECT_TRUE(same_bits(k(a64.data(), a64.data(), n, n), 0.0f)) << "n = " << n << ", kind " << kind;
        }
}

TEST(divergence, tails_are_not_read) {
    // The elements after the n read would make every result NaN.
    std::mt19937 random(17);
    for (std::size_t n = 0; n <= 70; ++n) {
        std::vector<float> a(n + 16, nan), b(n + 16, -1);
        std::vector<float> a_n(n), b_n(n);
        fill_random(random, a_n, b_n, 0);
        std::copy(a_n.begin(), a_n.end(), a.begin());
        std::copy(b_n.begin(), b_n.end(), b.begin());
        for (metric_kernel k : {kullbackleibler_f32, jensenshannon_f32}) {
            float const r = k(a.data(), b.data(), n, n);
            EXPECT_TRUE(same_bits(r, reference_of(k, a_n.data(), b_n.data(), n))) << n;
            EXPECT_FALSE(std::isnan(r)) << n;
        }
    }
}

TEST(divergence, empty_vectors_are_not_read) {
    for (metric_kernel k : {kullbackleibler_f32, jensenshannon_f32, kullbackleibler_f64, jensenshannon_f64})
        EXPECT_TRUE(same_bits(k(nullptr, nullptr, 0, 0), 0.0f));
}

TEST(divergence, count_of_b_is_not_read) {
    float const a[] = {0.2f, 0.3f, 0.5f}, b[] = {0.5f, 0.25f, 0.25f};
    for (metric_kernel k : {kullbackleibler_f32, jensenshannon_f32}) EXPECT_TRUE(same_bits(k(a, b, 3, 0), k(a, b, 3, 3)));
}

} // namespace
} // namespace kelvara
