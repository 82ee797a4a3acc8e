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
// otherwise take part of the issue width. The divergences stay one pass that
// decodes each pair and forms its ratios where it reads them; with AVX2 and
// AVX-512 the logarithms of a block of those ratios (8 or 16, on the stack
// with the decoded elements they multiply) are taken together
// (kernels/log_block.h, log_f32's bits), and the block's terms then enter the
// sum one at a time in index order.
#include "kernels/binary32_steps.h"
#include "kernels/dispatch.h"
#include "kernels/exact.h"
#include "kernels/log_block.h"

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
// --- AVX2: the same pass, VEX-encoded; the divergences' logarithms by 8 -----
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

KELVARA_TARGET_AVX2 distance_f32 kullbackleibler_f16(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const a = static_cast<words>(a_), b = static_cast<words>(b_);
    float s = 0.0f;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        alignas(32) float x[8], r[8], L[8];
        for (int j = 0; j < 8; ++j) {
            x[j] = binary32_of(a[i + j]);
            r[j] = kullbackleibler_ratio(x[j], binary32_of(b[i + j]));
        }
        _mm256_store_ps(L, log8(_mm256_load_ps(r)));
        for (int j = 0; j < 8; ++j) s += rounded(L[j] * x[j]);
    }
    return canonical(kullbackleibler_sum(a, b, i, n, s));
}

KELVARA_TARGET_AVX2 distance_f32 jensenshannon_f16(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const a = static_cast<words>(a_), b = static_cast<words>(b_);
    float s = 0.0f;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        alignas(32) float x[8], y[8], rx[8], ry[8], Lx[8], Ly[8];
        for (int j = 0; j < 8; ++j) {
            x[j] = binary32_of(a[i + j]);
            y[j] = binary32_of(b[i + j]);
            jensenshannon_ratios(x[j], y[j], &rx[j], &ry[j]);
        }
        _mm256_store_ps(Lx, log8(_mm256_load_ps(rx)));
        _mm256_store_ps(Ly, log8(_mm256_load_ps(ry)));
        for (int j = 0; j < 8; ++j) {
            s += rounded(Lx[j] * x[j]);
            s += rounded(Ly[j] * y[j]);
        }
    }
    return canonical(jensenshannon_sum(a, b, i, n, s) * 0.5f);
}

} // namespace avx2

// --- AVX-512: the divergences' logarithms by blocks of 16 --------------------
namespace avx512 {

KELVARA_TARGET_AVX512 distance_f32 kullbackleibler_f16(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const a = static_cast<words>(a_), b = static_cast<words>(b_);
    float s = 0.0f;
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        alignas(64) float x[16], r[16], L[16];
        for (int j = 0; j < 16; ++j) {
            x[j] = binary32_of(a[i + j]);
            r[j] = kullbackleibler_ratio(x[j], binary32_of(b[i + j]));
        }
        _mm512_store_ps(L, log16(_mm512_load_ps(r)));
        for (int j = 0; j < 16; ++j) s += rounded(L[j] * x[j]);
    }
    return canonical(kullbackleibler_sum(a, b, i, n, s));
}

KELVARA_TARGET_AVX512 distance_f32 jensenshannon_f16(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const a = static_cast<words>(a_), b = static_cast<words>(b_);
    float s = 0.0f;
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        alignas(64) float x[16], y[16], rx[16], ry[16], Lx[16], Ly[16];
        for (int j = 0; j < 16; ++j) {
            x[j] = binary32_of(a[i + j]);
            y[j] = binary32_of(b[i + j]);
            jensenshannon_ratios(x[j], y[j], &rx[j], &ry[j]);
        }
        _mm512_store_ps(Lx, log16(_mm512_load_ps(rx)));
        _mm512_store_ps(Ly, log16(_mm512_load_ps(ry)));
        for (int j = 0; j < 16; ++j) {
            s += rounded(Lx[j] * x[j]);
            s += rounded(Ly[j] * y[j]);
        }
    }
    return canonical(jensenshannon_sum(a, b, i, n, s) * 0.5f);
}

} // namespace avx512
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
