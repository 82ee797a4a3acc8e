// The batch forms (kernels/batch.h) against the pairwise kernels, bit for
// bit: every one of the twenty kernels, every instance of the batch
// algorithms this machine runs (portable, baseline, AVX2, AVX-512, SIMD128,
// NEON and NEON with the dot-product instructions) and the
// public entry points, over shapes that cross every tile and block edge,
// plain rows at odd offsets and strides, packed collections and their parts,
// and values chosen to break any regrouping or fusion. A NaN result must be
// NaN where the pairwise kernel's is and carry exactly the bits 0x7FC00000.
#include "kernels/batch.h"
#include "kernels/batch_forms.h"
#include "kernels/kelvara.h"
#include "test/kernels/bits.h"
#include "test/kernels/every_kernel.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kelvara {
namespace {

using batch_detail::batch_form;
using batch_detail::element_size;

char const* const form_names[batch_detail::form_count] = {"portable", "baseline", "avx2",        "avx512",
                                                          "simd128",  "neon",     "neon_dotprod"};
constexpr std::uint32_t canonical_nan = 0x7FC00000u;

// --- values ---------------------------------------------------------------------

enum value_kind : int {
    values_random,       // signed values of spread magnitude; uniform bits for the integer types and binary16
    values_cancelling,   // large values of both signs with small ones between: sums that cancel
    values_mixed,        // magnitudes from subnormal to near overflow side by side
    values_extremes,     // zeros, infinities, NaN, the ends of each range
    values_positive,     // non-negative, with zeros, as distributions are
    values_kind_count,
};
char const* const value_names[values_kind_count] = {"random", "cancelling", "mixed", "extremes", "positive"};

void put(datatype type, unsigned char* p, double v, std::uint64_t bits) {
    switch (type) {
    case datatype_f64: std::memcpy(p, &v, 8); break;
    case datatype_f32: {
        float const f = static_cast<float>(v);
        std::memcpy(p, &f, 4);
        break;
    }
    case datatype_f16: {
        auto const w = static_cast<std::uint16_t>(bits);
        std::memcpy(p, &w, 2);
        break;
    }
    default: *p = static_cast<unsigned char>(bits);
    }
}

void fill(datatype type, value_kind kind, std::mt19937_64& rng, unsigned char* out, std::size_t n) {
    std::size_t const s = element_size(type);
    std::uniform_real_distribution<double> unit(1.0, 2.0);
    double const inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    double const extremes64[] = {0.0, -0.0, 1.0, -1.0, inf, -inf, nan, 1e300, -1e300, 4.9e-324, 1e-30, 3e38, -3.4e38, 1.4e-45};
    std::uint16_t const extremes16[] = {0x0000, 0x8000, 0x0001, 0x8001, 0x03FF, 0x3C00, 0xBC00,
                                        0x7BFF, 0xFBFF, 0x7C00, 0xFC00, 0x7E00, 0x7FFF};
    std::uint8_t const extremes8[] = {0x80, 0x7F, 0x00, 0xFF, 0x01, 0x81};
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t const r = rng();
        double const sign = (r & 1) ? -1.0 : 1.0;
        double v = 0.0;
        std::uint64_t bits = r >> 8;
        switch (kind) {
        case values_random: v = sign * std::ldexp(unit(rng), static_cast<int>(r % 41) - 20); break;
        case values_cancelling:
            v = (r % 3 == 0) ? sign * std::ldexp(unit(rng), 24) : sign * unit(rng);
            if (type == datatype_f16) bits = (r % 3 == 0 ? 0x7000 : 0x3C00) | (r & 0x8000) | ((r >> 20) & 0x3FF);
            break;
        case values_mixed: {
            int const e = type == datatype_f64 ? static_cast<int>(r % 2000) - 1060 : static_cast<int>(r % 270) - 145;
            v = sign * std::ldexp(unit(rng), e);
            break;
        }
        case values_extremes:
            v = extremes64[r % std::size(extremes64)];
            if (type == datatype_f16) bits = extremes16[r % std::size(extremes16)];
            if (s == 1) bits = extremes8[r % std::size(extremes8)];
            break;
        case values_positive:
            v = (r % 8 == 0) ? 0.0 : std::ldexp(unit(rng), static_cast<int>(r % 21) - 10);
            if (type == datatype_f16) bits = (r % 8 == 0) ? 0 : (bits & 0x7FFF);
            if (type == datatype_i8) bits &= 0x7F;
            if (type == datatype_b8) bits &= rng();
            break;
        default: break;
        }
        put(type, out + i * s, v, bits);
    }
}

// --- the expectation: the pairwise kernel -----------------------------------------------

metric_kernel pairwise(metric_kind kind, datatype type) {
    metric_kernel k;
    capability_set used;
    find_kernel(kind, type, cap_portable, &k, &used);
    return k;
}

testing::AssertionResult same_result(float got, float expected) {
    if (std::isnan(expected)) {
        if (std::bit_cast<std::uint32_t>(got) == canonical_nan) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "got " << test::describe(got) << ", expected the NaN 0x7fc00000";
    }
    return test::same_bits(got, expected);
}

// Rows at an odd byte offset with an odd stride, poison between them.
struct rows {
    std::vector<unsigned char> memory;
    unsigned char* first;
    std::size_t stride;
};

rows make_rows(datatype type, value_kind kind, std::mt19937_64& rng, std::size_t count, std::size_t d,
               std::size_t offset, std::size_t extra) {
    std::size_t const s = element_size(type);
    rows r;
    r.stride = d * s + extra;
    r.memory.assign(offset + count * r.stride + 64, 0xFF);
    r.first = r.memory.data() + offset;
    for (std::size_t j = 0; j < count; ++j) fill(type, kind, rng, r.first + j * r.stride, d);
    return r;
}

// One vector copied out to its natural alignment for the pairwise kernel.
std::vector<double> aligned_copy(void const* p, std::size_t bytes) {
    std::vector<double> v(bytes / 8 + 1);
    if (bytes != 0) std::memcpy(v.data(), p, bytes);
    return v;
}

struct shape {
    std::size_t m, n, d;
};

// out[i][j] against the pairwise kernel of query i and vector j.
testing::AssertionResult agrees(test::kernel_cell const& c, rows const& q, rows const& v, shape sh,
                                std::vector<float> const& out, std::size_t out_stride) {
    metric_kernel const k = pairwise(c.kind, c.type);
    std::size_t const bytes = sh.d * element_size(c.type);
    int shown = 0;
    testing::AssertionResult result = testing::AssertionSuccess();
    for (std::size_t i = 0; i < sh.m; ++i) {
        std::vector<double> const a = aligned_copy(q.first + i * q.stride, bytes);
        for (std::size_t j = 0; j < sh.n; ++j) {
            std::vector<double> const b = aligned_copy(v.first + j * v.stride, bytes);
            float const expected = k(a.data(), b.data(), sh.d, sh.d);
            testing::AssertionResult r = same_result(out[i * out_stride + j], expected);
            if (!r) {
                if (shown++ == 0) result = testing::AssertionFailure();
                if (shown <= 4)
                    result << "\n  " << c.name << " m=" << sh.m << " n=" << sh.n << " d=" << sh.d << " pair (" << i
                           << ", " << j << "): " << r.message();
            }
        }
    }
    if (shown > 4) result << "\n  ... " << shown << " pairs differ";
    return result;
}

// --- what runs: every form that this machine runs, and the public entry ----------------

struct subject {
    std::string name;
    int form; // a batch_form, or -1 for the public entry points
};

// By name: gtest would otherwise print the bytes of the struct, padding included.
void PrintTo(subject const& s, std::ostream* os) { *os << s.name; }

std::vector<subject> subjects() {
    std::vector<subject> out{{"public", -1}};
    for (int f = 0; f < batch_detail::form_count; ++f)
        if (batch_detail::form_runs(static_cast<batch_form>(f))) out.push_back({form_names[f], f});
    return out;
}

// many_to_many through the subject.
bool run_rows(subject const& s, test::kernel_cell const& c, rows const& q, rows const& v, shape sh, float* out,
              std::size_t out_stride) {
    if (s.form < 0)
        return many_to_many(c.kind, c.type, q.first, sh.m, q.stride, v.first, sh.n, v.stride, sh.d, out, out_stride);
    batch_detail::job const j{c.kind, c.type, q.first, sh.m, q.stride, v.first, sh.n, v.stride, false, sh.d, out,
                              out_stride};
    return batch_detail::run_form(static_cast<batch_form>(s.form), j);
}

bool run_packed(subject const& s, test::kernel_cell const& c, rows const& q, void const* packed, shape sh, float* out,
                std::size_t out_stride) {
    if (s.form < 0)
        return packed_many_to_many(c.kind, c.type, q.first, sh.m, q.stride, packed, sh.n, sh.d, out, out_stride);
    batch_detail::job const j{c.kind,
                              c.type,
                              q.first,
                              sh.m,
                              q.stride,
                              static_cast<unsigned char const*>(packed),
                              sh.n,
                              0,
                              true,
                              sh.d,
                              out,
                              out_stride};
    return batch_detail::run_form(static_cast<batch_form>(s.form), j);
}

class batch_forms : public testing::TestWithParam<subject> {};

std::string subject_name(testing::TestParamInfo<subject> const& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(forms, batch_forms, testing::ValuesIn(subjects()), subject_name);

// Shapes: every dimension to 70 (each with its own m and n, crossing the
// tile rows, the 16 lanes of a block and the four blocks of a panel), then
// the embedding sizes.
std::vector<shape> dimension_shapes() {
    shape const mn[] = {{1, 1, 0}, {3, 17, 0}, {7, 40, 0}, {6, 33, 0}, {13, 16, 0}, {2, 65, 0}, {5, 15, 0},
                        {12, 31, 0}, {1, 80, 0}, {8, 1, 0}, {4, 64, 0}, {11, 49, 0}};
    std::vector<shape> out;
    for (std::size_t d = 0; d <= 70; ++d) out.push_back({mn[d % std::size(mn)].m, mn[d % std::size(mn)].n, d});
    for (std::size_t d : {384, 768, 1536}) out.push_back({7, 37, d});
    // Enough queries for the tallest tile, over several pieces of the
    // dimension, with rows left over.
    out.push_back({35, 19, 600});
    return out;
}

TEST_P(batch_forms, many_to_many_equals_the_pairwise_kernel_over_every_dimension_to_70_and_embedding_sizes) {
    subject const& s = GetParam();
    std::mt19937_64 rng(1);
    for (test::kernel_cell const& c : test::every_kernel)
        for (shape const sh : dimension_shapes()) {
            value_kind const kind = static_cast<value_kind>((sh.d + sh.m) % values_kind_count);
            // Byte offsets and extra stride bytes that leave the rows unaligned.
            rows const q = make_rows(c.type, kind, rng, sh.m, sh.d, 3, sh.d % 2 ? 5 : 0);
            rows const v = make_rows(c.type, kind, rng, sh.n, sh.d, 1, 7);
            std::size_t const out_stride = sh.n + 3;
            std::vector<float> out(sh.m * out_stride + 1, -1.0f);
            ASSERT_TRUE(run_rows(s, c, q, v, sh, out.data(), out_stride)) << c.name;
            EXPECT_TRUE(agrees(c, q, v, sh, out, out_stride)) << value_names[kind];
            // Nothing is written between the rows of the output.
            for (std::size_t i = 0; i < sh.m; ++i)
                for (std::size_t j = sh.n; j < out_stride && i * out_stride + j < out.size(); ++j)
                    ASSERT_EQ(out[i * out_stride + j], -1.0f) << c.name << ": wrote past row " << i;
        }
}

TEST_P(batch_forms, every_count_of_queries_and_vectors_to_40_and_beyond) {
    subject const& s = GetParam();
    std::mt19937_64 rng(2);
    for (test::kernel_cell const& c : test::every_kernel) {
        std::size_t const d = c.type == datatype_b8 || c.type == datatype_i8 ? 9 : 5;
        for (std::size_t m = 0; m <= 40; m += (m < 8 ? 1 : 3))
            for (std::size_t n : {std::size_t{0}, std::size_t{1}, m, std::size_t{16}, 40 - m, std::size_t{63},
                                  std::size_t{129}, std::size_t{250}}) {
                shape const sh{m, n, d};
                value_kind const kind = static_cast<value_kind>((m + n) % values_kind_count);
                rows const q = make_rows(c.type, kind, rng, m, d, 0, 0);
                rows const v = make_rows(c.type, kind, rng, n, d, 2, 2);
                std::vector<float> out(m * n + 1, -1.0f);
                ASSERT_TRUE(run_rows(s, c, q, v, sh, out.data(), n));
                EXPECT_TRUE(agrees(c, q, v, sh, out, n));
                EXPECT_EQ(out[m * n], -1.0f) << c.name << ": wrote past the output";
            }
    }
    // More queries than one chunk of the scratch memory takes (240).
    test::kernel_cell const& c = test::every_kernel[6]; // inner_f32
    shape const sh{487, 21, 19};
    rows const q = make_rows(c.type, values_cancelling, rng, sh.m, sh.d, 0, 4);
    rows const v = make_rows(c.type, values_cancelling, rng, sh.n, sh.d, 0, 0);
    std::vector<float> out(sh.m * sh.n);
    ASSERT_TRUE(run_rows(s, c, q, v, sh, out.data(), sh.n));
    EXPECT_TRUE(agrees(c, q, v, sh, out, sh.n));
}

TEST_P(batch_forms, packed_collections_and_their_parts_equal_the_pairwise_kernel) {
    subject const& s = GetParam();
    std::mt19937_64 rng(3);
    for (test::kernel_cell const& c : test::every_kernel)
        for (shape const sh : {shape{3, 0, 8}, shape{1, 1, 3}, shape{5, 15, 7}, shape{6, 16, 64}, shape{2, 17, 13},
                               shape{7, 70, 33}, shape{1, 131, 65}, shape{4, 64, 0}, shape{3, 48, 384}}) {
            value_kind const kind = static_cast<value_kind>((sh.n + sh.d) % values_kind_count);
            rows const q = make_rows(c.type, kind, rng, sh.m, sh.d, 1, 3);
            rows const v = make_rows(c.type, kind, rng, sh.n, sh.d, 5, 1);
            // The packing at an address that is not even 4-byte aligned.
            std::vector<unsigned char> memory(packed_size(c.type, sh.n, sh.d) + 8, 0xEE);
            unsigned char* const packed = memory.data() + 1;
            pack_vectors(c.type, v.first, sh.n, v.stride, sh.d, packed);
            std::vector<float> out(sh.m * sh.n + 1, -1.0f);
            ASSERT_TRUE(run_packed(s, c, q, packed, sh, out.data(), sh.n));
            EXPECT_TRUE(agrees(c, q, v, sh, out, sh.n)) << "packed";
            // One query: packed_distances and one_to_many.
            if (s.form < 0 && sh.m > 0) {
                std::vector<float> one(sh.n + 1, -1.0f), row(sh.n + 1, -1.0f);
                ASSERT_TRUE(packed_distances(c.kind, c.type, q.first, packed, sh.n, sh.d, one.data()));
                ASSERT_TRUE(one_to_many(c.kind, c.type, q.first, v.first, sh.n, v.stride, sh.d, row.data()));
                shape const first{1, sh.n, sh.d};
                EXPECT_TRUE(agrees(c, q, v, first, one, sh.n)) << "packed_distances";
                EXPECT_TRUE(agrees(c, q, v, first, row, sh.n)) << "one_to_many";
                EXPECT_EQ(one[sh.n], -1.0f);
                EXPECT_EQ(row[sh.n], -1.0f);
            }
            // The part from each whole block on, as a caller splitting the
            // work across threads passes it.
            for (std::size_t first = packed_block; first < sh.n; first += 2 * packed_block) {
                std::size_t const rest = sh.n - first;
                std::vector<float> part(sh.m * rest + 1, -1.0f);
                rows sub = v;
                sub.first = v.first + first * v.stride;
                ASSERT_TRUE(run_packed(s, c, q, packed + packed_offset(c.type, first, sh.d), {sh.m, rest, sh.d},
                                       part.data(), rest));
                EXPECT_TRUE(agrees(c, q, sub, {sh.m, rest, sh.d}, part, rest)) << "from vector " << first;
                // And whole blocks alone, from the start.
                std::vector<float> head(sh.m * first + 1, -1.0f);
                ASSERT_TRUE(run_packed(s, c, q, packed, {sh.m, first, sh.d}, head.data(), first));
                EXPECT_TRUE(agrees(c, q, v, {sh.m, first, sh.d}, head, first)) << "the first " << first;
            }
        }
}

// Queries and vectors of d elements each (binary32, binary64 or int8) through
// many_to_many and a packing of the vectors, both against the pairwise
// kernel of the cell.
template <class element>
void expect_rows_and_packed(subject const& s, test::kernel_cell const& c, std::vector<element>& q,
                            std::vector<element>& v, std::size_t d) {
    ASSERT_EQ(element_size(c.type), sizeof(element)) << c.name;
    std::size_t const m = q.size() / d, n = v.size() / d;
    rows const qr{{}, reinterpret_cast<unsigned char*>(q.data()), d * sizeof(element)};
    rows const vr{{}, reinterpret_cast<unsigned char*>(v.data()), d * sizeof(element)};
    std::vector<float> out(m * n);
    ASSERT_TRUE(run_rows(s, c, qr, vr, {m, n, d}, out.data(), n));
    EXPECT_TRUE(agrees(c, qr, vr, {m, n, d}, out, n)) << "d " << d;
    std::vector<unsigned char> packed(packed_size(c.type, n, d));
    pack_vectors(c.type, v.data(), n, d * sizeof(element), d, packed.data());
    ASSERT_TRUE(run_packed(s, c, qr, packed.data(), {m, n, d}, out.data(), n));
    EXPECT_TRUE(agrees(c, qr, vr, {m, n, d}, out, n)) << "packed, d " << d;
}

// The sums that a regrouped, split or fused computation gets wrong, each in
// several lanes and tile positions among ordinary pairs. Each expected
// value is checked to differ from what a split sum or a fused multiply-add
// would give, so the case shows what it claims to.
TEST_P(batch_forms, sums_stay_sequential_and_unfused_in_every_lane) {
    subject const& s = GetParam();
    float const big = 0x1p24f, one = 1.0f, e = 1.0f + 0x1p-12f;
    // inner: 2^24 + 1 + 1 - 2^24 in order is 0 (each 1 is lost); any split
    // that adds the ones together first keeps 2.
    std::vector<float> const cancel_a{big, one, one, -big}, cancel_b{1, 1, 1, 1};
    // inner: -(1 + 2^-11) + round(e·e) is 0; fused, e·e - (1 + 2^-11) keeps 2^-24.
    std::vector<float> const fuse_a{-(1.0f + 0x1p-11f), e}, fuse_b{1.0f, e};
    {
        float split = (cancel_a[0] + cancel_a[3]) + (cancel_a[1] + cancel_a[2]);
        ASSERT_NE(1.0f - split, inner_f32(cancel_a.data(), cancel_b.data(), 4, 4));
        float const fused = std::fma(e, e, -(1.0f + 0x1p-11f));
        ASSERT_NE(1.0f - fused, inner_f32(fuse_a.data(), fuse_b.data(), 2, 2));
    }
    for (auto const& [a, b] : {std::pair{cancel_a, cancel_b}, std::pair{fuse_a, fuse_b}}) {
        std::size_t const d = a.size();
        // 33 queries by 70 vectors: the special vector at a few places, the
        // others ordinary, and the special query at several rows of the
        // tiles (the tallest, 24 rows, and those of the rows left over).
        std::size_t const m = 33, n = 70;
        std::vector<float> q(m * d, 0.5f), v(n * d, 0.25f);
        for (std::size_t i : {0, 5, 8, 23, 24, 31, 32}) std::copy(a.begin(), a.end(), q.begin() + i * d);
        for (std::size_t j : {0, 17, 38, 63, 69}) std::copy(b.begin(), b.end(), v.begin() + j * d);
        for (test::kernel_cell const& c : test::every_kernel)
            if (c.type == datatype_f32) expect_rows_and_packed(s, c, q, v, d);
    }
}

// The squared differences take some of their subtractions on the multiply-add
// unit (x·1 - y) in some forms: every pair of special values, at every
// position of a tile, must give the subtraction's bits. Query i holds
// specials[i % S] and vector j specials[j % S] in element 0, so every
// combination meets in many lanes and accumulators; element 1 holds a
// difference that must be rounded before it is squared: 1 - 2^-25 rounds to
// 1 (a tie, to even), whose square is 1, where the unrounded square rounds
// to 1 - 2^-24.
TEST_P(batch_forms, squared_differences_round_every_difference_of_special_values_as_a_subtraction) {
    subject const& s = GetParam();
    float const inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    float const max = std::numeric_limits<float>::max(), tiny = std::numeric_limits<float>::denorm_min();
    float const sub_max = std::numeric_limits<float>::min() - tiny;
    std::vector<float> const specials{0.0f, -0.0f, tiny, -tiny, sub_max, -sub_max, 0x1p-126f, 1.0f, -1.0f, 0x1p-25f,
                                      max, -max, inf, -inf, nan, 3.0f * tiny, 0x1.8p-127f};
    {
        float const x = 1.0f, y = 0x1p-25f;
        ASSERT_EQ(x - y, 1.0f);
        double const exact = 1.0 - 0x1p-25;
        ASSERT_NE(static_cast<float>(exact * exact), 1.0f);
    }
    std::size_t const S = specials.size(), d = 2, m = 2 * S + 1, n = 3 * S + 5;
    std::vector<float> q(m * d), v(n * d);
    for (std::size_t i = 0; i < m; ++i) {
        q[i * d] = specials[i % S];
        q[i * d + 1] = 1.0f;
    }
    for (std::size_t j = 0; j < n; ++j) {
        v[j * d] = specials[(j * 7) % S];
        v[j * d + 1] = 0x1p-25f;
    }
    for (test::kernel_cell const& c : test::every_kernel)
        if (c.type == datatype_f32 && c.kind == metric_sqeuclidean) expect_rows_and_packed(s, c, q, v, d);
}

// Binary64 products: c + e·e with e·e rounded down by 2^-50 cancels to
// 2^-25 exactly, and 1 - 2^-25 is a binary32 tie that rounds to 1; fused,
// the sum keeps the 2^-50 and the result rounds to 1 - 2^-24.
TEST_P(batch_forms, binary64_products_are_rounded_before_they_are_added_in_every_lane) {
    subject const& s = GetParam();
    double const e = 0x1p5 + 0x1p-25, c = 0x1p-25 - (0x1p10 + 0x1p-19);
    std::vector<double> const a{c, e}, b{1.0, e};
    ASSERT_EQ(c + e * e, 0x1p-25);
    ASSERT_EQ(inner_f64(a.data(), b.data(), 2, 2), 1.0f);
    ASSERT_NE(static_cast<float>(1.0 - std::fma(e, e, c)), 1.0f);
    std::size_t const d = 2, m = 13, n = 37;
    std::vector<double> q(m * d, 0.5), v(n * d, 0.25);
    for (std::size_t i : {0, 1, 6, 12}) std::copy(a.begin(), a.end(), q.begin() + i * d);
    for (std::size_t j : {0, 3, 16, 17, 31, 36}) std::copy(b.begin(), b.end(), v.begin() + j * d);
    test::kernel_cell const& cell = test::every_kernel[1]; // inner_f64
    ASSERT_EQ(cell.kind, metric_inner);
    ASSERT_EQ(cell.type, datatype_f64);
    expect_rows_and_packed(s, cell, q, v, d);
}

// Signed bytes at the ends of their range: two products of -128 by -128 add
// to 2^15, which 16 signed bits do not hold, and a long vector of them makes
// the 32-bit sums wrap (2^18 such products are 2^32). Every int8 kernel, in
// rows and packed, with dimensions that leave part of a group of four.
TEST_P(batch_forms, int8_sums_of_extreme_bytes_are_exact_and_wrap_modulo_2_to_the_32) {
    subject const& s = GetParam();
    std::int8_t const range_ends[] = {-128, -128, 127, -128, -127, 127, 0, -128};
    for (std::size_t d : {std::size_t{7}, std::size_t{33}, std::size_t{262147}}) {
        std::size_t const m = 3, n = d > 1000 ? 5 : 21;
        std::vector<std::int8_t> q(m * d), v(n * d);
        // Query 0 and vector 0 all -128; the others mix the ends.
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t k = 0; k < d; ++k) q[i * d + k] = i == 0 ? -128 : range_ends[(i * 5 + k) % std::size(range_ends)];
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t k = 0; k < d; ++k) v[j * d + k] = j == 0 ? -128 : range_ends[(j * 3 + k * 7) % std::size(range_ends)];
        for (test::kernel_cell const& c : test::every_kernel)
            if (c.type == datatype_i8) expect_rows_and_packed(s, c, q, v, d);
    }
}

// --- which form runs ----------------------------------------------------------------

// On aarch64 the entry points run the NEON instance, with the dot-product
// instructions where the processor reports them; the tests above hold both
// to the pairwise kernels wherever they run.
TEST(batch_entry, the_running_form_is_the_instruction_sets_own) {
    batch_form const running = batch_detail::running_form();
    EXPECT_TRUE(batch_detail::form_runs(running)) << form_names[running];
#if defined(__aarch64__)
    EXPECT_TRUE(batch_detail::form_runs(batch_detail::form_neon));
    if (batch_detail::form_runs(batch_detail::form_neon_dotprod)) {
        EXPECT_EQ(running, batch_detail::form_neon_dotprod) << form_names[running];
    } else {
        EXPECT_EQ(running, batch_detail::form_neon) << form_names[running];
    }
#elif defined(__x86_64__) || defined(_M_X64)
    EXPECT_NE(running, batch_detail::form_portable) << form_names[running];
    EXPECT_FALSE(batch_detail::form_runs(batch_detail::form_neon));
    EXPECT_FALSE(batch_detail::form_runs(batch_detail::form_neon_dotprod));
#endif
}

// One query, every form: against plain rows the forms may take each block
// of 16 rows straight from the caller's memory, 16 elements at a time
// (transposed in registers), the elements past the last 16 and the rows
// past the last 16 as remainders; against a packing, the blocks of a last
// group that is not full take a tile of just those blocks, and the rows
// after the last whole block the plain rows' way. Dimensions and counts on
// either side of 16, 64 and their multiples; rows at odd offsets and
// strides, and rows that end exactly where their memory ends, so that a
// read past the last row is a read out of bounds under the sanitizers.
TEST_P(batch_forms, one_query_over_every_remainder_of_rows_and_elements) {
    subject const& s = GetParam();
    std::mt19937_64 rng(5);
    std::size_t const dims[] = {0, 1, 15, 16, 17, 31, 32, 33, 47, 64, 100, 384};
    std::size_t const counts[] = {1, 15, 16, 17, 31, 48, 63, 64, 65, 113, 125};
    for (test::kernel_cell const& c : test::every_kernel)
        for (std::size_t di = 0; di < std::size(dims); ++di)
            for (std::size_t ni = 0; ni < std::size(counts); ++ni) {
                std::size_t const d = dims[di], n = counts[ni], es = element_size(c.type);
                shape const sh{1, n, d};
                value_kind const kind = static_cast<value_kind>((di + ni) % values_kind_count);
                rows const q = make_rows(c.type, kind, rng, 1, d, ni % 2, 0);
                rows const loose = make_rows(c.type, kind, rng, n, d, di % 3, ni % 3 == 0 ? 0 : 2 * ni + 1);
                // The same rows in memory that ends with the last one.
                std::vector<unsigned char> tight(loose.first, loose.first + (n - 1) * loose.stride + d * es);
                rows const v{{}, tight.data(), loose.stride};
                std::vector<float> out(n + 1, -1.0f);
                ASSERT_TRUE(run_rows(s, c, q, v, sh, out.data(), n)) << c.name;
                EXPECT_TRUE(agrees(c, q, v, sh, out, n)) << "rows, " << value_names[kind];
                EXPECT_EQ(out[n], -1.0f) << c.name << ": wrote past the output";
                // (One byte more: a packing of dimension 0 has no bytes, and
                // its memory is still a real address.)
                std::vector<unsigned char> packed(packed_size(c.type, n, d) + 1);
                pack_vectors(c.type, v.first, n, v.stride, d, packed.data());
                std::fill(out.begin(), out.end(), -1.0f);
                ASSERT_TRUE(run_packed(s, c, q, packed.data(), sh, out.data(), n)) << c.name;
                EXPECT_TRUE(agrees(c, q, v, sh, out, n)) << "packed, " << value_names[kind];
                EXPECT_EQ(out[n], -1.0f) << c.name << ": wrote past the output";
            }
}

// One query whose sums a split at a multiple of 16 elements, or a fused
// multiply-add, gets wrong, against rows and a packing where that vector
// lies at several lanes of several blocks among ordinary ones. Elements 14
// to 17: 2^24 + 1 + 1 - 2^24 is 0 in order, 1 split at 16; elements 29 and
// 30: -(1 + 2^-11) + round(e·e) is 0, fused 2^-24.
TEST_P(batch_forms, one_query_sums_stay_sequential_and_unfused_across_16_elements) {
    subject const& s = GetParam();
    std::size_t const d = 40, n = 70;
    float const big = 0x1p24f, e = 1.0f + 0x1p-12f;
    std::vector<float> q(d, 1.0f), special(d, 0.0f), v(n * d, 0.25f);
    q[30] = e;
    special[14] = big;
    special[15] = 1.0f;
    special[16] = 1.0f;
    special[17] = -big;
    special[29] = -(1.0f + 0x1p-11f);
    special[30] = e;
    {
        float const in_order = inner_f32(q.data(), special.data(), d, d);
        float lo = 0.0f, hi = 0.0f, fused = 0.0f;
        for (std::size_t k = 0; k < d; ++k) {
            float const p = q[k] * special[k];
            (k < 16 ? lo : hi) += p;
            fused = k == 30 ? std::fma(q[k], special[k], fused) : fused + p;
        }
        ASSERT_NE(1.0f - (lo + hi), in_order);
        ASSERT_NE(1.0f - fused, in_order);
    }
    for (std::size_t j : {0, 17, 38, 47, 63, 64, 69}) std::copy(special.begin(), special.end(), v.begin() + j * d);
    for (test::kernel_cell const& c : test::every_kernel)
        if (c.type == datatype_f32) expect_rows_and_packed(s, c, q, v, d);
}

// --- the packed layout ------------------------------------------------------------------

TEST(packed_layout, packing_is_block_local_so_appending_repacks_only_the_last_part) {
    std::mt19937_64 rng(4);
    for (datatype type : {datatype_f64, datatype_f32, datatype_f16, datatype_i8, datatype_b8})
        for (std::size_t d : {0, 1, 3, 5, 64, 65, 100})
            for (std::size_t n : {0, 1, 15, 16, 17, 40, 48, 77}) {
                rows const v = make_rows(type, values_random, rng, n, d, 0, 3);
                std::vector<unsigned char> whole(packed_size(type, n, d) + 1, 0xAB);
                pack_vectors(type, v.first, n, v.stride, d, whole.data());
                EXPECT_EQ(whole.back(), 0xAB) << "wrote past packed_size";
                for (std::size_t k = 0; k * packed_block <= n; ++k) {
                    std::size_t const first = k * packed_block;
                    ASSERT_EQ(packed_offset(type, first, d), packed_size(type, first, d));
                    std::vector<unsigned char> parts(packed_size(type, n, d) + 1, 0xCD);
                    pack_vectors(type, v.first, first, v.stride, d, parts.data());
                    pack_vectors(type, v.first + first * v.stride, n - first, v.stride, d,
                                 parts.data() + packed_offset(type, first, d));
                    parts.pop_back();
                    std::vector<unsigned char> expected(whole.begin(), whole.end() - 1);
                    EXPECT_EQ(parts, expected) << "type " << type << ", d " << d << ", n " << n << ", split at " << first;
                }
            }
}

TEST(packed_layout, size_depends_on_type_count_and_dimension_and_stays_within_5_percent_from_64) {
    for (datatype type : {datatype_f64, datatype_f32, datatype_f16, datatype_i8, datatype_b8})
        for (std::size_t d = 64; d <= 2100; d += (d < 200 ? 1 : 97))
            for (std::size_t n : {1, 15, 16, 17, 1000, 100003}) {
                double const raw = static_cast<double>(n * d * element_size(type));
                std::size_t const size = packed_size(type, n, d);
                EXPECT_LE(static_cast<double>(size), 1.05 * raw) << "type " << type << ", d " << d << ", n " << n;
                EXPECT_GE(static_cast<double>(size), raw);
                if (type == datatype_f64 || type == datatype_f32 || type == datatype_f16) {
                    EXPECT_EQ(static_cast<double>(size), raw);
                }
            }
    EXPECT_EQ(packed_size(static_cast<datatype>(0), 10, 10), 0u);
    EXPECT_EQ(packed_size(static_cast<datatype>(6), 10, 10), 0u);
    // Below 64 the padding of the byte types to whole lanes is at most
    // 3 bytes per vector of a whole block.
    EXPECT_EQ(packed_size(datatype_i8, 16, 1), 64u);
    EXPECT_EQ(packed_size(datatype_b8, 17, 1), 65u);
}

// --- what has no kernel -------------------------------------------------------------

TEST(batch_entry, a_pair_without_a_kernel_is_refused_and_nothing_is_written) {
    float const a[4] = {1, 2, 3, 4};
    float out[4] = {-1, -1, -1, -1};
    EXPECT_FALSE(many_to_many(metric_hamming, datatype_f32, a, 2, 8, a, 2, 8, 2, out, 2));
    EXPECT_FALSE(one_to_many(metric_jaccard, datatype_f64, a, a, 1, 16, 2, out));
    EXPECT_FALSE(packed_distances(metric_kullbackleibler, datatype_i8, a, a, 4, 4, out));
    EXPECT_FALSE(packed_many_to_many(metric_cosine, datatype_b8, a, 1, 4, a, 1, 4, out, 1));
    EXPECT_FALSE(many_to_many(static_cast<metric_kind>('x'), datatype_f32, a, 1, 4, a, 1, 4, 1, out, 1));
    EXPECT_FALSE(many_to_many(metric_inner, static_cast<datatype>(9), a, 1, 4, a, 1, 4, 1, out, 1));
    for (float x : out) EXPECT_EQ(x, -1.0f);
    // A kernel exists but nothing is asked: true, nothing written, nothing read.
    EXPECT_TRUE(many_to_many(metric_inner, datatype_f32, nullptr, 0, 0, nullptr, 0, 0, 4, nullptr, 0));
    EXPECT_TRUE(many_to_many(metric_inner, datatype_f32, a, 1, 0, nullptr, 0, 0, 4, out, 0));
    // No elements: packed_size is 0, so the packing may be null, and 20
    // vectors (a whole block of them) are packed into nothing.
    ASSERT_EQ(packed_size(datatype_f32, 20, 0), 0u);
    pack_vectors(datatype_f32, a, 20, 0, 0, nullptr);
}

} // namespace
} // namespace kelvara
