/*
 * Pins the exact results of six distance kernels, squared Euclidean, inner product and cosine over
 * binary32 and binary64 elements, each returning a float. Two tables pair inputs with an expected
 * value, and one loop per table runs them. The rows fix the order of additions, where rounding
 * happens and what overflow, zero vectors and NaN give, so a kernel that reorders or fuses its
 * arithmetic fails here. Further tests cover null pointers, the second count and element width.
 */
#include "kernels/kelvara.h"
#include "test/kernels/bits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace kelvara {
namespace {

using test::from_bits;
using test::same_bits;

constexpr float inf = std::numeric_limits<float>::infinity();
// Inside this namespace the name hides the C library's nan function. In the binary64 table it
// widens to a double NaN.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// The kernel type is the same for both element widths, so the compiler does not catch a binary64
// kernel placed in this table; it would read past the end of the float vectors.
struct f32_case {
    char const* what;
    metric_kernel kernel;
    std::vector<float> a, b;
    float expected;
};

// The inputs are double but the expected value stays float, because the result is narrowed on
// return.
struct f64_case {
    char const* what;
    metric_kernel kernel;
    std::vector<double> a, b;
    float expected;
};

// 1 + 2^-12: its square is 1 + 2^-11 + 2^-24, a tie that rounds to 1 + 2^-11;
// a fused multiply-add would keep the 2^-24.
constexpr float near_one = 1.0f + 0x1p-12f;

// Order matters because 4096² is 2^24, where binary32 steps by 2: adding 1 is a tie that rounds
// back to 2^24, twice, while 1 + 1 first gives 2^24 + 2. Cosine is likewise not symmetric in its
// last bits: swapping {1, 1} and {1, 2} moves the result by 2^-24.
std::vector<f32_case> const f32_cases = {
    {"empty", sqeuclidean_f32, {}, {}, 0.0f},
    {"empty", inner_f32, {}, {}, 1.0f},
    {"empty", cosine_f32, {}, {}, 1.0f},
    {"sequential sum drops the ones", sqeuclidean_f32, {4096, 1, 1}, {0, 0, 0}, 16777216.0f},
    {"reordered sum keeps them", sqeuclidean_f32, {1, 1, 4096}, {0, 0, 0}, 16777218.0f},
    {"difference before square", sqeuclidean_f32, {1e20f}, {1e20f}, 0.0f},
    {"overflow", sqeuclidean_f32, {3e38f}, {-3e38f}, inf},
    {"dot product", inner_f32, {1, 2, 3}, {4, 5, 6}, -31.0f},
    {"binary32 difference", inner_f32, {4096, 1, 1}, {4096, 1, 1}, -16777215.0f},
    {"product rounded before the add", inner_f32, {-1, near_one}, {1, near_one}, 1.0f - 0x1p-11f},
    {"not clamped", inner_f32, {2}, {3}, -5.0f},
    {"orthogonal", cosine_f32, {1, 0}, {0, 1}, 1.0f},
    {"zero vector", cosine_f32, {0, 0}, {3, 4}, 1.0f},
    {"negative zero dot product", cosine_f32, {-0.0f}, {1}, 1.0f},
    {"opposite", cosine_f32, {1, 0}, {-1, 0}, 2.0f},
    {"not clamped below zero", cosine_f32, {3, 3}, {3, 3}, -0x1p-23f},
    {"not clamped above zero", cosine_f32, {1, 1, 1}, {1, 1, 1}, 0x1p-24f},
    {"first reciprocal first", cosine_f32, {1, 1}, {1, 2}, from_bits(0x3D523180)},
    {"arguments swapped", cosine_f32, {1, 2}, {1, 1}, from_bits(0x3D523190)},
    {"three elements", cosine_f32, {1, 2, 3}, {4, 5, 6}, 0.025368154f},
    {"squared norm overflows", cosine_f32, {1e20f}, {1e20f}, nan}, // inf * 0
    {"nan in a", sqeuclidean_f32, {1, nan}, {1, 2}, nan},
    {"nan in b", inner_f32, {1, 2}, {nan, 2}, nan},
    {"nan in the norm only", cosine_f32, {1, nan}, {1, 0}, nan},
    {"infinity", sqeuclidean_f32, {inf}, {0}, inf},
    {"infinities cancel to nan", inner_f32, {inf, -inf}, {1, 1}, nan},
};

// Accumulation is in binary64, with narrowing afterwards. For inner_f64 the sum is 16777218, and 1
// minus it is -16777217, a binary32 tie that goes to -16777216; narrowing the sum first would give
// -16777217 before that same rounding. In cosine, a squared norm of 1e50 narrows to infinity,
// whose reciprocal root is 0, leaving 1 - 0; 1e-50 narrows to 0, whose reciprocal is infinite,
// leaving -inf.
std::vector<f64_case> const f64_cases = {
    {"empty", sqeuclidean_f64, {}, {}, 0.0f},
    {"empty", inner_f64, {}, {}, 1.0f},
    {"empty", cosine_f64, {}, {}, 1.0f},
    {"binary64 sum keeps the ones", sqeuclidean_f64, {4096, 1, 1}, {0, 0, 0}, 16777218.0f},
    {"either order", sqeuclidean_f64, {1, 1, 4096}, {0, 0, 0}, 16777218.0f},
    {"narrowed beyond binary32", sqeuclidean_f64, {1e20}, {0}, inf},
    {"narrowed once, ties to even", inner_f64, {4096, 1, 1}, {4096, 1, 1}, -16777216.0f},
    {"dot product", inner_f64, {1, 2, 3}, {4, 5, 6}, -31.0f},
    // (2^30 + 2^3)² = 2^60 + 2^34 + 2^6: binary64 rounds the 2^6 away, so the
    // first product cancels the second exactly; a fused multiply-add would
    // keep 64 and return 1 - 64.
    {"product rounded before the add", inner_f64, {-0x1.0000004p60, 0x1.0000002p30}, {1, 0x1.0000002p30}, 1.0f},
    {"orthogonal", cosine_f64, {1, 0}, {0, 1}, 1.0f},
    {"opposite", cosine_f64, {1, 0}, {-1, 0}, 2.0f},
    {"mixed-precision finish", cosine_f64, {1, 1, 1}, {1, 1, 1}, 3.58964627e-08f},
    {"first reciprocal first", cosine_f64, {1, 1}, {1, 2}, 0.0513167307f},
    {"three elements", cosine_f64, {1, 2, 3}, {4, 5, 6}, 0.0253681503f},
    {"squared norm narrows to +inf", cosine_f64, {1e25}, {1e25}, 1.0f},
    {"squared norm narrows to +0", cosine_f64, {1e-25}, {1e-25}, -inf},
    {"nan", cosine_f64, {1, nan}, {1, 1}, nan},
    {"nan", sqeuclidean_f64, {nan}, {1}, nan},
};

// Rows share one assertion, so the streamed label is what identifies a failing one; the loop
// carries on after a failure.
TEST(spatial, worked_values_binary32) {
    for (f32_case const& c : f32_cases)
        EXPECT_TRUE(same_bits(c.kernel(c.a.data(), c.b.data(), c.a.size(), c.b.size()), c.expected)) << c.what;
}

TEST(spatial, worked_values_binary64) {
    for (f64_case const& c : f64_cases)
        EXPECT_TRUE(same_bits(c.kernel(c.a.data(), c.b.data(), c.a.size(), c.b.size()), c.expected)) << c.what;
}

// Passing null makes any element read fault. The results are dropped because the "empty" rows
// already check them.
TEST(spatial, empty_vectors_are_not_read) {
    for (metric_kernel k : {sqeuclidean_f32, inner_f32, cosine_f32, sqeuclidean_f64, inner_f64, cosine_f64})
        (void)k(nullptr, nullptr, 0, 0);
}

// The length comes from the first count alone, so b must hold at least that many elements whatever
// its own count says.
TEST(spatial, count_of_b_is_not_read) {
    float const a[] = {1, 2, 3}, b[] = {4, 5, 6};
    for (metric_kernel k : {sqeuclidean_f32, inner_f32, cosine_f32})
        EXPECT_TRUE(same_bits(k(a, b, 3, 0), k(a, b, 3, 3)));
}

TEST(spatial, binary32_elements_are_not_widened) {
    // In binary64 the square 2^-75·... would survive; in binary32 the square
    // of 1e-30 underflows to 0, so the binary32 kernels must return 0.
    float const a[] = {1e-30f}, z[] = {0};
    EXPECT_TRUE(same_bits(sqeuclidean_f32(a, z, 1, 1), 0.0f));
    double const a64[] = {1e-30}, z64[] = {0};
    EXPECT_TRUE(same_bits(sqeuclidean_f64(a64, z64, 1, 1), 0.0f)); // 1e-60 narrows to 0 too
    // The product 1e-60 underflows to 0 as well, which leaves 1 - 0.
    EXPECT_TRUE(same_bits(inner_f32(a, a, 1, 1), 1.0f));
}

} // namespace
} // namespace kelvara
