// The kernels compiled with someone else's flags. scripts/test-flags.js
// compiles kernels/*.cpp as a user might (g++ or clang++, -O2 or -O3,
// -march=native or x86-64-v3/v4, -ffp-contract=fast, GCC's default
// contraction on aarch64) and links them with this program, which is always
// compiled with the project's own flags, so that its references are exact.
// Every kernel and every form the processor runs is held to the references
// of test/kernels/reference.h, bit for bit, a NaN result to the one pattern
// 0x7FC00000, over every length to 300 and longer ones, on values that make
// a fused or reordered sum show in the last bits. So is every instance of
// the batch algorithms the processor runs (kernels/batch_forms.h), over
// shapes that cross the tiles and the blocks of 16 vectors.
//
// The same references compiled with the flags under test (test/flags/plain.cpp)
// are counted too: where those flags contract, the plain loops must go
// wrong, which shows that the flags really fuse and that this check would
// see it. Prints one line per kernel; exits 1 on any mismatch of a kernel.
//
//   check [--expect-plain-fused]
#include "kernels/batch.h"
#include "kernels/batch_forms.h"
#include "kernels/dispatch.h"
#include "kernels/kelvara.h"
#include "test/flags/plain.h"
#include "test/kernels/every_kernel.h"
#include "test/kernels/reference.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kelvara {
namespace {

using test::element_size;

template <class result> result dispatch(metric_kind kind, datatype type, void const* a, void const* b, std::size_t n,
                                        bool plain) {
    auto const f64 = static_cast<double const*>(a), g64 = static_cast<double const*>(b);
    auto const f32 = static_cast<float const*>(a), g32 = static_cast<float const*>(b);
    auto const i8 = static_cast<std::int8_t const*>(a), j8 = static_cast<std::int8_t const*>(b);
    auto const b8 = static_cast<std::uint8_t const*>(a), c8 = static_cast<std::uint8_t const*>(b);
#define KELVARA_PICK(name, x, y) return plain ? plain::name(x, y, n) : reference::name(x, y, n)
    switch (type * 256 + kind) {
    case datatype_f64 * 256 + metric_sqeuclidean: KELVARA_PICK(sqeuclidean_f64, f64, g64);
    case datatype_f64 * 256 + metric_inner: KELVARA_PICK(inner_f64, f64, g64);
    case datatype_f64 * 256 + metric_cosine: KELVARA_PICK(cosine_f64, f64, g64);
    case datatype_f64 * 256 + metric_kullbackleibler: KELVARA_PICK(kullbackleibler_f64, f64, g64);
    case datatype_f64 * 256 + metric_jensenshannon: KELVARA_PICK(jensenshannon_f64, f64, g64);
    case datatype_f32 * 256 + metric_sqeuclidean: KELVARA_PICK(sqeuclidean_f32, f32, g32);
    case datatype_f32 * 256 + metric_inner: KELVARA_PICK(inner_f32, f32, g32);
    case datatype_f32 * 256 + metric_cosine: KELVARA_PICK(cosine_f32, f32, g32);
    case datatype_f32 * 256 + metric_kullbackleibler: KELVARA_PICK(kullbackleibler_f32, f32, g32);
    case datatype_f32 * 256 + metric_jensenshannon: KELVARA_PICK(jensenshannon_f32, f32, g32);
    case datatype_i8 * 256 + metric_sqeuclidean: KELVARA_PICK(sqeuclidean_i8, i8, j8);
    case datatype_i8 * 256 + metric_inner:
    case datatype_i8 * 256 + metric_cosine: KELVARA_PICK(cosine_i8, i8, j8);
    case datatype_b8 * 256 + metric_hamming: KELVARA_PICK(hamming_b8, b8, c8);
    case datatype_b8 * 256 + metric_jaccard: KELVARA_PICK(jaccard_b8, b8, c8);
    }
#undef KELVARA_PICK
    return 0.0f;
}

// The reference of (kind, type); binary16 words are decoded first and taken
// by the binary32 reference, as the kernels' contract says.
float expected_of(metric_kind kind, datatype type, void const* a, void const* b, std::size_t n, bool plain) {
    if (type == datatype_f16) {
        std::vector<float> x(n), y(n);
        for (std::size_t i = 0; i < n; ++i) {
            std::uint16_t u, v;
            std::memcpy(&u, static_cast<char const*>(a) + 2 * i, 2);
            std::memcpy(&v, static_cast<char const*>(b) + 2 * i, 2);
            x[i] = f16_to_f32(u);
            y[i] = f16_to_f32(v);
        }
        return dispatch<float>(kind, datatype_f32, x.data(), y.data(), n, plain);
    }
    return dispatch<float>(kind, type, a, b, n, plain);
}

struct subject {
    std::string name;
    metric_kind kind;
    datatype type;
    metric_kernel kernel;
};

#if KELVARA_WIDE_FORMS
char const* const level_names[isa_level_count] = {"baseline", "avx2", "avx512"};
#endif

std::vector<subject> subjects() {
    std::vector<subject> out;
    for (test::kernel_cell const& c : test::every_kernel) out.push_back({c.name, c.kind, c.type, c.kernel});
#if KELVARA_WIDE_FORMS
    // Every form the processor runs, not only the one the level picks: each
    // was compiled with the flags under test.
    struct row {
        char const* name;
        metric_kind kind;
        datatype type;
        metric_kernel forms[isa_level_count];
    };
#define KELVARA_ROW(name, kind, type) {#name, kind, type, {baseline::name, avx2::name, avx512::name}}
#define KELVARA_ROW2(name, kind, type) {#name, kind, type, {baseline::name, avx2::name, nullptr}}
    row const rows[] = {
        KELVARA_ROW(sqeuclidean_i8, metric_sqeuclidean, datatype_i8),
        KELVARA_ROW(cosine_i8, metric_cosine, datatype_i8),
        KELVARA_ROW(hamming_b8, metric_hamming, datatype_b8),
        KELVARA_ROW(jaccard_b8, metric_jaccard, datatype_b8),
        KELVARA_ROW(kullbackleibler_f64, metric_kullbackleibler, datatype_f64),
        KELVARA_ROW(jensenshannon_f64, metric_jensenshannon, datatype_f64),
        KELVARA_ROW(kullbackleibler_f32, metric_kullbackleibler, datatype_f32),
        KELVARA_ROW(jensenshannon_f32, metric_jensenshannon, datatype_f32),
        KELVARA_ROW(kullbackleibler_f16, metric_kullbackleibler, datatype_f16),
        KELVARA_ROW(jensenshannon_f16, metric_jensenshannon, datatype_f16),
        KELVARA_ROW2(sqeuclidean_f16, metric_sqeuclidean, datatype_f16),
        KELVARA_ROW2(inner_f16, metric_inner, datatype_f16),
        KELVARA_ROW2(cosine_f16, metric_cosine, datatype_f16),
    };
#undef KELVARA_ROW
#undef KELVARA_ROW2
    isa_level const widest = detect_isa_level();
    for (row const& r : rows)
        for (int level = 0; level <= widest; ++level)
            if (r.forms[level] != nullptr)
                out.push_back({std::string(r.name) + "_" + level_names[level], r.kind, r.type, r.forms[level]});
#endif
#if KELVARA_ARM_DOTPROD_FORMS
    // The NEON baseline forms of the integer kernels, and the dot-product
    // forms where the processor has them.
    out.push_back({"sqeuclidean_i8_baseline", metric_sqeuclidean, datatype_i8, baseline::sqeuclidean_i8});
    out.push_back({"cosine_i8_baseline", metric_cosine, datatype_i8, baseline::cosine_i8});
    if (detect_isa_level() >= isa_dotprod) {
        out.push_back({"sqeuclidean_i8_dotprod", metric_sqeuclidean, datatype_i8, dotprod::sqeuclidean_i8});
        out.push_back({"cosine_i8_dotprod", metric_cosine, datatype_i8, dotprod::cosine_i8});
    }
#endif
    return out;
}

// Values whose products and sums round at every step: magnitudes spread over
// 2^-20 to 2^20 with full significands, signs mixed (or non-negative with
// zeros, as distributions are), and now and then a special value.
void fill(datatype type, int kind, std::mt19937_64& rng, unsigned char* out, std::size_t n) {
    std::uniform_int_distribution<int> exponent(-20, 20), pick(0, 1 << 30);
    // A significand in [1, 2) from 52 random bits. Not uniform_real_distribution:
    // libstdc++ draws it through long double, which on aarch64 is binary128 in
    // software, and Clang leaves its logarithms to run time, so that under
    // qemu the draws alone took a minute of the check.
    auto const unit = [](std::mt19937_64& r) { return 1.0 + static_cast<double>(r() >> 12) * 0x1p-52; };
    constexpr double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    double const special[] = {0.0, -0.0, 1.0, -1.0, inf, -inf, nan, 3e38, 1e-30};
    for (std::size_t i = 0; i < n; ++i) {
        unsigned const p = static_cast<unsigned>(pick(rng));
        double v = std::ldexp(unit(rng), exponent(rng));
        if (kind == 0 && p % 2) v = -v;
        if (kind == 1 && p % 8 == 0) v = 0.0;
        if (kind == 2 && p % 16 == 0) v = special[p / 16 % std::size(special)];
        switch (type) {
        case datatype_f64: std::memcpy(out + 8 * i, &v, 8); break;
        case datatype_f32: {
            float const f = static_cast<float>(v);
            std::memcpy(out + 4 * i, &f, 4);
            break;
        }
        case datatype_f16: {
            auto w = static_cast<std::uint16_t>(rng());
            if (kind == 1) w = p % 8 == 0 ? 0 : static_cast<std::uint16_t>(w & 0x7FFF);
            std::memcpy(out + 2 * i, &w, 2);
            break;
        }
        default: out[i] = static_cast<unsigned char>(rng());
        }
    }
}

bool same(float got, float expected) {
    std::uint32_t const g = std::bit_cast<std::uint32_t>(got), e = std::bit_cast<std::uint32_t>(expected);
    if (std::isnan(expected)) return g == 0x7FC00000u;
    return g == e;
}

bool same_value(float got, float expected) {
    return (std::isnan(got) && std::isnan(expected)) || std::bit_cast<std::uint32_t>(got) == std::bit_cast<std::uint32_t>(expected);
}

// Lengths 0 to 300, then some around larger block sizes.
std::vector<std::size_t> lengths() {
    std::vector<std::size_t> out;
    for (std::size_t n = 0; n <= 300; ++n) out.push_back(n);
    for (std::size_t n : {511, 512, 513, 1023, 1024, 1025, 4097}) out.push_back(n);
    return out;
}

char const* const form_names[batch_detail::form_count] = {"portable", "baseline", "avx2", "avx512",
                                                          "simd128",  "neon",     "neon_dotprod"};

// The batch forms: m queries by n vectors of each kernel, in plain rows and
// packed, every result against the reference of its pair. Returns the
// number of wrong results and adds the cases to *cases.
long check_batch_form(batch_detail::batch_form form, long* cases, std::string* first) {
    std::size_t const m = 5, n = 19;
    long wrong = 0;
    for (test::kernel_cell const& c : test::every_kernel) {
        std::size_t const size = element_size(c.type);
        std::mt19937_64 rng(std::hash<std::string>{}(c.name));
        for (int kind = 0; kind < 3; ++kind)
            for (std::size_t d : {0, 1, 5, 37, 300}) {
                std::vector<unsigned char> q(m * d * size + 1), v(n * d * size + 1);
                fill(c.type, kind, rng, q.data(), m * d);
                fill(c.type, kind, rng, v.data(), n * d);
                std::vector<unsigned char> packed(packed_size(c.type, n, d) + 1);
                pack_vectors(c.type, v.data(), n, d * size, d, packed.data());
                for (bool in_blocks : {false, true}) {
                    std::vector<float> out(m * n, -1.0f);
                    batch_detail::job const j{c.kind, c.type, q.data(), m, d * size,
                                              in_blocks ? packed.data() : v.data(), n, d * size, in_blocks, d,
                                              out.data(), n};
                    bool const ran = batch_detail::run_form(form, j);
                    for (std::size_t i = 0; i < m; ++i)
                        for (std::size_t k = 0; k < n; ++k) {
                            // The references read whole elements at their natural alignment.
                            std::vector<double> a(d + 1), b(d + 1);
                            if (d != 0) {
                                std::memcpy(a.data(), q.data() + i * d * size, d * size);
                                std::memcpy(b.data(), v.data() + k * d * size, d * size);
                            }
                            float const expected = expected_of(c.kind, c.type, a.data(), b.data(), d, false);
                            ++*cases;
                            if (!ran || !same(out[i * n + k], expected)) {
                                if (wrong++ == 0) {
                                    char text[200];
                                    std::snprintf(text, sizeof text,
                                                  " (first: %s%s, d = %zu, pair (%zu, %zu), 0x%08X instead of 0x%08X)",
                                                  c.name, in_blocks ? " packed" : "", d, i, k,
                                                  std::bit_cast<std::uint32_t>(out[i * n + k]),
                                                  std::bit_cast<std::uint32_t>(expected));
                                    *first = text;
                                }
                            }
                        }
                }
            }
    }
    return wrong;
}

} // namespace
} // namespace kelvara

int main(int argc, char** argv) {
    using namespace kelvara;
    bool const expect_plain_fused = argc > 1 && std::strcmp(argv[1], "--expect-plain-fused") == 0;
    std::vector<std::size_t> const ns = lengths();
    long total = 0, wrong = 0, plain_wrong = 0;
    for (subject const& s : subjects()) {
        std::size_t const size = element_size(s.type);
        std::mt19937_64 rng(std::hash<std::string>{}(s.name.substr(0, s.name.find('_', s.name.find('_') + 1))));
        long cases = 0, mismatches = 0, plain_mismatches = 0;
        std::string first;
        for (int kind = 0; kind < 3; ++kind)
            for (std::size_t n : ns) {
                std::vector<unsigned char> a(n * size + 8), b(n * size + 8);
                fill(s.type, kind, rng, a.data() + size % 8, n);
                fill(s.type, kind, rng, b.data() + size % 8, n);
                void const* pa = a.data() + size % 8;
                void const* pb = b.data() + size % 8;
                float const got = s.kernel(pa, pb, n, n);
                float const expected = expected_of(s.kind, s.type, pa, pb, n, false);
                ++cases;
                if (!same(got, expected)) {
                    if (mismatches++ == 0) {
                        char text[160];
                        std::snprintf(text, sizeof text, " (first: n = %zu, 0x%08X instead of 0x%08X)", n,
                                      std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(expected));
                        first = text;
                    }
                }
                if (!same_value(expected_of(s.kind, s.type, pa, pb, n, true), expected)) ++plain_mismatches;
            }
        std::printf("%-28s %5ld cases, %5ld wrong%s; plain loops with these flags: %ld wrong\n", s.name.c_str(), cases,
                    mismatches, first.c_str(), plain_mismatches);
        total += cases;
        wrong += mismatches;
        plain_wrong += plain_mismatches;
    }
    for (int f = 0; f < batch_detail::form_count; ++f) {
        auto const form = static_cast<batch_detail::batch_form>(f);
        if (!batch_detail::form_runs(form)) continue;
        long cases = 0;
        std::string first;
        long const mismatches = check_batch_form(form, &cases, &first);
        std::printf("batch_%-22s %5ld cases, %5ld wrong%s\n", form_names[f], cases, mismatches, first.c_str());
        total += cases;
        wrong += mismatches;
    }
    std::printf("kernels: %ld of %ld results wrong; the plain loops compiled with the same flags: %ld wrong\n", wrong,
                total, plain_wrong);
    if (wrong != 0) return 1;
    if (expect_plain_fused && plain_wrong == 0) {
        std::printf("these flags were expected to fuse the plain loops, and nothing changed: the check sees nothing\n");
        return 1;
    }
    return 0;
}
