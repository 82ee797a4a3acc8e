// What keeps the kernels' bits whatever flags their sources are compiled
// with. Private to the kernel library.
//
// A compiler allowed to contract fuses a product with the sum it feeds into
// one rounding and changes the last bits: GCC does by default outside ISO C,
// on aarch64 and wherever -march brings FMA; Clang does with
// -ffp-contract=fast. The build's -ffp-contract=off is not there when
// someone compiles these sources into a build of their own, and GCC ignores
// `#pragma STDC FP_CONTRACT OFF`, so the sources say it themselves, in the
// way each compiler honours:
//
// - GCC: KELVARA_EXACT_BEGIN and KELVARA_EXACT_END around every function
//   that computes in floating point, which turn contraction off for those
//   functions whatever the command line says (GCC's optimize pragma; GCC
//   honours it for -ffp-contract, and the functions inside keep every other
//   option, so its loops still vectorise the products they may). A function
//   is compiled by the options of the function it is inlined into, so a file
//   that inlines the kernels' steps (binary32_steps.h) is wrapped too.
// - Clang: its -ffp-contract=fast fuses in the code generator, past any
//   pragma, so each product that enters a sum goes through rounded(x), an
//   empty asm statement that claims to read and rewrite the register that
//   holds x. The compiler must then have the rounded product in that
//   register and cannot see the operation behind it; the statement emits no
//   instruction. (Clang keeps these loops scalar whatever is written, as
//   their sums are ordered, so nothing is lost.) Elsewhere rounded(x) is x:
//   under GCC the pragma does its work; MSVC contracts only under
//   /fp:contract, and WebAssembly has no fused operation.
//
// test:flags (scripts/test-flags.js) builds the kernels under users' flag
// sets on x86-64 and aarch64 and holds every result to the references, and
// finds no fused instruction in the aarch64 objects.
//
// canonical(x): x, except that every NaN becomes the one pattern 0x7FC00000
// (positive, quiet, no payload). Which NaN an operation returns is left open
// by IEEE 754 and differs between processors (x86-64 makes 0xFFC00000 where
// aarch64 makes 0x7FC00000), so every floating-point kernel passes its
// result through this, and a NaN result has the same bits on every machine.
#ifndef KELVARA_KERNELS_EXACT_H
#define KELVARA_KERNELS_EXACT_H

#include <bit>
#include <cstdint>

#if defined(__FAST_MATH__)
#error "the kernels are defined to the bit: build them without fast-math"
#endif

namespace kelvara {

#if defined(__clang__) && (defined(__x86_64__) || defined(__i386__))
// "v": any SSE/AVX register, xmm16 to xmm31 included where AVX-512 has them.
#define KELVARA_ROUNDED_CONSTRAINT "+v"
#elif defined(__clang__) && (defined(__aarch64__) || defined(__arm__))
// "w": a floating-point/SIMD register.
#define KELVARA_ROUNDED_CONSTRAINT "+w"
#endif

#if defined(__GNUC__) && !defined(__clang__)
#define KELVARA_EXACT_BEGIN _Pragma("GCC push_options") _Pragma("GCC optimize(\"fp-contract=off\")")
#define KELVARA_EXACT_END _Pragma("GCC pop_options")
#else
#define KELVARA_EXACT_BEGIN
#define KELVARA_EXACT_END
#endif

template <class value> [[gnu::always_inline]] inline value rounded(value x) {
#if defined(KELVARA_ROUNDED_CONSTRAINT)
    __asm__("" : KELVARA_ROUNDED_CONSTRAINT(x));
#endif
    return x;
}

// The same for vector lanes in code compiled for a wider target, where a
// function taking the vector type would need that target itself.
#if defined(KELVARA_ROUNDED_CONSTRAINT)
#define KELVARA_ROUNDED_LANES(x)                                                                                     \
    __extension__({                                                                                                  \
        auto kelvara_lanes_ = (x);                                                                                   \
        __asm__("" : KELVARA_ROUNDED_CONSTRAINT(kelvara_lanes_));                                                    \
        kelvara_lanes_;                                                                                              \
    })
#else
#define KELVARA_ROUNDED_LANES(x) (x)
#endif

// The pattern of every NaN that a kernel returns.
constexpr std::uint32_t canonical_nan_bits = 0x7FC00000u;

[[gnu::always_inline]] inline float canonical(float x) {
    // x != x is true for NaN alone; fast-math, which would break it, is refused above.
    return x != x ? std::bit_cast<float>(canonical_nan_bits) : x;
}

} // namespace kelvara

#endif
