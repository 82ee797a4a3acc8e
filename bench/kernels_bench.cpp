// The kernels against their floors, in one run.
//
// kernel/NAME/n   the twenty kernels as find_kernel gives them (each runs the
//                 widest form this processor allows)
// form/NAME_LEVEL/n  each wider form at each level this processor runs
// floor/add_f32/n, floor/add_f64/n   n dependent additions: the latency floor
//                 of any sequential floating-point sum of n terms
// plain/NAME/n    the plain scalar loop of each integer kernel, one element
//                 at a time (kept scalar), and of each divergence calling the
//                 C library's logf
//
// Every call reads inputs that stay the same, so calls may overlap: the time
// is the throughput of back-to-back calls, the same for kernels and floors.
// Quote ratios from one run only; the machine may be shared and noisy.
#include "kernels/dispatch.h"
#include "kernels/kelvara.h"
#include "test/kernels/every_kernel.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// The plain loops must stay one element per step, whatever the optimiser.
#if defined(__clang__)
#define KELVARA_PLAIN_LOOP _Pragma("clang loop vectorize(disable) interleave(disable)")
#define KELVARA_PLAIN
#elif defined(__GNUC__)
#define KELVARA_PLAIN_LOOP
// GCC is held back by an attribute on the whole function, since the loop macro is empty here. A
// plain function without KELVARA_PLAIN would lose its one-element-per-step guarantee under this
// compiler.
#define KELVARA_PLAIN __attribute__((noinline, optimize("no-tree-vectorize", "no-unroll-loops")))
#else
#define KELVARA_PLAIN_LOOP
#define KELVARA_PLAIN
#endif

namespace {

using namespace kelvara;

// Lengths in elements, not bytes: at 65536 one vector takes 64 KiB as int8 and 512 KiB as
// binary64.
std::size_t const sizes[] = {16, 128, 384, 768, 1536, 4096, 65536};

// --- inputs, made once per type and length ----------------------------------

enum input_kind { spatial, distribution };

// The default covers the one-byte types, int8 and bits. For bits an element is therefore a whole
// byte, and n counts bytes.
std::size_t element_size(datatype type) {
    switch (type) {
    case datatype_f64: return 8;
    case datatype_f32: return 4;
    case datatype_f16: return 2;
    default: return 1;
    }
}

// Two vectors of n elements: normal values for the spatial metrics,
// positive ones for the divergences, uniform bytes for the integer types.
std::vector<unsigned char> make_input(datatype type, input_kind kind, std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    // The lower bound 2^-10 keeps the logarithms' arguments positive, and it lies above 2^-14, the
    // smallest normal binary16 value, so no draw is flushed to zero below.
    std::uniform_real_distribution<double> positive(0x1p-10, 1.0);
    // The 64 bytes after the last element stay zero and are not counted in n.
    std::vector<unsigned char> out(n * element_size(type) + 64);
    for (std::size_t i = 0; i < n; ++i) {
        // This draw is made for the byte types too, where v goes unused. It still advances the
        // generator, so moving it into the cases would change the bytes made for a given seed.
        double const v = kind == spatial ? normal(rng) : positive(rng);
        switch (type) {
        case datatype_f64: std::memcpy(&out[8 * i], &v, 8); break;
        case datatype_f32: {
            float const f = static_cast<float>(v);
            std::memcpy(&out[4 * i], &f, 4);
            break;
        }
        case datatype_f16: {
            // A binary16 word near v: sign, exponent and the top ten
            // fraction bits of the binary32 value (|v| is far from the
            // binary16 limits).
            float const f = static_cast<float>(v);
            std::uint32_t bits;
            std::memcpy(&bits, &f, 4);
            std::uint32_t const e = (bits >> 23) & 0xFF;
            // The exponent is rebiased from 127 to 15, hence the 112, and the fraction is cut, not
            // rounded. Exponents below 113 become a zero that keeps its sign. For example -1.5 has
            // e = 127 and gives 0x8000 | 15 << 10 | 0x200 = 0xBE00.
            std::uint16_t w = static_cast<std::uint16_t>(((bits >> 16) & 0x8000) |
                                                          (e < 113 ? 0 : ((e - 112) << 10) | ((bits >> 13) & 0x3FF)));
            std::memcpy(&out[2 * i], &w, 2);
            break;
        }
        default: out[i] = static_cast<unsigned char>(rng()); break;
        }
    }
    return out;
}

struct inputs {
    std::vector<unsigned char> a, b;
};

// The reference points into a vector that grows, so it holds only until a later call adds a pair.
// The benchmark body asks once, then works from the data pointers.
inputs const& input_for(datatype type, input_kind kind, std::size_t n) {
    // One pair per (type, kind, n), made before the first iteration.
    static std::vector<std::pair<std::string, inputs>> made;
    // The length and the input kind are both part of the key: a spatial pair of 384 elements ends
    // in "/0/384", a distribution pair in "/1/384".
    std::string const key = std::to_string(type) + "/" + std::to_string(kind) + "/" + std::to_string(n);
    for (auto const& [k, v] : made)
        if (k == key) return v;
    // Seeds 1 and 2 make the two vectors differ. As the pair is shared, a kernel, its forms and
    // its plain loop are timed on the same data at each length.
    made.push_back({key, {make_input(type, kind, n, 1), make_input(type, kind, n, 2)}});
    return made.back().second;
}

// Times one function of the kernel signature. The element type is not checked against the
// function, because the inputs travel as void pointers, so type must be the one the function
// reads.
void run(benchmark::State& state, metric_kernel kernel, datatype type, input_kind kind) {
    std::size_t const n = static_cast<std::size_t>(state.range(0));
    inputs const& in = input_for(type, kind, n);
    void const* a = in.a.data();
    void const* b = in.b.data();
    for (auto _ : state) {
        // Passing the pointers through here on each turn keeps the compiler from treating the call
        // as a repeat of the last one and moving it out of the loop.
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        benchmark::DoNotOptimize(kernel(a, b, n, n));
    }
    // Items are elements, not calls: 1,000 iterations at n = 384 report 384,000 items.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// --- floors and plain loops ---------------------------------------------------

// n dependent binary32 additions of the elements of a.
KELVARA_PLAIN float floor_add_f32(void const* a_, void const*, std::size_t n, std::size_t) {
    auto const* a = static_cast<float const*>(a_);
    // Floating-point addition is not associative, so under strict semantics each step must wait
    // for the sum before it. That chain is what makes this a latency floor.
    float s = 0.0f;
    KELVARA_PLAIN_LOOP
    for (std::size_t i = 0; i < n; ++i) s += a[i];
    return s;
}

KELVARA_PLAIN float floor_add_f64(void const* a_, void const*, std::size_t n, std::size_t) {
    auto const* a = static_cast<double const*>(a_);
    double s = 0.0;
    KELVARA_PLAIN_LOOP
    for (std::size_t i = 0; i < n; ++i) s += a[i];
    // The sum is narrowed once, at the end, because the shared signature returns binary32.
    return static_cast<float>(s);
}

KELVARA_PLAIN float plain_sqeuclidean_i8(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const* a = static_cast<std::int8_t const*>(a_);
    auto const* b = static_cast<std::int8_t const*>(b_);
    std::uint32_t s = 0;
    KELVARA_PLAIN_LOOP
    for (std::size_t i = 0; i < n; ++i) {
        // The operands are promoted to int, so d lies in -255 to 255 and its square is at most
        // 65,025.
        std::int32_t const d = a[i] - b[i];
        s += static_cast<std::uint32_t>(d * d);
    }
    // The sum is read back as signed, so it has to stay below 2^31. Up to 33,025 elements even the
    // largest differences do; uniform bytes average about 10,922 per element, near 716 million at
    // n = 65536.
    return static_cast<float>(static_cast<std::int32_t>(s));
}

KELVARA_PLAIN float plain_cosine_i8(void const* a_, void const* b_, std::size_t n, std::size_t) {
    if (n == 0) return 1.0f;
    auto const* a = static_cast<std::int8_t const*>(a_);
    auto const* b = static_cast<std::int8_t const*>(b_);
    std::uint32_t ab = 0, aa = 0, bb = 0;
    KELVARA_PLAIN_LOOP
    for (std::size_t i = 0; i < n; ++i) {
        std::int32_t const x = a[i], y = b[i];
        // Negative products wrap modulo 2^32 and the signed conversion at the end restores them: 6
        // and -10 add up to 4294967292, which reads back as -4.
        ab += static_cast<std::uint32_t>(x * y);
        aa += static_cast<std::uint32_t>(x * x);
        bb += static_cast<std::uint32_t>(y * y);
    }
    // A zero vector also makes ab zero, so this return comes before the reciprocal square roots
    // could divide by zero.
    if (ab == 0) return 1.0f;
    float const ra = 1.0f / std::sqrt(static_cast<float>(static_cast<std::int32_t>(aa)));
    float const rb = 1.0f / std::sqrt(static_cast<float>(static_cast<std::int32_t>(bb)));
    // With a = (3, 4) and b = (4, 3), ab is 24 and both squared norms are 25, so the result is 1 -
    // 0.2 * 24 * 0.2 = 0.04. Each product is rounded, so regrouping them may change the last bit.
    return 1.0f - (ra * static_cast<float>(static_cast<std::int32_t>(ab))) * rb;
}

// Compares whole bytes through a table lookup on their exclusive or. As n counts bytes, the
// distance can reach 8 * n.
KELVARA_PLAIN float plain_hamming_b8(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const* a = static_cast<std::uint8_t const*>(a_);
    auto const* b = static_cast<std::uint8_t const*>(b_);
    std::uint32_t d = 0;
    KELVARA_PLAIN_LOOP
    for (std::size_t i = 0; i < n; ++i) d += popcount_table[a[i] ^ b[i]];
    return static_cast<float>(static_cast<std::int32_t>(d));
}

KELVARA_PLAIN float plain_jaccard_b8(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const* a = static_cast<std::uint8_t const*>(a_);
    auto const* b = static_cast<std::uint8_t const*>(b_);
    std::uint32_t both = 0, either = 0;
    KELVARA_PLAIN_LOOP
    for (std::size_t i = 0; i < n; ++i) {
        both += popcount_table[a[i] & b[i]];
        either += popcount_table[a[i] | b[i]];
    }
    // No bit set on either side, or n = 0, counts as distance 0; the division would otherwise be 0
    // / 0. As a normal case, 0x0C and 0x0A share one bit of three, which gives 1 - 1/3.
    if (either == 0) return 0.0f;
    return 1.0f - static_cast<float>(static_cast<std::int32_t>(both)) / static_cast<float>(static_cast<std::int32_t>(either));
}

// The divergences as plainly written, calling the C library's logf.
float clib_log(double ratio) { return std::log(static_cast<float>(ratio)); }

template <class element> float value_of(element x) { return x; }
// Binary16 elements are stored as integer words. Without this specialisation 0x3C00 would be
// converted as the number 15360 instead of 1.0.
template <> float value_of(std::uint16_t w) { return f16_to_f32(w); }

template <class element> KELVARA_PLAIN float plain_kullbackleibler(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const* a = static_cast<element const*>(a_);
    auto const* b = static_cast<element const*>(b_);
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        float const x = value_of(a[i]), y = value_of(b[i]);
        // The epsilon is added and the ratio taken in binary64; clib_log then narrows the ratio.
        // Leaving the epsilon aside, x = 0.5 and y = 0.25 add log(2) * 0.5, about 0.347.
        s += clib_log((double{x} + divergence_epsilon) / (double{y} + divergence_epsilon)) * x;
    }
    return s;
}

template <class element> KELVARA_PLAIN float plain_jensenshannon(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const* a = static_cast<element const*>(a_);
    auto const* b = static_cast<element const*>(b_);
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        float const x = value_of(a[i]), y = value_of(b[i]);
        // The mean is taken in binary32 and widened before the epsilon is added. Leaving the
        // epsilon aside, x = 0.75 and y = 0.25 give m = 0.5 and terms of about 0.304 and -0.173,
        // so the halved result is about 0.065.
        double const m = double{(x + y) * 0.5f} + divergence_epsilon;
        s += clib_log((double{x} + divergence_epsilon) / m) * x;
        s += clib_log((double{y} + divergence_epsilon) / m) * y;
    }
    return s * 0.5f;
}

// Only the sum and the ratio are binary64 here: the logarithm is still the binary32 one, widened
// before it is multiplied.
KELVARA_PLAIN float plain_kullbackleibler_f64(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const* a = static_cast<double const*>(a_);
    auto const* b = static_cast<double const*>(b_);
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        s += double{clib_log((a[i] + divergence_epsilon) / (b[i] + divergence_epsilon))} * a[i];
    return static_cast<float>(s);
}

KELVARA_PLAIN float plain_jensenshannon_f64(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const* a = static_cast<double const*>(a_);
    auto const* b = static_cast<double const*>(b_);
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        // Unlike the template above, the mean is formed in binary64 as well.
        double const m = (a[i] + b[i]) * 0.5 + divergence_epsilon;
        s += double{clib_log((a[i] + divergence_epsilon) / m)} * a[i];
        s += double{clib_log((b[i] + divergence_epsilon) / m)} * b[i];
    }
    return static_cast<float>(s) * 0.5f;
}

// --- registration -------------------------------------------------------------


input_kind kind_of(metric_kind kind) {
    // The divergences take logarithms of ratios, and normal values of mixed sign would turn those
    // into NaN.
    return kind == metric_kullbackleibler || kind == metric_jensenshannon ? distribution : spatial;
}

// Everything needed to register one function that does not come from find_kernel. The type and
// kind must suit the kernel, as they choose the inputs it reads.
struct other_row {
    std::string name;
    metric_kernel kernel;
    datatype type;
    input_kind kind;
};

std::vector<other_row> others() {
    std::vector<other_row> rows = {
        {"floor/add_f32", floor_add_f32, datatype_f32, spatial},
        {"floor/add_f64", floor_add_f64, datatype_f64, spatial},
        {"plain/sqeuclidean_i8", plain_sqeuclidean_i8, datatype_i8, spatial},
        {"plain/cosine_i8", plain_cosine_i8, datatype_i8, spatial},
        {"plain/hamming_b8", plain_hamming_b8, datatype_b8, spatial},
        {"plain/jaccard_b8", plain_jaccard_b8, datatype_b8, spatial},
        {"plain/kullbackleibler_f64", plain_kullbackleibler_f64, datatype_f64, distribution},
        {"plain/jensenshannon_f64", plain_jensenshannon_f64, datatype_f64, distribution},
        {"plain/kullbackleibler_f32", plain_kullbackleibler<float>, datatype_f32, distribution},
        {"plain/jensenshannon_f32", plain_jensenshannon<float>, datatype_f32, distribution},
        {"plain/kullbackleibler_f16", plain_kullbackleibler<std::uint16_t>, datatype_f16, distribution},
        {"plain/jensenshannon_f16", plain_jensenshannon<std::uint16_t>, datatype_f16, distribution},
    };
    // Indexed by isa_level, so the order must follow that enumeration; the same holds for the
    // forms array below.
    char const* const level_names[isa_level_count] = {"baseline", "avx2", "avx512"};
    struct form {
        char const* name;
        datatype type;
        input_kind kind;
        metric_kernel forms[isa_level_count];
    };
#if KELVARA_WIDE_FORMS
#define KELVARA_FORMS(name) {baseline::name, avx2::name, avx512::name}
// The null entry marks a level without a form of its own, which the loop below skips.
#define KELVARA_FORMS_TO_AVX2(name) {baseline::name, avx2::name, nullptr}
#else
// Only the baseline names are mentioned here, so the table builds where the wider forms are not
// compiled.
#define KELVARA_FORMS(name) {baseline::name, nullptr, nullptr}
#define KELVARA_FORMS_TO_AVX2(name) {baseline::name, nullptr, nullptr}
#endif
    form const forms[] = {
        {"sqeuclidean_i8", datatype_i8, spatial, KELVARA_FORMS(sqeuclidean_i8)},
        {"cosine_i8", datatype_i8, spatial, KELVARA_FORMS(cosine_i8)},
        {"hamming_b8", datatype_b8, spatial, KELVARA_FORMS(hamming_b8)},
        {"jaccard_b8", datatype_b8, spatial, KELVARA_FORMS(jaccard_b8)},
        {"kullbackleibler_f64", datatype_f64, distribution, KELVARA_FORMS(kullbackleibler_f64)},
        {"jensenshannon_f64", datatype_f64, distribution, KELVARA_FORMS(jensenshannon_f64)},
        {"kullbackleibler_f32", datatype_f32, distribution, KELVARA_FORMS(kullbackleibler_f32)},
        {"jensenshannon_f32", datatype_f32, distribution, KELVARA_FORMS(jensenshannon_f32)},
        {"kullbackleibler_f16", datatype_f16, distribution, KELVARA_FORMS(kullbackleibler_f16)},
        {"jensenshannon_f16", datatype_f16, distribution, KELVARA_FORMS(jensenshannon_f16)},
        {"sqeuclidean_f16", datatype_f16, spatial, KELVARA_FORMS_TO_AVX2(sqeuclidean_f16)},
        {"inner_f16", datatype_f16, spatial, KELVARA_FORMS_TO_AVX2(inner_f16)},
        {"cosine_f16", datatype_f16, spatial, KELVARA_FORMS_TO_AVX2(cosine_f16)},
    };
    // Bounds the loop at what this processor supports: calling a wider form could stop the run
    // with an illegal instruction. At level avx512 the table yields 36 rows, ten kernels at three
    // levels and three at two.
    isa_level const widest = detect_isa_level();
    for (form const& f : forms)
        for (int level = 0; level <= widest; ++level)
            if (f.forms[level] != nullptr)
                rows.push_back({std::string("form/") + f.name + "_" + level_names[level], f.forms[level], f.type, f.kind});
    return rows;
}

void register_all() {
    for (test::kernel_cell const& k : test::every_kernel) {
        metric_kernel kernel;
        capability_set used;
        find_kernel(k.kind, k.type, cap_portable, &kernel, &used);
        auto* b = benchmark::RegisterBenchmark((std::string("kernel/") + k.name).c_str(), run, kernel, k.type,
                                               kind_of(k.kind));
        // Each length becomes the number at the end of the benchmark's name and comes back to the
        // timed function as state.range(0).
        for (std::size_t n : sizes) b->Arg(static_cast<std::int64_t>(n));
    }
    for (other_row const& o : others()) {
        auto* b = benchmark::RegisterBenchmark(o.name.c_str(), run, o.kernel, o.type, o.kind);
        for (std::size_t n : sizes) b->Arg(static_cast<std::int64_t>(n));
    }
}

} // namespace

int main(int argc, char** argv) {
    // Registration has to come before the run below, which sees only what is registered by then.
    register_all();
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the flags it knows, so whatever is left is a mistyped or
    // unsupported argument and ends the program before anything is timed.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    char const* const level_names[isa_level_count] = {"baseline", "avx2", "avx512"};
    // Stored with the results, so that the kernel figures can be read against the level in use.
    benchmark::AddCustomContext("kelvara_isa_level", level_names[running_isa_level()]);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
