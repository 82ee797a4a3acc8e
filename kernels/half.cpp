// binary16 vectors. f16_to_f32 decodes a word in software, without branches
// or tables, exactly for every finite value; a word with exponent field 31
// decodes like a normal number (65,536 to 131,008 in magnitude), so no decoded
// element is infinite or NaN. The processor's half-precision conversions are
// never used: they would turn those words into infinities and NaNs. Each
// kernel performs its binary32 twin's steps on elements decoded as they are
// read, in one pass, with nothing converted into a buffer first. The kernels
// read a word with binary32_of (kernels/binary32_steps.h), which gives
// f16_to_f32's bits for every word in fewer steps.
//
// Forms: the spatial kernels are one scalar pass at every level, at AVX2
// encoded with VEX, whose three operands save the register copies that
// otherwise take part of the issue width. The divergences' AVX2 and AVX-512
// forms are their binary32 twins' forms (kernels/divergence_generic.h,
// defined in divergence.cpp) on words decoded in lanes as they are read, by
// binary32_of's steps: a block of 8 or 16 ratios and their logarithms
// together (log_f32's bits), and the block's terms then enter the sum one at
// a time in index order.
#include "kernels/binary32_steps.h"
#include "kernels/dispatch.h"
#include "kernels/exact.h"

#include <bit>

#if defined(__FAST_MATH__)
#error "the kernels are defined to the bit: build them without fast-math"
#endif
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

KELVARA_EXACT_BEGIN

namespace kelvara {

float f16_to_f32(std::uint16_t word) {
    std::uint32_t const h = word;
    std::uint32_t const e = (h >> 10) & 0x1Fu;
    std::uint32_t const f = h & 0x3FFu;
    std::uint32_t const F = f << 13;
    std::uint32_t const S = (h << 16) & 0x80000000u;
    // A non-zero exponent is rebased from bias 15 to 127 (112 = 127 - 15),
    // exponent 31 included.
    std::uint32_t const N = (((e + 112u) << 23) | F) * static_cast<std::uint32_t>(e != 0);
    // A subnormal is normalised by converting F, below 2^23 and so exact, to
    // binary32: its exponent field v = 140 + p names the leading bit p of f.
    // Shifting F by 150 - v brings that bit to bit 23, just above the fraction
    // mask; v - 37 is the biased exponent of 2^(p - 24). For f = 0 the count
    // would be 150, so it is taken modulo 32; that part is discarded then.
    std::uint32_t const v = (std::bit_cast<std::uint32_t>(static_cast<float>(static_cast<std::int32_t>(F))) >> 23) & 0xFFu;
    std::uint32_t const U = (((v - 37u) << 23) | ((F << ((150u - v) & 31u)) & 0x7FE000u)) *
                            static_cast<std::uint32_t>((e == 0) & (f != 0));
    return std::bit_cast<float>(S | N | U);
}

namespace {

using words = std::uint16_t const*;

} // namespace

// --- baseline: one scalar pass ----------------------------------------------
namespace baseline {

distance_f32 sqeuclidean_f16(void const* a, void const* b, std::size_t n, std::size_t) {
    return canonical(sqeuclidean_steps(static_cast<words>(a), static_cast<words>(b), n));
}

distance_f32 inner_f16(void const* a, void const* b, std::size_t n, std::size_t) {
    return canonical(inner_steps(static_cast<words>(a), static_cast<words>(b), n));
}

distance_f32 cosine_f16(void const* a, void const* b, std::size_t n, std::size_t) {
    return canonical(cosine_steps(static_cast<words>(a), static_cast<words>(b), n));
}

distance_f32 kullbackleibler_f16(void const* a, void const* b, std::size_t n, std::size_t) {
    return canonical(kullbackleibler_steps(static_cast<words>(a), static_cast<words>(b), n));
}

distance_f32 jensenshannon_f16(void const* a, void const* b, std::size_t n, std::size_t) {
    return canonical(jensenshannon_steps(static_cast<words>(a), static_cast<words>(b), n));
}

} // namespace baseline

#if KELVARA_SIMD128_FORMS
#include "kernels/half_simd128.inc"
#endif

#if KELVARA_WIDE_FORMS
// --- AVX2: the same pass, VEX-encoded ---------------------------------------
namespace avx2 {

KELVARA_TARGET_AVX2 distance_f32 sqeuclidean_f16(void const* a, void const* b, std::size_t n, std::size_t) {
    return canonical(sqeuclidean_steps(static_cast<words>(a), static_cast<words>(b), n));
}

KELVARA_TARGET_AVX2 distance_f32 inner_f16(void const* a, void const* b, std::size_t n, std::size_t) {
    return canonical(inner_steps(static_cast<words>(a), static_cast<words>(b), n));
}

KELVARA_TARGET_AVX2 distance_f32 cosine_f16(void const* a, void const* b, std::size_t n, std::size_t) {
    return canonical(cosine_steps(static_cast<words>(a), static_cast<words>(b), n));
}

} // namespace avx2

#endif

// --- the kernels: the widest form this processor runs -----------------------

distance_f32 sqeuclidean_f16(void const* a, void const* b, std::size_t n, std::size_t n_b) {
    KELVARA_DISPATCH_AVX2(sqeuclidean_f16, a, b, n, n_b);
}

distance_f32 inner_f16(void const* a, void const* b, std::size_t n, std::size_t n_b) {
    KELVARA_DISPATCH_AVX2(inner_f16, a, b, n, n_b);
}

distance_f32 cosine_f16(void const* a, void const* b, std::size_t n, std::size_t n_b) {
    KELVARA_DISPATCH_AVX2(cosine_f16, a, b, n, n_b);
}

distance_f32 kullbackleibler_f16(void const* a, void const* b, std::size_t n, std::size_t n_b) {
    KELVARA_DISPATCH(kullbackleibler_f16, a, b, n, n_b);
}

distance_f32 jensenshannon_f16(void const* a, void const* b, std::size_t n, std::size_t n_b) {
    KELVARA_DISPATCH(jensenshannon_f16, a, b, n, n_b);
}

} // namespace kelvara

KELVARA_EXACT_END
