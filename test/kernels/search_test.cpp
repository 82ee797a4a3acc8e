// The k nearest against the straightforward answer: every candidate, sorted
// by the order of search.h with std::stable_sort, the first k kept and the
// rest of the slots empty. Distances are drawn from a few values so that ties
// are the rule, with NaN, both zeros and the infinities among them; results
// are compared slot by slot, distances by bit pattern.
#include "kernels/search.h"
#include "test/kernels/bits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace kelvara {
namespace {

float const nan_value = std::numeric_limits<float>::quiet_NaN();
float const inf = std::numeric_limits<float>::infinity();

struct result {
    std::vector<float> distances;
    std::vector<std::int64_t> indices;
};

// Sort every candidate: numbers ascending (-0 equal to +0), NaN last, ties
// by index. The candidates' own index order is the stable sort's tie-break,
// so no comparison of indices is needed here: a check on ranks_before too.
result reference(std::vector<float> const& candidates, std::int64_t first, std::size_t k) {
    std::vector<std::size_t> order(candidates.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        float const a = candidates[x], b = candidates[y];
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
        return a < b;
    });
    result r{std::vector<float>(k, std::bit_cast<float>(0x7FC00000u)), std::vector<std::int64_t>(k, no_neighbour)};
    for (std::size_t s = 0; s < k && s < order.size(); ++s) {
        r.distances[s] = candidates[order[s]];
        r.indices[s] = first + static_cast<std::int64_t>(order[s]);
    }
    return r;
}

testing::AssertionResult same_result(result const& got, result const& expected) {
    if (got.indices.size() != expected.indices.size()) return testing::AssertionFailure() << "different k";
    for (std::size_t s = 0; s < got.indices.size(); ++s) {
        if (got.indices[s] != expected.indices[s] ||
            std::bit_cast<std::uint32_t>(got.distances[s]) != std::bit_cast<std::uint32_t>(expected.distances[s]))
            return testing::AssertionFailure()
                   << "slot " << s << ": got index " << got.indices[s] << " distance " << test::describe(got.distances[s])
                   << ", expected index " << expected.indices[s] << " distance "
                   << test::describe(expected.distances[s]);
    }
    return testing::AssertionSuccess();
}

// Mostly a handful of values, so that ties are frequent; now and then
// something else. NaN is the canonical pattern, as the kernels give it.
std::vector<float> draw(std::mt19937& random, std::size_t n, bool tied) {
    static float const pool[] = {0.5f, 1.0f, -0.0f, 0.0f, 2.0f, inf, -inf, std::bit_cast<float>(0x7FC00000u), 1e-45f};
    std::vector<float> v(n);
    std::uniform_int_distribution<int> pick(0, tied ? 8 : 100);
    std::uniform_real_distribution<float> value(-4.0f, 4.0f);
    for (auto& x : v) {
        int const p = pick(random);
        x = p <= 8 ? pool[p] : value(random);
    }
    return v;
}

result search(std::vector<float> const& candidates, std::int64_t first, std::size_t k) {
    result r{std::vector<float>(k), std::vector<std::int64_t>(k)};
    select_nearest(candidates.data(), candidates.size(), first, k, r.distances.data(), r.indices.data());
    return r;
}

TEST(search, ranks_before_is_the_documented_order) {
    struct {
        float d;
        std::int64_t i;
        float e;
        std::int64_t j;
        bool before;
    } const cases[] = {
        {1.0f, 5, 2.0f, 0, true},         {2.0f, 0, 1.0f, 5, false},  {1.0f, 3, 1.0f, 4, true},
        {1.0f, 4, 1.0f, 3, false},        {1.0f, 4, 1.0f, 4, false},  {-0.0f, 2, 0.0f, 1, false},
        {0.0f, 1, -0.0f, 2, true},        {inf, 9, nan_value, 0, true}, {nan_value, 0, inf, 9, false},
        {nan_value, 1, nan_value, 2, true}, {nan_value, 2, nan_value, 1, false}, {-inf, 7, -3.0f, 0, true},
        {-std::bit_cast<float>(0x7FC00000u), 0, 1.0f, 1, false}, // a negative NaN is a NaN too
    };
    for (auto const& c : cases)
        EXPECT_EQ(ranks_before(c.d, c.i, c.e, c.j), c.before)
            << test::describe(c.d) << "#" << c.i << " vs " << test::describe(c.e) << "#" << c.j;
}

TEST(search, the_k_smallest_in_order_with_ties_to_the_lower_index) {
    std::mt19937 random(12345);
    for (bool tied : {true, false})
        for (std::size_t n : {0, 1, 2, 3, 7, 16, 17, 40, 100, 1000})
            for (std::size_t k : {1, 2, 3, 5, 10, 16, 40, 100, 1001}) {
                auto const candidates = draw(random, n, tied);
                std::int64_t const first = static_cast<std::int64_t>(n) * 1000 + 7;
                EXPECT_TRUE(same_result(search(candidates, first, k), reference(candidates, first, k)))
                    << "n " << n << " k " << k << (tied ? " tied" : "");
            }
}

TEST(search, k_beyond_n_leaves_empty_slots_after_all_n) {
    std::vector<float> const candidates = {3.0f, nan_value, 1.0f};
    auto const r = search(candidates, 0, 5);
    std::vector<std::int64_t> const indices = {2, 0, 1, no_neighbour, no_neighbour};
    EXPECT_EQ(r.indices, indices);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(r.distances[3]), 0x7FC00000u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(r.distances[4]), 0x7FC00000u);
    EXPECT_EQ(nearest_count(5, r.indices.data()), 3u);
    auto const none = search({}, 0, 2);
    EXPECT_EQ(nearest_count(2, none.indices.data()), 0u);
}

TEST(search, candidates_in_any_order_and_any_pieces_give_the_same_result) {
    std::mt19937 random(777);
    for (std::size_t n : {5, 33, 500})
        for (std::size_t k : {1, 4, 32, 600}) {
            auto const candidates = draw(random, n, true);
            auto const expected = reference(candidates, 0, k);
            // Pieces of random lengths offered back to front.
            result r{std::vector<float>(k), std::vector<std::int64_t>(k)};
            nearest_clear(k, r.distances.data(), r.indices.data());
            std::vector<std::size_t> cuts = {0, n};
            for (int c = 0; c < 5; ++c) cuts.push_back(std::uniform_int_distribution<std::size_t>(0, n)(random));
            std::sort(cuts.begin(), cuts.end());
            for (std::size_t c = cuts.size() - 1; c > 0; --c)
                nearest_add(candidates.data() + cuts[c - 1], cuts[c] - cuts[c - 1], static_cast<std::int64_t>(cuts[c - 1]),
                            k, r.distances.data(), r.indices.data());
            EXPECT_TRUE(same_result(r, expected)) << "n " << n << " k " << k;
        }
}

TEST(search, merged_parts_give_exactly_the_single_search) {
    std::mt19937 random(4242);
    for (std::size_t n : {0, 1, 10, 64, 999})
        for (std::size_t k : {1, 3, 10, 100, 1200})
            for (std::size_t parts : {1, 2, 3, 7}) {
                auto const candidates = draw(random, n, true);
                auto const expected = reference(candidates, 0, k);
                result merged{std::vector<float>(k), std::vector<std::int64_t>(k)};
                nearest_clear(k, merged.distances.data(), merged.indices.data());
                // Each part searched on its own with local indices and its own
                // k (some smaller than k, which must still be enough when the
                // part itself is no longer), then merged with its offset.
                for (std::size_t p = 0; p < parts; ++p) {
                    std::size_t const begin = n * p / parts, end = n * (p + 1) / parts;
                    std::vector<float> const part(candidates.begin() + static_cast<std::ptrdiff_t>(begin),
                                                  candidates.begin() + static_cast<std::ptrdiff_t>(end));
                    std::size_t const part_k = p % 2 ? k : std::max<std::size_t>(k, end - begin) + 1;
                    auto const local = search(part, 0, part_k);
                    nearest_merge(local.distances.data(), local.indices.data(), part_k, static_cast<std::int64_t>(begin),
                                  k, merged.distances.data(), merged.indices.data());
                }
                EXPECT_TRUE(same_result(merged, expected)) << "n " << n << " k " << k << " parts " << parts;
            }
}

TEST(search, a_full_result_still_admits_an_equal_distance_with_a_lower_index) {
    // Offered high indices first, the equal distances at lower indices must
    // replace them: a fast path that rejected every d >= the k-th would not.
    std::vector<float> const high = {1.0f, 1.0f};
    std::vector<float> const low = {1.0f, 1.0f};
    result r{std::vector<float>(2), std::vector<std::int64_t>(2)};
    nearest_clear(2, r.distances.data(), r.indices.data());
    nearest_add(high.data(), 2, 10, 2, r.distances.data(), r.indices.data());
    nearest_add(low.data(), 2, 0, 2, r.distances.data(), r.indices.data());
    EXPECT_EQ(r.indices, (std::vector<std::int64_t>{0, 1}));
    // And NaNs by index too, once the result is all NaN.
    std::vector<float> const nans = {nan_value, nan_value};
    nearest_clear(2, r.distances.data(), r.indices.data());
    nearest_add(nans.data(), 2, 10, 2, r.distances.data(), r.indices.data());
    nearest_add(nans.data(), 2, 3, 2, r.distances.data(), r.indices.data());
    EXPECT_EQ(r.indices, (std::vector<std::int64_t>{3, 4}));
    std::vector<float> const one = {inf};
    nearest_add(one.data(), 1, 50, 2, r.distances.data(), r.indices.data());
    EXPECT_EQ(r.indices, (std::vector<std::int64_t>{50, 3}));
}

} // namespace
} // namespace kelvara
