// The kernel table, find_kernel, detect_capabilities and the process-wide
// capability word. Every kernel in the table is a portable scalar kernel that
// needs nothing beyond cap_portable, so what detection finds changes no lookup.
// Here too: the instruction-set level at which the kernels with wider forms
// run (kernels/dispatch.h), which changes no lookup either.
#include "kernels/dispatch.h"
#include "kernels/kelvara.h"

#if defined(__x86_64__) || defined(__i386__)
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#define KELVARA_HAS_CPUID 1
#elif defined(_M_X64) || defined(_M_IX86)
#include <intrin.h>
#define KELVARA_HAS_CPUID 1
#endif
#if KELVARA_ARM_DOTPROD_FORMS
#include <sys/auxv.h>
#endif

namespace kelvara {

// Constant-initialised: no static initialiser runs for it, so it holds
// cap_portable before any module initialisation.
std::atomic<capability_set> process_capabilities{cap_portable};

namespace {

// Columns of the table, in the order of its rows' cells.
enum column : int { column_e, column_i, column_c, column_k, column_s, column_b, column_j, column_count, column_none };

constexpr column column_of(metric_kind kind) {
    switch (kind) {
    case metric_sqeuclidean: return column_e;
    case metric_inner: return column_i;
    case metric_cosine: return column_c;
    case metric_kullbackleibler: return column_k;
    case metric_jensenshannon: return column_s;
    case metric_hamming: return column_b;
    case metric_jaccard: return column_j;
    }
    return column_none;
}

// Rows by datatype code minus one; a null cell is a pair without a kernel.
constexpr metric_kernel kernel_table[5][column_count] = {
    /* datatype_f64 */ {sqeuclidean_f64, inner_f64, cosine_f64, kullbackleibler_f64, jensenshannon_f64, nullptr, nullptr},
    /* datatype_f32 */ {sqeuclidean_f32, inner_f32, cosine_f32, kullbackleibler_f32, jensenshannon_f32, nullptr, nullptr},
    /* datatype_f16 */ {sqeuclidean_f16, inner_f16, cosine_f16, kullbackleibler_f16, jensenshannon_f16, nullptr, nullptr},
    /* datatype_i8  */ {sqeuclidean_i8, inner_i8, cosine_i8, nullptr, nullptr, nullptr, nullptr},
    /* datatype_b8  */ {nullptr, nullptr, nullptr, nullptr, nullptr, hamming_b8, jaccard_b8},
};

// What every row requires.
constexpr capability_set row_requires = cap_portable;

} // namespace

void find_kernel(metric_kind kind, datatype type, capability_set usable, metric_kernel* kernel,
                 capability_set* used) {
    *kernel = nullptr;
    *used = 0;
    if (type < datatype_f64 || type > datatype_b8) return;
    if ((usable & row_requires) != row_requires) return;
    column const c = column_of(kind);
    if (c == column_none) return;
    metric_kernel const found = kernel_table[type - datatype_f64][c];
    if (found == nullptr) return;
    *kernel = found;
    *used = row_requires;
}

namespace {

struct cpuid_words {
    std::uint32_t eax, ebx, ecx, edx;
};

// CPUID of a leaf and sub-leaf; zeros for a leaf above the processor's highest.
[[maybe_unused]] cpuid_words cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
    cpuid_words w{0, 0, 0, 0};
#if defined(KELVARA_HAS_CPUID) && defined(_MSC_VER) && !defined(__clang__)
    int r[4];
    __cpuid(r, 0);
    if (static_cast<std::uint32_t>(r[0]) < leaf) return w;
    __cpuidex(r, static_cast<int>(leaf), static_cast<int>(subleaf));
    w = {static_cast<std::uint32_t>(r[0]), static_cast<std::uint32_t>(r[1]), static_cast<std::uint32_t>(r[2]),
         static_cast<std::uint32_t>(r[3])};
#elif defined(KELVARA_HAS_CPUID)
    if (static_cast<std::uint32_t>(__get_cpuid_max(0, nullptr)) < leaf) return w;
    __cpuid_count(leaf, subleaf, w.eax, w.ebx, w.ecx, w.edx);
#else
    (void)leaf;
    (void)subleaf;
#endif
    return w;
}

[[maybe_unused]] constexpr bool bit(std::uint32_t word, int position) { return ((word >> position) & 1u) != 0; }

} // namespace

capability_set detect_capabilities() {
    capability_set set = cap_portable;
#if defined(KELVARA_HAS_CPUID)
    std::uint32_t const leaf1_ecx = cpuid(1, 0).ecx;
    cpuid_words const leaf7 = cpuid(7, 0);
    bool const avx2 = bit(leaf7.ebx, 5);
    bool const avx512f = bit(leaf7.ebx, 16);
    bool const f16c = bit(leaf1_ecx, 29);
    bool const avx512fp16 = bit(leaf7.edx, 23);
    if (avx2) set |= cap_avx2;
    if (avx512f) set |= cap_avx512;
    if (avx2 && f16c) set |= cap_avx2_f16c;
    if (avx512f && avx512fp16) set |= cap_avx512_fp16;
#endif
    return set;
}

// Until the first kernel asks, -1: constant-initialised, so no static
// initialiser runs for it either.
std::atomic<int> running_isa_word{-1};

namespace {

#if KELVARA_WIDE_FORMS
// XCR0, the register state the OS saves and restores; only to be read when
// CPUID reports OSXSAVE. Written as bytes so that no target attribute is needed.
std::uint64_t enabled_register_state() {
    std::uint32_t low, high;
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(low), "=d"(high) : "c"(0u)); // xgetbv
    return (std::uint64_t{high} << 32) | low;
}
#endif

} // namespace

isa_level detect_isa_level() {
#if KELVARA_WIDE_FORMS
    // A processor may report AVX while its OS does not save the YMM registers
    // (an old kernel, a hypervisor that hides them): then vector code would
    // corrupt other threads' state or fault, so the XCR0 bits decide too.
    cpuid_words const leaf1 = cpuid(1, 0);
    bool const popcnt = bit(leaf1.ecx, 23), osxsave = bit(leaf1.ecx, 27), avx = bit(leaf1.ecx, 28);
    if (!(popcnt && osxsave && avx)) return isa_baseline;
    std::uint64_t const state = enabled_register_state();
    constexpr std::uint64_t xmm_ymm = 0x6, opmask_zmm = 0xE0;
    if ((state & xmm_ymm) != xmm_ymm) return isa_baseline;
    cpuid_words const leaf7 = cpuid(7, 0);
    if (!bit(leaf7.ebx, 5)) return isa_baseline; // AVX2
    bool const avx512 = bit(leaf7.ebx, 16) /* F */ && bit(leaf7.ebx, 17) /* DQ */ && bit(leaf7.ebx, 30) /* BW */ &&
                        bit(leaf7.ebx, 31) /* VL */ && bit(leaf7.ecx, 11) /* VNNI */ &&
                        bit(leaf7.ecx, 14) /* VPOPCNTDQ */ && (state & opmask_zmm) == opmask_zmm;
    return avx512 ? isa_avx512 : isa_avx2;
#elif KELVARA_ARM_DOTPROD_FORMS
    // The processor's features as Linux reports them to the process: bit 20
    // of AT_HWCAP is ASIMDDP, the dot-product instructions. (Reading the ID
    // registers directly would trap where the kernel does not emulate them.)
    constexpr unsigned long hwcap_asimddp = 1ul << 20;
    return (getauxval(AT_HWCAP) & hwcap_asimddp) != 0 ? isa_dotprod : isa_baseline;
#else
    return isa_baseline;
#endif
}

isa_level find_running_isa_level() {
    isa_level const level = detect_isa_level();
    running_isa_word.store(level, std::memory_order_relaxed);
    return level;
}

} // namespace kelvara
