/*
 * Compares find_kernel with the table test::every_kernel, over combinations of metric, element
 * type and usable capability set, then checks what detect_capabilities reports. Lookups go through
 * look_up, which fills both outputs with junk first, and expected_kernel supplies the answer from
 * the table. A refused lookup must give a null kernel and a used set of 0, while a successful one
 * must report cap_portable alone, however many other bits are usable. The detection tests link the
 * two halves by showing that the detected set selects the same kernels as the portable set.
 */
#include "kernels/kelvara.h"
#include "test/kernels/every_kernel.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvara {
namespace {

metric_kind const kinds[] = {metric_inner,   metric_sqeuclidean,     metric_cosine,       metric_hamming,
                             metric_jaccard, metric_kullbackleibler, metric_jensenshannon};
datatype const types[] = {datatype_f64, datatype_f32, datatype_f16, datatype_i8, datatype_b8};

// Only its address matters: it is neither null nor a table entry, so a kernel output left
// unwritten cannot pass for a result.
distance_f32 poison_kernel(void const*, void const*, std::size_t, std::size_t) { return 0; }

struct lookup_result {
    metric_kernel kernel;
    capability_set used;
};

// Starts from outputs that hold other values, so clearing them is tested.
lookup_result look_up(metric_kind kind, datatype type, capability_set usable) {
    // All ones differs from both used values the tests accept, 0 and cap_portable, so an early
    // return that skips either output shows up.
    lookup_result r{poison_kernel, 0xFFFFFFFFu};
    find_kernel(kind, type, usable, &r.kernel, &r.used);
    return r;
}

// Null means the table has no such pair, and the tests then demand a failed lookup instead of
// skipping the pair.
metric_kernel expected_kernel(metric_kind kind, datatype type) {
    for (test::kernel_cell const& c : test::every_kernel)
        if (c.kind == kind && c.type == type) return c.kernel;
    return nullptr;
}

TEST(lookup, portable_set_yields_every_cell_of_the_table_and_nothing_else) {
    // The last set also has bits with no named capability; they must neither block a lookup nor
    // leak into used.
    for (capability_set usable : {cap_portable, cap_portable | cap_avx2 | cap_avx512 | cap_avx2_f16c | cap_avx512_fp16,
                                  0xFFFFFFFFu})
        for (metric_kind kind : kinds)
            for (datatype type : types) {
                SCOPED_TRACE(testing::Message() << "kind '" << char(kind) << "' datatype " << int(type));
                lookup_result const r = look_up(kind, type, usable);
                metric_kernel const expected = expected_kernel(kind, type);
                EXPECT_EQ(r.kernel, expected);
                EXPECT_EQ(r.used, expected ? cap_portable : 0u);
            }
}

TEST(lookup, usable_set_without_portable_finds_nothing) {
    // 0xFFFFFFFE is every bit except bit 0, which is cap_portable, so no combination of other bits
    // may stand in for it.
    for (capability_set usable : {0u, cap_avx2, cap_avx512 | cap_avx2 | cap_avx2_f16c | cap_avx512_fp16, 0xFFFFFFFEu})
        for (test::kernel_cell const& c : test::every_kernel) {
            lookup_result const r = look_up(c.kind, c.type, usable);
            EXPECT_EQ(r.kernel, nullptr);
            EXPECT_EQ(r.used, 0u);
        }
}

TEST(lookup, datatype_outside_the_codes_finds_nothing) {
    // Negative and very large codes are included because a lookup that used the code as an index
    // without a range check would read outside its table.
    for (int code : {0, 6, -1, 7, 255, 0x7FFFFFFF})
        for (metric_kind kind : kinds) {
            lookup_result const r = look_up(kind, static_cast<datatype>(code), 0xFFFFFFFFu);
            EXPECT_EQ(r.kernel, nullptr) << code;
            EXPECT_EQ(r.used, 0u) << code;
        }
}

TEST(lookup, kind_outside_the_codes_finds_nothing) {
    // 'd' (100) falls in the gap between cosine (99) and sqeuclidean (101), while 'I' and 'C' are
    // capitals of valid letters, so neither a range test nor case folding would pass.
    for (int code : {0, int{'a'}, int{'d'}, int{'x'}, int{'I'}, int{'C'}, 1000})
        for (datatype type : types) {
            lookup_result const r = look_up(static_cast<metric_kind>(code), type, cap_portable);
            EXPECT_EQ(r.kernel, nullptr) << code;
            EXPECT_EQ(r.used, 0u) << code;
        }
}

// The metric values are ASCII codes, for example 105 is 'i' and 98 is 'b'. The capabilities are
// single bits, so sets can be combined with | and tested with &.
TEST(lookup, codes_are_the_letters_and_numbers_other_code_relies_on) {
    EXPECT_EQ(metric_inner, 105);
    EXPECT_EQ(metric_sqeuclidean, 101);
    EXPECT_EQ(metric_cosine, 99);
    EXPECT_EQ(metric_hamming, 98);
    EXPECT_EQ(metric_jaccard, 106);
    EXPECT_EQ(metric_kullbackleibler, 107);
    EXPECT_EQ(metric_jensenshannon, 115);
    EXPECT_EQ(cap_portable, 1u);
    EXPECT_EQ(cap_avx2, 0x100000u);
    EXPECT_EQ(cap_avx512, 0x200000u);
    EXPECT_EQ(cap_avx2_f16c, 0x400000u);
    EXPECT_EQ(cap_avx512_fp16, 0x800000u);
}

TEST(detection, invariants_hold_and_no_unknown_bit_is_reported) {
    capability_set const detected = detect_capabilities();
    EXPECT_TRUE(detected & cap_portable);
    // Each half-precision bit implies its base bit, so code that sees cap_avx2_f16c may rely on
    // cap_avx2 as well.
    if (detected & cap_avx2_f16c) {
        EXPECT_TRUE(detected & cap_avx2);
    }
    if (detected & cap_avx512_fp16) {
        EXPECT_TRUE(detected & cap_avx512);
    }
    EXPECT_EQ(detected & ~(cap_portable | cap_avx2 | cap_avx512 | cap_avx2_f16c | cap_avx512_fp16), 0u);
    EXPECT_EQ(detect_capabilities(), detected) << "detection is a pure query";
}

TEST(detection, process_word_starts_portable_and_detection_changes_no_lookup) {
    // Nothing in this program stores to the word, so it still holds its
    // initial value.
    EXPECT_EQ(process_capabilities.load(), cap_portable);
    capability_set const detected = detect_capabilities();
    for (test::kernel_cell const& c : test::every_kernel) {
        lookup_result const before = look_up(c.kind, c.type, cap_portable);
        lookup_result const after = look_up(c.kind, c.type, detected);
        EXPECT_EQ(before.kernel, after.kernel);
        EXPECT_EQ(before.used, after.used);
    }
}

} // namespace
} // namespace kelvara
