// What keeps the kernels' bits whatever flags their sources are compiled
// with. Private to the kernel library.
//
// rounded(x): x as one rounded value. A compiler allowed to contract (GCC's
// default outside ISO C, on aarch64 and wherever -march brings FMA; Clang
// with -ffp-contract=fast, which ignores FP_CONTRACT pragmas) fuses a
// product with the sum it feeds into one rounding and changes the last bits.
// GCC ignores `#pragma STDC FP_CONTRACT OFF`, Clang has no optimize
// attribute and GCC documents its own as a debugging aid, so the kernels rely
// on none of them: each
// product that enters a sum passes through an empty asm statement that
// claims to read and rewrite the register holding it. The compiler must then
// have the rounded product in that register and cannot see the operation
// behind it, so it cannot fuse across it; the statement emits no instruction.
// Where a target has no such constraint (MSVC, which contracts only under
// /fp:contract, and WebAssembly, which has no fused operation), it is nothing.
//
// canonical(x): x, except that every NaN becomes the one pattern 0x7FC00000
// (positive, quiet, no payload). Which NaN an operation returns is left open
// by IEEE 754 and differs between processors (x86-64 makes 0xFFC00000 where
// aarch64 makes 0x7FC00000), so every kernel passes its result through this,
// and a NaN result has the same bits on every machine.
#ifndef KELVARA_KERNELS_EXACT_H
#define KELVARA_KERNELS_EXACT_H

#include <bit>
#include <cstdint>

#if defined(__FAST_MATH__)
#error "the kernels are defined to the bit: build them without fast-math"
#endif

namespace kelvara {

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
// "v": any SSE/AVX register, xmm16 to xmm31 included where AVX-512 has them.
#define KELVARA_ROUNDED_CONSTRAINT "+v"
#elif (defined(__GNUC__) || defined(__clang__)) && (defined(__aarch64__) || defined(__arm__))
// "w": a floating-point/SIMD register.
#define KELVARA_ROUNDED_CONSTRAINT "+w"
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
