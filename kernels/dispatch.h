// How a kernel reaches its forms for wider instruction sets. Private to the
// kernel library and its tests.
//
// Policy. The lookup knows nothing of this: it returns the same twenty
// kernels, each reported with cap_portable, whatever the processor. A kernel
// with faster forms picks one on every call, from running_isa_level(): the
// widest level that both the processor reports (CPUID) and the operating
// system has enabled the register state for (XGETBV). Every form gives the
// identical bits on every input, so which one runs shows only in the time.
//
// Why this shape rather than compiler function multiversioning: ifunc
// resolvers (target_clones) exist only on ELF platforms, and the kernels also
// build for Windows. So each wider form is an ordinary function whose target
// is named in the source (a target attribute, never a per-file flag, so that
// `g++ -O2 kernels/*.cpp` builds everything), and the dispatch is a switch in
// the kernel. Everything else, the baseline forms included, is compiled for
// the default target: plain x86-64 (SSE2), so no accident of auto-
// vectorisation can put a wider instruction where the processor may lack it.
// The forms and their helpers have internal linkage or live in the namespaces
// below, so no inline copy compiled for a wider target can be merged into
// baseline code by the linker; test:baseline disassembles the library to show
// it.
//
// Which kernels have wider forms. Integer sums (signed 8-bit, bit counts) wrap
// modulo 2^32, so any grouping and vector width gives the same sums. The
// divergences compute the logarithms of a block of elements together (each
// lane exactly log_f32's steps, kernels/log_block.h) and then add the terms
// one at a time in index order. The binary64 and binary32 spatial kernels
// have no wider form: their sums are sequential by definition and one scalar
// pass already runs at the latency of those additions. The binary16 kernels
// keep one scalar pass by rule; their AVX2 forms are that pass in VEX
// encoding. On aarch64 the baseline forms of the integer kernels and the
// divergences use NEON (kernels/neon.h, kernels/neon_log.h), which every
// such processor has, and the signed 8-bit kernels have forms with the
// dot-product instructions, level isa_dotprod, where Linux reports them.
#ifndef KELVARA_KERNELS_DISPATCH_H
#define KELVARA_KERNELS_DISPATCH_H

#include "kernels/kelvara.h"

#include <atomic>
#include <cstddef>

// KELVARA_WIDE_FORMS: whether the wider forms are compiled at all. They need
// x86-64 and target attributes (GCC or Clang). GCC for Win64 cannot realign
// the stack for 32- and 64-byte spills yet writes aligned moves for them, so
// there it needs the assembler to write unaligned moves, which the CMake
// build for Windows asks for and announces with KELVARA_UNALIGNED_VECTOR_MOVES;
// without it, and on every other platform, the baseline forms serve.
#if !defined(KELVARA_WIDE_FORMS)
#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__)) &&                       \
    (!defined(_WIN32) || defined(__clang__) || defined(KELVARA_UNALIGNED_VECTOR_MOVES))
#define KELVARA_WIDE_FORMS 1
#else
#define KELVARA_WIDE_FORMS 0
#endif
#endif

// KELVARA_SIMD128_FORMS: the WebAssembly build with SIMD128 (clang's
// -msimd128, which the CMake build for WebAssembly gives the kernel library).
// There is no choice at run time: an engine validates the module's SIMD
// instructions or rejects the whole module, so the SIMD128 forms serve
// whenever they are compiled in.
#if !defined(KELVARA_SIMD128_FORMS)
#if defined(__wasm_simd128__)
#define KELVARA_SIMD128_FORMS 1
#else
#define KELVARA_SIMD128_FORMS 0
#endif
#endif

// KELVARA_ARM_DOTPROD_FORMS: whether the aarch64 forms that need the
// dot-product instructions (SDOT, UDOT: Armv8.2's optional DotProd) are
// compiled. They need Linux, whose AT_HWCAP tells whether the processor has
// them, and intrinsics usable in a function that names the target: GCC 10
// and later have them; Clang 14 declares them only where the whole file is
// built for DotProd (__ARM_FEATURE_DOTPROD). On aarch64 the baseline forms
// use Advanced SIMD (NEON), which every such processor has.
#if !defined(KELVARA_ARM_DOTPROD_FORMS)
#if defined(__aarch64__) && defined(__linux__) &&                                                                     \
    (defined(__ARM_FEATURE_DOTPROD) || (defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 10))
#define KELVARA_ARM_DOTPROD_FORMS 1
#else
#define KELVARA_ARM_DOTPROD_FORMS 0
#endif
#endif
// (Armv8.2, which every processor with DotProd implements, as GCC's
// intrinsics for it ask.) Where the whole build targets DotProd
// (-mcpu=neoverse-v1, -march=armv8.4-a, ...) the functions take no target of
// their own: GCC would compile them, and the functions after them in the
// file, for plain Armv8.2 with DotProd, dropping what the build's processor
// has beyond it (SVE, whose instructions the assembler then refuses).
#if defined(__ARM_FEATURE_DOTPROD)
#define KELVARA_TARGET_DOTPROD
#elif defined(__clang__)
#define KELVARA_TARGET_DOTPROD __attribute__((target("dotprod")))
#else
#define KELVARA_TARGET_DOTPROD __attribute__((target("arch=armv8.2-a+dotprod")))
#endif

// The target of each level, named where its functions are defined. AVX-512
// brings fused multiply-add with it, and GCC would contract a product and a
// sum into one rounding unless told not to in the function itself (the
// build's -ffp-contract=off is not there when the sources are compiled
// alone); Clang contracts only within one source expression, which the
// kernels' files forbid with FP_CONTRACT OFF.
#if defined(__clang__)
#define KELVARA_TARGET(isa) __attribute__((target(isa)))
#else
#define KELVARA_TARGET(isa) __attribute__((target(isa), optimize("fp-contract=off")))
#endif
#define KELVARA_TARGET_AVX2 KELVARA_TARGET("avx2,popcnt")
#define KELVARA_TARGET_AVX512 KELVARA_TARGET("avx2,popcnt,avx512f,avx512bw,avx512dq,avx512vl,avx512vnni,avx512vpopcntdq")

namespace kelvara {

enum isa_level : int {
    // x86-64 as every such processor has it (SSE2); elsewhere portable C++.
    isa_baseline = 0,
    // AVX2 and POPCNT, with the XMM and YMM state enabled by the OS.
    isa_avx2 = 1,
    // AVX-512 F, BW, DQ, VL, VNNI and VPOPCNTDQ (Ice Lake, Zen 4 and later),
    // with the opmask and ZMM state enabled too. Processors with an older
    // AVX-512 run the AVX2 forms.
    isa_avx512 = 2,
    // aarch64: the dot-product instructions, as the kernel reports them
    // (AT_HWCAP); without them the baseline (NEON) forms run.
    isa_dotprod = 1,
    isa_level_count = 3,
};

// The widest level that the processor reports and the OS has enabled, capped
// at the widest level compiled in. A pure query: CPUID and XGETBV, no state.
isa_level detect_isa_level();

// The level the kernels run at: detect_isa_level(), found by the first call
// that needs it and then kept in this word (-1 until then). It is a fact of
// the processor, never of a call's data, and every value it can hold gives
// the same results; racing first calls store the same value.
extern std::atomic<int> running_isa_word;
isa_level find_running_isa_level();
inline isa_level running_isa_level() {
    int const level = running_isa_word.load(std::memory_order_relaxed);
    return level >= 0 ? static_cast<isa_level>(level) : find_running_isa_level();
}

// The forms of the kernels that have wider forms, each with the metric_kernel
// signature and the contract of the kernel of the same name in kelvara.h. The
// public kernel calls the one that running_isa_level() allows; the tests call
// each one the machine can run. The binary16 spatial kernels have a baseline
// and an AVX2 form only: the same scalar pass, its AVX2 form encoded with
// VEX's three operands, which saves the copies that a binary16 pass spends
// its issue width on; AVX-512 has nothing to add to a scalar pass.
#define KELVARA_DECLARE_FORMS                                                                                        \
    distance_f32 sqeuclidean_i8(void const* a, void const* b, std::size_t n, std::size_t n_b);                        \
    distance_f32 cosine_i8(void const* a, void const* b, std::size_t n, std::size_t n_b);                             \
    distance_f32 hamming_b8(void const* a, void const* b, std::size_t n, std::size_t n_b);                            \
    distance_f32 jaccard_b8(void const* a, void const* b, std::size_t n, std::size_t n_b);                            \
    distance_f32 kullbackleibler_f64(void const* a, void const* b, std::size_t n, std::size_t n_b);                   \
    distance_f32 jensenshannon_f64(void const* a, void const* b, std::size_t n, std::size_t n_b);                     \
    distance_f32 kullbackleibler_f32(void const* a, void const* b, std::size_t n, std::size_t n_b);                   \
    distance_f32 jensenshannon_f32(void const* a, void const* b, std::size_t n, std::size_t n_b);                     \
    distance_f32 kullbackleibler_f16(void const* a, void const* b, std::size_t n, std::size_t n_b);                   \
    distance_f32 jensenshannon_f16(void const* a, void const* b, std::size_t n, std::size_t n_b);
#define KELVARA_DECLARE_SCALAR_FORMS                                                                                 \
    distance_f32 sqeuclidean_f16(void const* a, void const* b, std::size_t n, std::size_t n_b);                       \
    distance_f32 inner_f16(void const* a, void const* b, std::size_t n, std::size_t n_b);                             \
    distance_f32 cosine_f16(void const* a, void const* b, std::size_t n, std::size_t n_b);

namespace baseline {
KELVARA_DECLARE_FORMS
KELVARA_DECLARE_SCALAR_FORMS
}
#if KELVARA_WIDE_FORMS
namespace avx2 {
KELVARA_DECLARE_FORMS
KELVARA_DECLARE_SCALAR_FORMS
}
namespace avx512 {
KELVARA_DECLARE_FORMS
}
#endif

#if KELVARA_SIMD128_FORMS
namespace simd128 {
KELVARA_DECLARE_FORMS
// The binary32 cosine too: its finish is most of a short call's kernel time
// in WebAssembly (kernels/spatial_simd128.inc).
distance_f32 cosine_f32(void const* a, void const* b, std::size_t n, std::size_t n_b);
}
#endif

#if KELVARA_ARM_DOTPROD_FORMS
namespace dotprod {
distance_f32 sqeuclidean_i8(void const* a, void const* b, std::size_t n, std::size_t n_b);
distance_f32 cosine_i8(void const* a, void const* b, std::size_t n, std::size_t n_b);
}
#endif

#undef KELVARA_DECLARE_FORMS
#undef KELVARA_DECLARE_SCALAR_FORMS

} // namespace kelvara

// The body of a public kernel with forms: the widest form the level allows.
#if KELVARA_WIDE_FORMS
#define KELVARA_DISPATCH(name, a, b, n, n_b)                                                                          \
    do {                                                                                                              \
        switch (::kelvara::running_isa_level()) {                                                                     \
        case ::kelvara::isa_avx512: return ::kelvara::avx512::name(a, b, n, n_b);                                     \
        case ::kelvara::isa_avx2: return ::kelvara::avx2::name(a, b, n, n_b);                                         \
        default: return ::kelvara::baseline::name(a, b, n, n_b);                                                      \
        }                                                                                                             \
    } while (false)
// The same for a kernel whose widest form is AVX2.
#define KELVARA_DISPATCH_AVX2(name, a, b, n, n_b)                                                                     \
    do {                                                                                                              \
        if (::kelvara::running_isa_level() >= ::kelvara::isa_avx2) return ::kelvara::avx2::name(a, b, n, n_b);        \
        return ::kelvara::baseline::name(a, b, n, n_b);                                                               \
    } while (false)
#elif KELVARA_SIMD128_FORMS
#define KELVARA_DISPATCH(name, a, b, n, n_b) return ::kelvara::simd128::name(a, b, n, n_b)
#define KELVARA_DISPATCH_AVX2(name, a, b, n, n_b) return ::kelvara::baseline::name(a, b, n, n_b)
#else
#define KELVARA_DISPATCH(name, a, b, n, n_b) return ::kelvara::baseline::name(a, b, n, n_b)
#define KELVARA_DISPATCH_AVX2(name, a, b, n, n_b) return ::kelvara::baseline::name(a, b, n, n_b)
#endif

// The aarch64 dot-product form where the processor has the instructions;
// nothing (the next line of the kernel decides) elsewhere.
#if KELVARA_ARM_DOTPROD_FORMS
#define KELVARA_DISPATCH_DOTPROD(name, a, b, n, n_b)                                                                  \
    do {                                                                                                              \
        if (::kelvara::running_isa_level() >= ::kelvara::isa_dotprod) return ::kelvara::dotprod::name(a, b, n, n_b);  \
    } while (false)
#else
#define KELVARA_DISPATCH_DOTPROD(name, a, b, n, n_b)                                                                  \
    do {                                                                                                              \
    } while (false)
#endif

#endif
