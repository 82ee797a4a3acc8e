// Exhaustive check of log_f32: every one of the 2^32 binary32 bit patterns,
// each computed twice, in the default floating-point mode and with
// flush-to-zero and denormals-are-zero set, and compared by bit pattern.
//
// - Positive finite inputs (all 2^31 - 2^23 - 1, subnormals included): the
//   expected result is the C library's binary64 log rounded to binary32,
//   except where that binary64 value lies within reference_slack binary64
//   ulps of a binary32 rounding midpoint. There a reference that is
//   correctly rounded decides:
//   - with MPFR (KELVARA_HAVE_MPFR): the logarithm computed directly at 24
//     bits with rounding to nearest (correct by MPFR's guarantee). The
//     extended-precision decision below is then checked against it on every
//     such input, and logl's error measured, so that the run without MPFR
//     stays sound;
//   - without MPFR: the long double logl rounded to binary32, where it lies
//     far enough from the midpoint to be certain (test/logarithm/extended_log.h);
//     an input it cannot decide fails the run.
//   The binary64 log only has to be within reference_slack ulps of ln x,
//   which a sample checks against the wider reference (MPFR at 128 bits, or
//   logl; a C library log is within about one ulp; the slack is 2^16).
// - +0 and -0: -inf; +inf: +inf; every NaN: a quiet NaN; every negative
//   number, -inf included: NaN.
//
// Prints the hardest inputs (those whose logarithm lies nearest a midpoint),
// which the unit test keeps as a table. Exit status 0 only if all agree.
//
//   kelvara_logarithm_exhaustive [threads]    (default: all processors)
//
// Where all 2^32 are too many (an emulated processor: test:arm64 runs this
// under qemu), a subset that keeps every input where rounding is at stake:
//
//   kelvara_logarithm_exhaustive --list-undecided FILE [threads]
//       writes every positive input whose logarithm log_f32's fast path
//       cannot round (its binary64 result lies near a binary32 midpoint), as
//       32-bit words; they are the same on every IEEE machine, since the
//       fast path's steps are single roundings that no build fuses
//       (kernels/exact.h). The inputs that the reference leaves to MPFR are
//       among them: the fast path errs by less than 2^15.3 binary64 ulps,
//       the C library's log by about one, and the fast path's band is 2^17.
//   kelvara_logarithm_exhaustive --stride N --undecided FILE [threads]
//       checks every Nth bit pattern, the inputs in FILE, and all of the
//       special ranges below (zeros, subnormals at both ends, the numbers
//       around 1, the largest numbers, infinities and NaNs, of both signs).
#include "kernels/exact.h"
#include "kernels/kelvara.h"
#include "test/logarithm/extended_log.h"
#include "kernels/log_fast_path.h"

#if KELVARA_HAVE_MPFR
#include <mpfr.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#define KELVARA_HAVE_MXCSR 1
#endif

#include <cstring>
#include <string>

namespace {

using kelvara::log_f32;

constexpr std::uint64_t reference_slack = 1u << 16; // binary64 ulps
constexpr std::uint64_t hard_band = 1u << 8;        // binary64 ulps: measure these closely
constexpr std::uint32_t sample_stride = 16381;      // every so many inputs checks the binary64 log
constexpr unsigned chunk_bits = 16;
constexpr std::uint64_t chunk_count = std::uint64_t{1} << (32 - chunk_bits);
constexpr std::size_t hardest_kept = 12;

std::uint32_t bits_of(float x) { return std::bit_cast<std::uint32_t>(x); }

struct hard_case {
    std::uint32_t input;
    std::uint32_t result;
    double distance; // |ln x - nearest midpoint| in binary32 ulps of the result
};

struct mismatch {
    std::uint32_t input;
    std::uint32_t got;
    std::uint32_t expected;
    bool flushing; // found with flush-to-zero and denormals-are-zero set
};

struct tally {
    std::uint64_t checked = 0;
    std::uint64_t decided_near_midpoint = 0; // by MPFR, or by logl without it
    std::uint64_t sampled = 0;
    double worst_binary64_log_error = 0; // binary64 ulps
    double worst_extended_log_error = 0; // ulps of logl, measured against MPFR
    std::uint64_t extended_undecided = 0;  // near-midpoint inputs logl cannot decide
    std::uint64_t extended_wrong = 0;      // decided by logl, and not as MPFR decides
    std::vector<std::uint32_t> extended_failures;
    std::vector<hard_case> hardest;
    std::vector<hard_case> double_rounded; // where the rounded binary64 log is wrong
    std::vector<mismatch> mismatches;
    std::uint64_t mismatch_count = 0;
};

#if KELVARA_HAVE_MPFR
constexpr char const* near_reference = "MPFR";
// Whether this run can check the decision a machine without MPFR makes.
bool const extended_checked = kelvara::test::extended_log_works();

// Per-thread MPFR variables.
struct scratch {
    mpfr_t input, narrow, wide, tmp;
    scratch() {
        mpfr_init2(input, 24);
        mpfr_init2(narrow, 24);
        mpfr_init2(wide, 128);
        mpfr_init2(tmp, 128);
    }
    ~scratch() {
        mpfr_clear(input);
        mpfr_clear(narrow);
        mpfr_clear(wide);
        mpfr_clear(tmp);
        mpfr_free_cache();
    }
    scratch(scratch const&) = delete;
    scratch& operator=(scratch const&) = delete;
};

// |ln x - r| in binary64 ulps of r.
double binary64_log_error(float x, double r, scratch& s) {
    mpfr_set_flt(s.input, x, MPFR_RNDN); // exact
    mpfr_log(s.wide, s.input, MPFR_RNDN);
    mpfr_sub_d(s.tmp, s.wide, r, MPFR_RNDN);
    double const ulp = std::nextafter(std::fabs(r), INFINITY) - std::fabs(r);
    return r == 0 ? mpfr_zero_p(s.wide) ? 0 : INFINITY : std::fabs(mpfr_get_d(s.tmp, MPFR_RNDN)) / ulp;
}

// The correctly rounded ln x and the distance of ln x from the midpoint on
// its side, in binary32 ulps of the result (measured only when asked).
float decide_near_midpoint(float x, scratch& s, tally& t, bool measure, double* distance) {
    mpfr_set_flt(s.input, x, MPFR_RNDN);
    mpfr_log(s.narrow, s.input, MPFR_RNDN);
    float const result = mpfr_get_flt(s.narrow, MPFR_RNDN); // exact: 24 bits

    // The decision a machine without MPFR makes must agree wherever it is
    // made, and logl must be as accurate as that decision assumes.
    mpfr_log(s.wide, s.input, MPFR_RNDN);
    if (extended_checked) {
        long double const l = std::log(static_cast<long double>(x));
        long double const magnitude = std::fabs(l);
        long double const ulp = std::nextafter(magnitude, std::numeric_limits<long double>::infinity()) - magnitude;
        mpfr_set_ld(s.tmp, l, MPFR_RNDN); // exact: 64 of 128 bits
        mpfr_sub(s.tmp, s.wide, s.tmp, MPFR_RNDN);
        t.worst_extended_log_error =
            std::max(t.worst_extended_log_error, static_cast<double>(std::fabs(mpfr_get_ld(s.tmp, MPFR_RNDN)) / ulp));
        auto const e = kelvara::test::log_extended(x);
        if (!e.decided) ++t.extended_undecided;
        if (e.decided && bits_of(e.rounded) != bits_of(result)) ++t.extended_wrong;
        if ((!e.decided || bits_of(e.rounded) != bits_of(result)) && t.extended_failures.size() < 20)
            t.extended_failures.push_back(bits_of(x));
    }
    if (measure) {
        bool const above = mpfr_cmp_d(s.wide, double{result}) > 0;
        float const neighbour = std::nextafter(result, above ? INFINITY : -INFINITY);
        double const gap = std::fabs(double{neighbour} - double{result});
        mpfr_sub_d(s.tmp, s.wide, double{result}, MPFR_RNDN);
        mpfr_abs(s.tmp, s.tmp, MPFR_RNDN);
        mpfr_div_d(s.tmp, s.tmp, gap, MPFR_RNDN);
        mpfr_d_sub(s.tmp, 0.5, s.tmp, MPFR_RNDN);
        *distance = mpfr_get_d(s.tmp, MPFR_RNDN);
    }
    return result;
}
#else
static_assert(kelvara::test::extended_log_usable,
              "without MPFR the check needs a long double of 64 bits or more; install MPFR (Debian: libmpfr-dev)");
constexpr char const* near_reference = "the extended-precision logl";

struct scratch {};

// |ln x - r| in binary64 ulps of r, ln x taken as logl(x), whose error is
// some 2^-11 of a binary64 ulp.
double binary64_log_error(float x, double r, scratch&) {
    long double const l = std::log(static_cast<long double>(x));
    double const ulp = std::nextafter(std::fabs(r), INFINITY) - std::fabs(r);
    return r == 0 ? l == 0 ? 0 : INFINITY : static_cast<double>(std::fabs(l - r) / ulp);
}

float decide_near_midpoint(float x, scratch&, tally& t, bool measure, double* distance) {
    auto const e = kelvara::test::log_extended(x);
    if (!e.decided) {
        ++t.extended_undecided;
        if (t.extended_failures.size() < 20) t.extended_failures.push_back(bits_of(x));
    }
    if (measure) *distance = e.midpoint_in_f32;
    return e.rounded;
}
#endif

void keep_hardest(std::vector<hard_case>& list, hard_case c) {
    list.push_back(c);
    std::sort(list.begin(), list.end(), [](hard_case a, hard_case b) { return a.distance < b.distance; });
    if (list.size() > hardest_kept) list.pop_back();
}

// The correctly rounded ln x for a positive finite binary32 x.
float reference_log(float x, scratch& s, tally& t) {
    double const r = std::log(double{x});
    std::uint64_t const low = std::bit_cast<std::uint64_t>(r) & 0x1fffffffu;
    std::uint64_t const from_midpoint = low > 0x10000000u ? low - 0x10000000u : 0x10000000u - low;
    std::uint32_t const u = bits_of(x);
    if (u % sample_stride == 0) {
        t.worst_binary64_log_error = std::max(t.worst_binary64_log_error, binary64_log_error(x, r, s));
        ++t.sampled;
    }
    if (from_midpoint > reference_slack) return static_cast<float>(r);

    ++t.decided_near_midpoint;
    bool const measure = from_midpoint <= hard_band;
    double distance = 1;
    float const result = decide_near_midpoint(x, s, t, measure, &distance);
    bool const misrounded = result != static_cast<float>(r);
    if (measure) {
        hard_case const c{u, bits_of(result), distance};
        keep_hardest(t.hardest, c);
        if (misrounded) keep_hardest(t.double_rounded, c);
    } else if (misrounded) {
        keep_hardest(t.double_rounded, {u, bits_of(result), 1});
    }
    return result;
}

bool is_quiet_nan(float x) { return std::isnan(x) && (bits_of(x) & 0x00400000u) != 0; }

// Whether got is what log_f32 must return for the input u; expected is set
// for the positive finite inputs.
bool agrees(std::uint32_t u, float got, float* expected, scratch& s, tally& t, bool flushing) {
    float const x = std::bit_cast<float>(u);
    std::uint32_t const magnitude = u & 0x7fffffffu;
    if (magnitude > 0x7f800000u) return is_quiet_nan(got);                     // NaN
    if (magnitude == 0) return bits_of(got) == 0xff800000u;                     // ±0
    if (u >> 31) return std::isnan(got);                                       // negative
    if (u == 0x7f800000u) return bits_of(got) == 0x7f800000u;                   // +inf
    if (!flushing) *expected = reference_log(x, s, t);
    return bits_of(got) == bits_of(*expected);
}

// The processor's flush mode: subnormal inputs read as zero and subnormal
// results written as zero. On x86-64, MXCSR's flush-to-zero (bit 15) and
// denormals-are-zero (bit 6); on aarch64, FPCR.FZ (bit 24), which does both.
struct flush_mode {
#if defined(KELVARA_HAVE_MXCSR)
    unsigned saved = _mm_getcsr();
    flush_mode() { _mm_setcsr(saved | 0x8040u); }
    ~flush_mode() { _mm_setcsr(saved); }
#elif defined(__aarch64__)
    std::uint64_t saved = read();
    static std::uint64_t read() {
        std::uint64_t v;
        __asm__ volatile("mrs %0, fpcr" : "=r"(v));
        return v;
    }
    static void write(std::uint64_t v) { __asm__ volatile("msr fpcr, %0" : : "r"(v) : "memory"); }
    flush_mode() { write(saved | (std::uint64_t{1} << 24)); }
    ~flush_mode() { write(saved); }
#else
#error "no flush-to-zero mode known for this processor: the check would claim a pass it did not make"
#endif
    flush_mode(flush_mode const&) = delete;
    flush_mode& operator=(flush_mode const&) = delete;
};

// Whether the flush mode is really set while a flush_mode lives: the
// smallest normal binary32 halved is a subnormal, which is written as zero.
bool flush_mode_works() {
    // Volatile, so that the product is formed between the mode's changes.
    volatile float smallest = 0x1p-126f;
    volatile float halved;
    {
        flush_mode const flushing;
        halved = smallest * 0.5f;
    }
    volatile float again = smallest;
    return halved == 0.0f && again * 0.5f != 0.0f;
}

// Checks the count inputs listed, at most 2^chunk_bits of them.
void check_inputs(std::uint32_t const* inputs, std::uint32_t count, scratch& s, tally& t) {
    constexpr std::uint32_t size = 1u << chunk_bits;
    static thread_local float plain[size], flushed[size], expected[size];
    for (std::uint32_t j = 0; j < count; ++j) plain[j] = log_f32(std::bit_cast<float>(inputs[j]));
    {
        flush_mode const flushing;
        for (std::uint32_t j = 0; j < count; ++j) flushed[j] = log_f32(std::bit_cast<float>(inputs[j]));
    }
    for (std::uint32_t j = 0; j < count; ++j) {
        std::uint32_t const u = inputs[j];
        float const* results[2] = {plain, flushed};
        for (int mode_index = 0; mode_index < 2; ++mode_index) {
            float const got = results[mode_index][j];
            if (agrees(u, got, &expected[j], s, t, mode_index == 1)) continue;
            if (t.mismatches.size() < 20)
                t.mismatches.push_back({u, bits_of(got), bits_of(expected[j]), mode_index == 1});
            ++t.mismatch_count;
        }
        ++t.checked;
    }
}

void check_chunk(std::uint64_t chunk, scratch& s, tally& t) {
    constexpr std::uint32_t size = 1u << chunk_bits;
    static thread_local std::uint32_t inputs[size];
    std::uint32_t const first = static_cast<std::uint32_t>(chunk << chunk_bits);
    for (std::uint32_t j = 0; j < size; ++j) inputs[j] = first + j;
    check_inputs(inputs, size, s, t);
}

// Whether log_f32's fast path leaves the positive finite input u undecided:
// its steps, as kernels/logarithm.cpp takes them, with the same constants.
bool fast_path_undecided(std::uint32_t u) {
    using kelvara::rounded;
    kelvara::log_fast_path_constants const& c = kelvara::log_fast_path;
    int scale = 0;
    if (u < 0x00800000u) {
        scale = std::countl_zero(u) - 8;
        u <<= scale;
    }
    std::uint32_t const t = u - c.offset;
    int const k = static_cast<std::int32_t>(t) >> 23;
    std::uint32_t const i = (t >> c.index_shift) & c.index_mask;
    double const m = std::bit_cast<float>(u - (t & 0xff800000u));
    double const z = rounded(m * c.table[2 * i]) - 1.0;
    double const kd = static_cast<double>(k - scale);
    double const zz = rounded(z * z);
    double const series = z + rounded(zz * (c.series[0] + rounded(z * (c.series[1] + rounded(z * c.series[2])))));
    double const y = (rounded(kd * c.ln2) + c.table[2 * i + 1]) + series;
    std::uint64_t const low = std::bit_cast<std::uint64_t>(y) & 0x1fffffffu;
    return low - (0x10000000u - c.slack) <= 2 * c.slack;
}

// The special ranges that a subset always checks, each of both signs.
struct input_range {
    std::uint32_t from, to; // [from, to)
};
constexpr input_range special_ranges[] = {
    {0x00000000u, 0x00010000u}, // zero and the smallest subnormals
    {0x007F0000u, 0x00810000u}, // the largest subnormals, the smallest normal numbers
    {0x3F7F0000u, 0x3F810000u}, // around 1, where ln x is near 0
    {0x7F7F0000u, 0x7F810000u}, // the largest numbers, infinity, the first NaNs
    {0x7FBF0000u, 0x7FC10000u}, // signalling and quiet NaNs at their boundary
    {0x7FFF0000u, 0x80000000u}, // the last NaNs
};

std::vector<std::uint32_t> read_words(char const* file) {
    std::vector<std::uint32_t> words;
    if (std::FILE* f = std::fopen(file, "rb")) {
        std::uint32_t buffer[4096];
        for (std::size_t got; (got = std::fread(buffer, 4, 4096, f)) > 0;) words.insert(words.end(), buffer, buffer + got);
        std::fclose(f);
    }
    return words;
}

} // namespace

int main(int argc, char** argv) {
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    char const* list_file = nullptr;
    char const* undecided_file = nullptr;
    std::uint32_t stride = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--list-undecided") == 0 && i + 1 < argc) list_file = argv[++i];
        else if (std::strcmp(argv[i], "--undecided") == 0 && i + 1 < argc) undecided_file = argv[++i];
        else if (std::strcmp(argv[i], "--stride") == 0 && i + 1 < argc) stride = static_cast<std::uint32_t>(std::atol(argv[++i]));
        else if (std::atoi(argv[i]) > 0) threads = static_cast<unsigned>(std::atoi(argv[i]));
        else {
            std::fprintf(stderr, "usage: %s [threads] | --list-undecided FILE [threads] | --stride N --undecided FILE [threads]\n", argv[0]);
            return 2;
        }
    }
    auto const start = std::chrono::steady_clock::now();
#if !KELVARA_HAVE_MPFR
    if (!kelvara::test::extended_log_works()) {
        std::printf("FAILED: without MPFR logl decides near a midpoint, and long double arithmetic is not extended in "
                    "this run (valgrind?)\n");
        return 1;
    }
#endif

    if (list_file != nullptr) {
        std::vector<std::uint32_t> undecided;
        for (std::uint32_t u = 1; u < 0x7f800000u; ++u)
            if (fast_path_undecided(u)) undecided.push_back(u);
        std::FILE* f = std::fopen(list_file, "wb");
        bool const written = f != nullptr && std::fwrite(undecided.data(), 4, undecided.size(), f) == undecided.size();
        if (f != nullptr) std::fclose(f);
        std::printf("log_f32: %zu positive inputs that the fast path leaves undecided, %s %s\n", undecided.size(),
                    written ? "written to" : "NOT WRITTEN to", list_file);
        return written && !undecided.empty() ? 0 : 1;
    }

    if (!flush_mode_works()) {
        std::printf("FAILED: the flush-to-zero mode does not take effect here, so its pass would prove nothing\n");
        return 1;
    }

    // The inputs of a subset, in order and without repeats; empty for all 2^32.
    std::vector<std::uint32_t> subset;
    if (stride != 0 || undecided_file != nullptr) {
        if (stride == 0 || undecided_file == nullptr) {
            std::fprintf(stderr, "a subset needs both --stride and --undecided\n");
            return 2;
        }
        std::vector<std::uint32_t> const undecided = read_words(undecided_file);
        if (undecided.size() < 100000) {
            std::printf("FAILED: %s holds %zu undecided inputs; make it with --list-undecided\n", undecided_file,
                        undecided.size());
            return 1;
        }
        for (std::uint64_t u = 0; u <= 0xFFFFFFFFu; u += stride) subset.push_back(static_cast<std::uint32_t>(u));
        for (input_range r : special_ranges)
            for (std::uint32_t u = r.from; u != r.to; ++u) {
                subset.push_back(u);
                subset.push_back(u | 0x80000000u);
            }
        subset.insert(subset.end(), undecided.begin(), undecided.end());
        std::sort(subset.begin(), subset.end());
        subset.erase(std::unique(subset.begin(), subset.end()), subset.end());
        std::printf("log_f32, subset: one bit pattern in every %u, %zu undecided inputs and the special ranges\n", stride,
                    undecided.size());
    }
    std::uint64_t const chunks = subset.empty() ? chunk_count : (subset.size() + (1u << chunk_bits) - 1) >> chunk_bits;

    std::atomic<std::uint64_t> next_chunk{0};
    std::mutex merge;
    tally total;
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < threads; ++w) {
        pool.emplace_back([&] {
            scratch scratch;
            tally t;
            for (std::uint64_t c; (c = next_chunk.fetch_add(1)) < chunks;) {
                if (subset.empty()) {
                    check_chunk(c, scratch, t);
                    continue;
                }
                std::size_t const first = static_cast<std::size_t>(c << chunk_bits);
                std::size_t const count = std::min<std::size_t>(std::size_t{1} << chunk_bits, subset.size() - first);
                check_inputs(subset.data() + first, static_cast<std::uint32_t>(count), scratch, t);
            }
            std::lock_guard<std::mutex> lock(merge);
            total.checked += t.checked;
            total.decided_near_midpoint += t.decided_near_midpoint;
            total.sampled += t.sampled;
            total.worst_binary64_log_error = std::max(total.worst_binary64_log_error, t.worst_binary64_log_error);
            total.worst_extended_log_error = std::max(total.worst_extended_log_error, t.worst_extended_log_error);
            total.extended_undecided += t.extended_undecided;
            total.extended_wrong += t.extended_wrong;
            for (auto u : t.extended_failures)
                if (total.extended_failures.size() < 20) total.extended_failures.push_back(u);
            total.mismatch_count += t.mismatch_count;
            for (auto m : t.mismatches)
                if (total.mismatches.size() < 20) total.mismatches.push_back(m);
            for (auto h : t.hardest) keep_hardest(total.hardest, h);
            for (auto h : t.double_rounded) keep_hardest(total.double_rounded, h);
        });
    }
    for (auto& thread : pool) thread.join();
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::printf("log_f32, %s: %llu bit patterns, each in the default mode and with FTZ/DAZ, %u threads, %.1f s\n",
                subset.empty() ? "exhaustive" : "subset", static_cast<unsigned long long>(total.checked), threads, seconds);
    std::printf("  %llu positive inputs decided by %s (binary64 log within 2^16 ulps of a midpoint)\n",
                static_cast<unsigned long long>(total.decided_near_midpoint), near_reference);
#if KELVARA_HAVE_MPFR
    if (extended_checked)
        std::printf("  logl on those inputs: worst error %.3f of its ulps (a decision without MPFR allows %g); "
                    "%llu it could not decide, %llu decided otherwise than MPFR\n",
                    total.worst_extended_log_error, kelvara::test::extended_log_slack,
                    static_cast<unsigned long long>(total.extended_undecided),
                    static_cast<unsigned long long>(total.extended_wrong));
    bool const extended_ok = !extended_checked ||
        (total.worst_extended_log_error < kelvara::test::extended_log_slack / 4 && total.extended_undecided == 0 &&
         total.extended_wrong == 0);
    if (!extended_ok) std::printf("  the logl reference, which decides where MPFR is not installed, is not sound here\n");
#else
    std::printf("  (built without MPFR: logl decided them; %llu it could not decide)\n",
                static_cast<unsigned long long>(total.extended_undecided));
    bool const extended_ok = total.extended_undecided == 0;
#endif
    for (auto u : total.extended_failures) std::printf("  UNDECIDED or WRONG by logl: 0x%08x\n", u);
    std::printf("  binary64 log on %llu sampled inputs: worst error %.3f ulps (the reference needs < %llu)\n",
                static_cast<unsigned long long>(total.sampled), total.worst_binary64_log_error,
                static_cast<unsigned long long>(reference_slack));
    std::printf("  hardest inputs (input, correctly rounded result, distance of ln x from a midpoint):\n");
    for (auto h : total.hardest)
        std::printf("    {0x%08x, 0x%08x}, // 2^%.2f ulp\n", h.input, h.result, std::log2(h.distance));
    std::printf("  inputs where the binary64 log rounded to binary32 is wrong:\n");
    for (auto h : total.double_rounded)
        std::printf("    {0x%08x, 0x%08x}, // 2^%.2f ulp\n", h.input, h.result, std::log2(h.distance));
    for (auto m : total.mismatches)
        std::printf("  MISMATCH%s: log_f32(0x%08x) = 0x%08x, expected 0x%08x\n", m.flushing ? " (FTZ/DAZ)" : "", m.input,
                    m.got, m.expected);
    bool const reference_ok = total.worst_binary64_log_error < static_cast<double>(reference_slack) / 16;
    if (!reference_ok) std::printf("  the binary64 log is too inaccurate to serve as the reference\n");
    std::uint64_t const wanted = subset.empty() ? std::uint64_t{1} << 32 : subset.size();
    bool const ok = reference_ok && extended_ok && total.mismatch_count == 0 && total.checked == wanted;
    std::printf("%s: %llu mismatches\n", ok ? "PASSED" : "FAILED", static_cast<unsigned long long>(total.mismatch_count));
    return ok ? 0 : 1;
}
