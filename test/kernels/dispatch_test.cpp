// Every form of every kernel that this machine can run, each instruction-set
// level forced in turn, against the straightforward forms of reference.h, bit
// for bit (NaN-ness where the result is NaN): over every length to 300 and
// longer ones around the block sizes, every start offset to 63 bytes that the
// element type allows, and random, extreme and special values. The bytes
// around each vector are poison, so a form that reads outside a[0..n) or
// b[0..n) and lets it count gives a different result; on Linux the vectors
// also end where an inaccessible page starts, so a read beyond them faults.
#include "kernels/binary32_steps.h"
#include "kernels/dispatch.h"
#include "kernels/kelvara.h"
#include "kernels/log_block.h"
#if defined(__aarch64__)
#include "kernels/neon_log.h"
#endif
#include "test/kernels/bits.h"
#include "test/kernels/every_kernel.h"
#include "test/kernels/reference.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kelvara {
namespace {

using test::describe;

#if defined(__aarch64__)
// On aarch64 the baseline forms are NEON; level 1 has the dot-product instructions.
char const* const level_names[isa_level_count] = {"baseline", "dotprod", "none"};
#else
char const* const level_names[isa_level_count] = {"baseline", "avx2", "avx512"};
#endif

std::size_t element_size(datatype type) {
    switch (type) {
    case datatype_f64: return 8;
    case datatype_f32: return 4;
    case datatype_f16: return 2;
    default: return 1;
    }
}

// --- the reference of each (kind, type) -------------------------------------

std::vector<float> decoded(void const* words, std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t w;
        std::memcpy(&w, static_cast<char const*>(words) + 2 * i, 2);
        out[i] = f16_to_f32(w);
    }
    return out;
}

float reference_of(metric_kind kind, datatype type, void const* a_, void const* b_, std::size_t n) {
    // The vectors may start at any offset the type allows; the references
    // take typed pointers, so a copy gives them their natural alignment.
    std::size_t const size = element_size(type);
    std::vector<double> ca(n + 1), cb(n + 1);
    // Empty vectors may come as null pointers, which memcpy must not get
    // even for no bytes (UBSan's nonnull check).
    if (n != 0) {
        std::memcpy(ca.data(), a_, n * size);
        std::memcpy(cb.data(), b_, n * size);
    }
    void const* a = ca.data();
    void const* b = cb.data();
    auto const f64 = [](void const* p) { return static_cast<double const*>(p); };
    auto const f32 = [](void const* p) { return static_cast<float const*>(p); };
    auto const i8 = [](void const* p) { return static_cast<std::int8_t const*>(p); };
    auto const b8 = [](void const* p) { return static_cast<std::uint8_t const*>(p); };
    if (type == datatype_f16) {
        std::vector<float> const x = decoded(a, n), y = decoded(b, n);
        return reference_of(kind, datatype_f32, x.data(), y.data(), n);
    }
    switch (type * 256 + kind) {
    case datatype_f64 * 256 + metric_sqeuclidean: return reference::sqeuclidean_f64(f64(a), f64(b), n);
    case datatype_f64 * 256 + metric_inner: return reference::inner_f64(f64(a), f64(b), n);
    case datatype_f64 * 256 + metric_cosine: return reference::cosine_f64(f64(a), f64(b), n);
    case datatype_f64 * 256 + metric_kullbackleibler: return reference::kullbackleibler_f64(f64(a), f64(b), n);
    case datatype_f64 * 256 + metric_jensenshannon: return reference::jensenshannon_f64(f64(a), f64(b), n);
    case datatype_f32 * 256 + metric_sqeuclidean: return reference::sqeuclidean_f32(f32(a), f32(b), n);
    case datatype_f32 * 256 + metric_inner: return reference::inner_f32(f32(a), f32(b), n);
    case datatype_f32 * 256 + metric_cosine: return reference::cosine_f32(f32(a), f32(b), n);
    case datatype_f32 * 256 + metric_kullbackleibler: return reference::kullbackleibler_f32(f32(a), f32(b), n);
    case datatype_f32 * 256 + metric_jensenshannon: return reference::jensenshannon_f32(f32(a), f32(b), n);
    case datatype_i8 * 256 + metric_sqeuclidean: return reference::sqeuclidean_i8(i8(a), i8(b), n);
    case datatype_i8 * 256 + metric_inner:
    case datatype_i8 * 256 + metric_cosine: return reference::cosine_i8(i8(a), i8(b), n);
    case datatype_b8 * 256 + metric_hamming: return reference::hamming_b8(b8(a), b8(b), n);
    case datatype_b8 * 256 + metric_jaccard: return reference::jaccard_b8(b8(a), b8(b), n);
    }
    ADD_FAILURE() << "no reference for kind " << kind << " and type " << type;
    return 0.0f;
}

// --- what is run: every public kernel, and every form at every level --------

struct subject {
    std::string name;
    metric_kind kind;
    datatype type;
    metric_kernel kernel;
};

struct form_row {
    char const* name;
    metric_kind kind;
    datatype type;
    metric_kernel forms[isa_level_count]; // null where the level is not compiled
};

#if KELVARA_WIDE_FORMS
#define KELVARA_FORMS(name) {baseline::name, avx2::name, avx512::name}
#define KELVARA_FORMS_TO_AVX2(name) {baseline::name, avx2::name, nullptr}
#else
#define KELVARA_FORMS(name) {baseline::name, nullptr, nullptr}
#define KELVARA_FORMS_TO_AVX2(name) {baseline::name, nullptr, nullptr}
#endif
// The signed 8-bit kernels also have aarch64 dot-product forms.
#if KELVARA_ARM_DOTPROD_FORMS
#define KELVARA_FORMS_I8(name) {baseline::name, dotprod::name, nullptr}
#else
#define KELVARA_FORMS_I8(name) KELVARA_FORMS(name)
#endif

form_row const form_rows[] = {
    {"sqeuclidean_i8", metric_sqeuclidean, datatype_i8, KELVARA_FORMS_I8(sqeuclidean_i8)},
    {"cosine_i8", metric_cosine, datatype_i8, KELVARA_FORMS_I8(cosine_i8)},
    {"hamming_b8", metric_hamming, datatype_b8, KELVARA_FORMS(hamming_b8)},
    {"jaccard_b8", metric_jaccard, datatype_b8, KELVARA_FORMS(jaccard_b8)},
    {"kullbackleibler_f64", metric_kullbackleibler, datatype_f64, KELVARA_FORMS(kullbackleibler_f64)},
    {"jensenshannon_f64", metric_jensenshannon, datatype_f64, KELVARA_FORMS(jensenshannon_f64)},
    {"kullbackleibler_f32", metric_kullbackleibler, datatype_f32, KELVARA_FORMS(kullbackleibler_f32)},
    {"jensenshannon_f32", metric_jensenshannon, datatype_f32, KELVARA_FORMS(jensenshannon_f32)},
    {"kullbackleibler_f16", metric_kullbackleibler, datatype_f16, KELVARA_FORMS(kullbackleibler_f16)},
    {"jensenshannon_f16", metric_jensenshannon, datatype_f16, KELVARA_FORMS(jensenshannon_f16)},
    {"sqeuclidean_f16", metric_sqeuclidean, datatype_f16, KELVARA_FORMS_TO_AVX2(sqeuclidean_f16)},
    {"inner_f16", metric_inner, datatype_f16, KELVARA_FORMS_TO_AVX2(inner_f16)},
    {"cosine_f16", metric_cosine, datatype_f16, KELVARA_FORMS_TO_AVX2(cosine_f16)},
};


// The public kernels as the lookup gives them (each runs the form of the
// running level), then each form at each level this machine runs.
std::vector<subject> subjects() {
    std::vector<subject> out;
    for (test::kernel_cell const& c : test::every_kernel) {
        metric_kernel kernel;
        capability_set used;
        find_kernel(c.kind, c.type, cap_portable, &kernel, &used);
        out.push_back({c.name, c.kind, c.type, kernel});
    }
    isa_level const widest = detect_isa_level();
    for (form_row const& row : form_rows)
        for (int level = 0; level <= widest; ++level)
            if (row.forms[level] != nullptr)
                out.push_back({std::string(row.name) + "_" + level_names[level], row.kind, row.type, row.forms[level]});
    return out;
}

// --- inputs -----------------------------------------------------------------

enum value_kind : int {
    values_random,     // uniform bit patterns for integers and binary16; signed values of spread magnitude
    values_positive,   // non-negative values with zeros among them, as distributions are
    values_extremes,   // the ends of each range, zeros, infinities and NaN
    values_kind_count,
};

char const* const value_names[values_kind_count] = {"random", "positive", "extremes"};

// n elements of the type, written into out (which need not be aligned).
void fill(datatype type, value_kind kind, std::mt19937_64& rng, unsigned char* out, std::size_t n) {
    std::uniform_int_distribution<int> exponent(-20, 20), pick(0, 1 << 30);
    std::uniform_real_distribution<double> unit(1.0, 2.0);
    auto const spread = [&](bool positive) {
        double const magnitude = std::ldexp(unit(rng), exponent(rng));
        if (positive) return pick(rng) % 8 == 0 ? 0.0 : magnitude;
        return pick(rng) % 2 ? -magnitude : magnitude;
    };
    constexpr double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    double const special64[] = {0.0, -0.0, 1.0, -1.0, inf, -inf, nan, 1e300, -1e300, 4.9e-324, 1e-30, 3e38};
    float const special32[] = {0.0f, -0.0f, 1.0f, -1.0f, std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                               3.4e38f, -3.4e38f, 1.4e-45f, 1e-30f, 1e20f};
    std::uint16_t const special16[] = {0x0000, 0x8000, 0x0001, 0x8001, 0x03FF, 0x3C00, 0xBC00,
                                       0x7BFF, 0xFBFF, 0x7C00, 0xFC00, 0x7E00, 0x7FFF};
    std::int8_t const special8[] = {-128, 127, 0, -1, 1, -127};
    std::uint8_t const bits8[] = {0x00, 0xFF, 0x80, 0x01, 0x7F, 0xFE};
    for (std::size_t i = 0; i < n; ++i) {
        unsigned const p = static_cast<unsigned>(pick(rng));
        switch (type) {
        case datatype_f64: {
            double const v = kind == values_extremes ? special64[p % std::size(special64)] : spread(kind == values_positive);
            std::memcpy(out + 8 * i, &v, 8);
            break;
        }
        case datatype_f32: {
            float const v = kind == values_extremes ? special32[p % std::size(special32)]
                                                    : static_cast<float>(spread(kind == values_positive));
            std::memcpy(out + 4 * i, &v, 4);
            break;
        }
        case datatype_f16: {
            std::uint16_t v = static_cast<std::uint16_t>(rng());
            if (kind == values_extremes) v = special16[p % std::size(special16)];
            if (kind == values_positive) v = p % 8 == 0 ? 0 : static_cast<std::uint16_t>(v & 0x7FFF);
            std::memcpy(out + 2 * i, &v, 2);
            break;
        }
        case datatype_i8: {
            std::int8_t v = static_cast<std::int8_t>(rng());
            if (kind == values_extremes) v = special8[p % std::size(special8)];
            if (kind == values_positive) v = static_cast<std::int8_t>(v & 0x7F);
            std::memcpy(out + i, &v, 1);
            break;
        }
        default: {
            std::uint8_t v = static_cast<std::uint8_t>(rng());
            if (kind == values_extremes) v = bits8[p % std::size(bits8)];
            if (kind == values_positive) v = static_cast<std::uint8_t>(v & rng()); // sparser bits
            out[i] = v;
        }
        }
    }
}

// Two vectors at the given byte offsets in buffers filled with poison: 0xFF
// bytes, which are NaN for the floating-point types, -1 for signed bytes and
// eight set bits for bit-packed bytes.
struct vector_pair {
    std::vector<unsigned char> a, b;
    unsigned char* pa;
    unsigned char* pb;
};

constexpr std::size_t slack = 128;

vector_pair make_pair(datatype type, value_kind kind, std::mt19937_64& rng, std::size_t n, std::size_t offset_a,
                      std::size_t offset_b) {
    std::size_t const bytes = n * element_size(type);
    vector_pair v{std::vector<unsigned char>(bytes + 2 * slack, 0xFF), std::vector<unsigned char>(bytes + 2 * slack, 0xFF),
                  nullptr, nullptr};
    // Offsets from a 64-byte boundary of the buffer.
    auto const aligned = [](std::vector<unsigned char>& buffer) {
        auto const address = reinterpret_cast<std::uintptr_t>(buffer.data());
        return buffer.data() + ((64 - address % 64) % 64);
    };
    v.pa = aligned(v.a) + offset_a;
    v.pb = aligned(v.b) + offset_b;
    fill(type, kind, rng, v.pa, n);
    fill(type, kind, rng, v.pb, n);
    return v;
}

testing::AssertionResult agrees(subject const& s, void const* a, void const* b, std::size_t n) {
    float const got = s.kernel(a, b, n, n);
    float const expected = reference_of(s.kind, s.type, a, b, n);
    testing::AssertionResult r = test::same_bits(got, expected);
    if (!r) r << " for n = " << n;
    return r;
}

// At most this many failures are reported per subject and test: one shows
// the fault; hundreds would hide the summary.
constexpr int failures_shown = 8;

void PrintTo(subject const& s, std::ostream* os) { *os << s.name; }

class differential : public testing::TestWithParam<subject> {};

std::string subject_name(testing::TestParamInfo<subject> const& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(forms, differential, testing::ValuesIn(subjects()), subject_name);

TEST_P(differential, every_length_to_300_at_shifting_offsets) {
    subject const& s = GetParam();
    std::size_t const size = element_size(s.type);
    std::mt19937_64 rng(std::hash<std::string>{}(s.name));
    int failures = 0;
    for (int kind = 0; kind < values_kind_count; ++kind)
        for (std::size_t n = 0; n <= 300; ++n) {
            // Offsets cycle through 0 to 63 bytes in steps of the element
            // size, a and b out of step with each other.
            std::size_t const oa = (n * size) % 64 / size * size, ob = (n * 37 + 11) * size % 64 / size * size;
            vector_pair const v = make_pair(s.type, static_cast<value_kind>(kind), rng, n, oa, ob);
            testing::AssertionResult const r = agrees(s, v.pa, v.pb, n);
            if (!r && failures++ < failures_shown)
                ADD_FAILURE() << s.name << ", " << value_names[kind] << " values, offsets " << oa << " and " << ob
                              << ": " << r.message();
        }
}

TEST_P(differential, every_offset_around_block_lengths) {
    subject const& s = GetParam();
    std::size_t const size = element_size(s.type);
    std::mt19937_64 rng(std::hash<std::string>{}(s.name) + 1);
    std::size_t const lengths[] = {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255, 256, 257};
    int failures = 0;
    for (std::size_t n : lengths)
        for (std::size_t oa = 0; oa < 64; oa += size) {
            std::size_t const ob = (63 - oa) / size * size;
            vector_pair const v = make_pair(s.type, values_random, rng, n, oa, ob);
            testing::AssertionResult const r = agrees(s, v.pa, v.pb, n);
            if (!r && failures++ < failures_shown)
                ADD_FAILURE() << s.name << ", offsets " << oa << " and " << ob << ": " << r.message();
        }
}

TEST_P(differential, long_vectors_around_block_lengths) {
    subject const& s = GetParam();
    std::mt19937_64 rng(std::hash<std::string>{}(s.name) + 2);
    std::size_t const lengths[] = {383, 384, 385, 511, 512, 513, 1023, 1024, 1025, 1536, 4095, 4096, 4097, 65536 + 77};
    int failures = 0;
    for (int kind = 0; kind < values_kind_count; ++kind)
        for (std::size_t n : lengths) {
            vector_pair const v = make_pair(s.type, static_cast<value_kind>(kind), rng, n, 0, 0);
            testing::AssertionResult const r = agrees(s, v.pa, v.pb, n);
            if (!r && failures++ < failures_shown)
                ADD_FAILURE() << s.name << ", " << value_names[kind] << " values: " << r.message();
        }
}

#if defined(__linux__)
// Each vector ends exactly where an inaccessible page begins: a form whose
// last block reads past n faults here instead of passing by luck.
TEST_P(differential, reads_end_at_the_last_element) {
    subject const& s = GetParam();
    std::size_t const size = element_size(s.type);
    std::size_t const page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::size_t const span = 2 * page;
    auto* const region =
        static_cast<unsigned char*>(mmap(nullptr, 2 * (span + page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(region, MAP_FAILED);
    unsigned char* const end_a = region + span;
    unsigned char* const end_b = region + 2 * span + page;
    ASSERT_EQ(mprotect(end_a, page, PROT_NONE), 0);
    ASSERT_EQ(mprotect(end_b, page, PROT_NONE), 0);
    std::mt19937_64 rng(std::hash<std::string>{}(s.name) + 3);
    int failures = 0;
    for (std::size_t n = 0; n <= 300; ++n) {
        unsigned char* const a = end_a - n * size;
        unsigned char* const b = end_b - n * size;
        fill(s.type, values_random, rng, a, n);
        fill(s.type, values_random, rng, b, n);
        testing::AssertionResult const r = agrees(s, a, b, n);
        if (!r && failures++ < failures_shown) ADD_FAILURE() << s.name << ": " << r.message();
    }
    munmap(region, 2 * (span + page));
}
#endif

// --- integer sums: wrapping like one 32-bit accumulator ---------------------

// Lengths at which the 32-bit sums of extreme elements leave the signed range
// and wrap: 33,025 and 33,026 pairs of 127 and -128 for the squared
// distance, 131,071 and 131,072 elements of -128 for the squared norms, and
// lengths past them that are no multiple of any block.
TEST(integer_forms, sums_wrap_modulo_two_to_the_32_in_every_form) {
    isa_level const widest = detect_isa_level();
    std::vector<std::int8_t> const high(131072 + 333, 127), low(131072 + 333, -128);
    std::vector<std::uint8_t> const all_set(8 * (131072 + 333), 0xFF), none(8 * (131072 + 333), 0x00);
    std::size_t const lengths[] = {33025, 33026, 33027, 131071, 131072, 131073, 131072 + 333};
    for (form_row const& row : form_rows)
        for (int level = 0; level <= widest; ++level) {
            metric_kernel const form = row.forms[level];
            if (form == nullptr || (row.type != datatype_i8 && row.type != datatype_b8)) continue;
            for (std::size_t n : lengths) {
                if (row.type == datatype_i8) {
                    EXPECT_TRUE(test::same_bits(form(high.data(), low.data(), n, n),
                                                reference_of(row.kind, row.type, high.data(), low.data(), n)))
                        << row.name << " at " << level_names[level] << ", n = " << n << ", 127 against -128";
                    EXPECT_TRUE(test::same_bits(form(low.data(), low.data(), n, n),
                                                reference_of(row.kind, row.type, low.data(), low.data(), n)))
                        << row.name << " at " << level_names[level] << ", n = " << n << ", -128 against -128";
                } else {
                    // Up to a million bytes of set bits: counts to 2^23, exact,
                    // and the union of a full and an empty vector.
                    EXPECT_TRUE(test::same_bits(form(all_set.data(), none.data(), 8 * n, 8 * n),
                                                reference_of(row.kind, row.type, all_set.data(), none.data(), 8 * n)))
                        << row.name << " at " << level_names[level] << ", n = " << 8 * n;
                }
            }
        }
}

// --- how the binary16 kernels read a word ------------------------------------

// The kernels read binary16 words by a shorter route than f16_to_f32; it
// must give the same bits for every word, subnormals, zeros of both signs
// and the words with exponent field 31 included.
TEST(binary16_reading, every_word_reads_as_f16_to_f32_decodes_it) {
    int failures = 0;
    for (std::uint32_t w = 0; w <= 0xFFFF; ++w) {
        auto const word = static_cast<std::uint16_t>(w);
        std::uint32_t const got = std::bit_cast<std::uint32_t>(binary32_of(word));
        std::uint32_t const expected = std::bit_cast<std::uint32_t>(f16_to_f32(word));
        if (got != expected && failures++ < failures_shown)
            ADD_FAILURE() << "word 0x" << std::hex << w << ": 0x" << got << " instead of 0x" << expected;
    }
}

// The divergences' wider forms decode a block of words in vector lanes
// (load_f16 of kernels/lanes.h), not through binary32_of. Every word is read
// that way here, as a, in every lane of a first block and of the blocks after
// it; and every non-negative word as b, at every position of the two blocks
// (w -> 40503 w + 12345 + 7919 i is a permutation of the words for each
// position i). The b words are kept non-negative, so that a negative ratio's
// NaN does not hide a wrong reading in the rest of the sum.
TEST(binary16_reading, every_word_in_the_divergences_blocks) {
    isa_level const widest = detect_isa_level();
    constexpr std::size_t n = 32; // two blocks of the widest form, four of AVX2's
    std::uint16_t a[n], b[n];
    int failures = 0;
    for (form_row const& row : form_rows) {
        if (row.type != datatype_f16 || (row.kind != metric_kullbackleibler && row.kind != metric_jensenshannon)) continue;
        for (std::uint32_t w = 0; w <= 0xFFFF; ++w) {
            for (std::size_t i = 0; i < n; ++i) {
                a[i] = static_cast<std::uint16_t>(w);
                b[i] = static_cast<std::uint16_t>((w * 40503u + 12345u + i * 7919u) & 0x7FFFu);
            }
            float const expected = reference_of(row.kind, row.type, a, b, n);
            for (int level = 0; level <= widest; ++level) {
                if (row.forms[level] == nullptr) continue;
                testing::AssertionResult const r = test::same_bits(row.forms[level](a, b, n, n), expected);
                if (!r && failures++ < failures_shown)
                    ADD_FAILURE() << row.name << " at " << level_names[level] << ", word 0x" << std::hex << w << ": "
                                  << r.message();
            }
        }
    }
}

// --- the logarithms of a block -------------------------------------------------

#if KELVARA_WIDE_FORMS
KELVARA_TARGET_AVX2 void logarithms_by_8(float const* x, float* out, std::size_t n) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, avx2::log8(_mm256_loadu_ps(x + i)));
}

KELVARA_TARGET_AVX512 void logarithms_by_16(float const* x, float* out, std::size_t n) {
    for (std::size_t i = 0; i + 16 <= n; i += 16) _mm512_storeu_ps(out + i, avx512::log16(_mm512_loadu_ps(x + i)));
}
#endif

// Each lane of a block must be log_f32 of that lane, bit for bit: over every
// binary32 value in [1/16, 16), where most ratios lie and where the fast
// path's rounding test turns a few inputs per thousand over to log_f32, and
// over every 61st bit pattern of the rest (zeros, subnormals, infinities,
// NaNs and negatives among them).
TEST(block_logarithm, every_lane_is_log_f32_of_it) {
#if KELVARA_WIDE_FORMS
    isa_level const widest = detect_isa_level();
    if (widest < isa_avx2) GTEST_SKIP() << "this processor runs no block form";
    constexpr std::size_t chunk = 1 << 16;
    std::vector<float> x(chunk), by_8(chunk), by_16(chunk);
    int failures = 0;
    auto const check = [&](std::size_t count) {
        logarithms_by_8(x.data(), by_8.data(), count);
        if (widest >= isa_avx512) logarithms_by_16(x.data(), by_16.data(), count);
        for (std::size_t j = 0; j < count; ++j) {
            float const expected = log_f32(x[j]);
            testing::AssertionResult r = test::same_value(by_8[j], expected);
            if (r && widest >= isa_avx512) r = test::same_value(by_16[j], expected);
            if (!r && failures++ < failures_shown)
                ADD_FAILURE() << "log of " << describe(x[j]) << ": " << r.message();
        }
    };
    // Under an emulator (KELVARA_TEST_EMULATED=1: memcheck, which runs the
    // tests twenty to fifty times slower) every 7th pattern of the ratios'
    // range and every 427th of all, odd steps that still meet every residue
    // of the low bits.
    char const* const emulated = std::getenv("KELVARA_TEST_EMULATED");
    std::uint32_t const step = emulated != nullptr && emulated[0] == '1' ? 7 : 1;
    std::uint32_t const from = std::bit_cast<std::uint32_t>(0.0625f), to = std::bit_cast<std::uint32_t>(16.0f);
    for (std::uint64_t v = from; v < to;) {
        std::size_t count = 0;
        for (; count < chunk && v < to; v += step) x[count++] = std::bit_cast<float>(static_cast<std::uint32_t>(v));
        count -= count % 16;
        check(count);
    }
    std::uint64_t u = 0;
    while (u <= 0xFFFFFFFFu) {
        std::size_t count = 0;
        for (; count < chunk && u <= 0xFFFFFFFFu; u += 61 * step) x[count++] = std::bit_cast<float>(static_cast<std::uint32_t>(u));
        count -= count % 16;
        check(count);
    }
#else
    GTEST_SKIP() << "no block form is compiled in";
#endif
}

#if defined(__aarch64__)
// The same for the NEON block of four (kernels/neon_log.h), which the
// divergences' baseline forms use on aarch64.
TEST(block_logarithm, every_neon_lane_is_log_f32_of_it) {
    constexpr std::size_t chunk = 1 << 16;
    std::vector<float> x(chunk), by_4(chunk);
    int failures = 0;
    auto const check = [&](std::size_t count) {
        for (std::size_t j = 0; j + 4 <= count; j += 4) vst1q_f32(by_4.data() + j, neon::log4(vld1q_f32(x.data() + j)));
        for (std::size_t j = 0; j < count; ++j) {
            testing::AssertionResult const r = test::same_value(by_4[j], log_f32(x[j]));
            if (!r && failures++ < failures_shown) ADD_FAILURE() << "log of " << describe(x[j]) << ": " << r.message();
        }
    };
    // Under emulation (KELVARA_TEST_EMULATED=1, set by the arm64 suite for
    // qemu) every 7th pattern of the ratios' range and every 427th of all,
    // odd steps that still meet every residue of the low bits: all of it
    // took a minute of the suite there.
    char const* const emulated = std::getenv("KELVARA_TEST_EMULATED");
    std::uint32_t const step = emulated != nullptr && emulated[0] == '1' ? 7 : 1;
    std::uint32_t const from = std::bit_cast<std::uint32_t>(0.0625f), to = std::bit_cast<std::uint32_t>(16.0f);
    for (std::uint64_t u = from; u < to;) {
        std::size_t count = 0;
        for (; count < chunk && u < to; u += step) x[count++] = std::bit_cast<float>(static_cast<std::uint32_t>(u));
        count -= count % 4;
        check(count);
    }
    std::uint64_t u = 0;
    while (u <= 0xFFFFFFFFu) {
        std::size_t count = 0;
        for (; count < chunk && u <= 0xFFFFFFFFu; u += 61 * step) x[count++] = std::bit_cast<float>(static_cast<std::uint32_t>(u));
        count -= count % 4;
        check(count);
    }
}
#endif

// --- the level ---------------------------------------------------------------

TEST(isa_level, detection_is_a_pure_query_that_the_kernels_follow) {
    isa_level const detected = detect_isa_level();
    EXPECT_EQ(detect_isa_level(), detected);
    EXPECT_GE(detected, isa_baseline);
    EXPECT_LT(detected, isa_level_count);
    if (!KELVARA_WIDE_FORMS && !KELVARA_ARM_DOTPROD_FORMS) {
        EXPECT_EQ(detected, isa_baseline) << "no wider form is compiled in";
    }
    EXPECT_EQ(running_isa_level(), detected);
    EXPECT_EQ(running_isa_word.load(), detected);
    std::printf("instruction-set level of the kernels here: %s\n", level_names[detected]);
}

// test:baseline runs this program where the processor reports baseline
// x86-64 only and says so in KELVARA_EXPECT_ISA_LEVEL: the kernels must then
// have chosen the baseline forms.
TEST(isa_level, is_what_the_run_expects) {
    char const* const expected = std::getenv("KELVARA_EXPECT_ISA_LEVEL");
    if (expected == nullptr) GTEST_SKIP() << "KELVARA_EXPECT_ISA_LEVEL is not set";
    EXPECT_STREQ(level_names[running_isa_level()], expected);
}

TEST(isa_level, detection_changes_no_lookup) {
    for (test::kernel_cell const& c : test::every_kernel) {
        metric_kernel before, after;
        capability_set used_before, used_after;
        find_kernel(c.kind, c.type, cap_portable, &before, &used_before);
        (void)running_isa_level();
        find_kernel(c.kind, c.type, detect_capabilities(), &after, &used_after);
        EXPECT_EQ(before, after) << c.name;
        EXPECT_EQ(used_after, cap_portable) << c.name;
    }
}

} // namespace
} // namespace kelvara
