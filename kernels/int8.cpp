// Squared Euclidean and cosine distances of signed 8-bit vectors. Every
// element is sign-extended; the sums are exact 32-bit integers that wrap
// modulo 2^32 (formed in unsigned arithmetic, where wrapping is defined, and
// read back as signed once), so any grouping gives the same sums. Binary32
// enters only in the finish. inner_i8 is the cosine distance. Empty vectors
// give +0 (sqeuclidean) and 1 (cosine, inner); a zero dot product gives 1.
//
// The forms below form each term exactly and add the terms in lanes of 32
// bits that wrap like the one accumulator of the definition, and finally add
// the lanes: a sum modulo 2^32 does not depend on the grouping, so every form
// gives the same sums, hence the same bits. Elements that no whole block
// covers are added one at a time. The aarch64 forms with the dot-product
// instructions are in kernels/int8_dotprod.cpp, which says why.
#include "kernels/binary32_steps.h"
#include "kernels/dispatch.h"
#include "kernels/exact.h"
#include "kernels/int8_steps.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h> // SSE2, which every x86-64 processor has
#define KELVARA_SSE2 1
#elif defined(__aarch64__)
#include "kernels/neon.h" // Advanced SIMD, which every aarch64 processor has
#define KELVARA_NEON 1
#endif
#if KELVARA_WIDE_FORMS
#include "kernels/wide_intrinsics.h"
#endif
#if KELVARA_SIMD128_FORMS
#include "kernels/lanes.h" // the SIMD128 lanes that the SIMD128 forms are written on
#endif

#if defined(__FAST_MATH__)
#error "the kernels are defined to the bit: build them without fast-math"
#endif
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

KELVARA_EXACT_BEGIN

namespace kelvara {

namespace {

#if defined(KELVARA_SSE2)
__m128i load16(elements p) { return _mm_loadu_si128(reinterpret_cast<__m128i const*>(p)); }

// The four 32-bit lanes' total, modulo 2^32.
std::uint32_t lane_sum(__m128i lanes) {
    lanes = _mm_add_epi32(lanes, _mm_shuffle_epi32(lanes, 0x4E));
    lanes = _mm_add_epi32(lanes, _mm_shuffle_epi32(lanes, 0xB1));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(lanes));
}

// Σ (a - b)² of 16 elements into four lanes. |a - b| (0 to 255) is formed as
// an unsigned byte: flipping the sign bits maps the signed order onto the
// unsigned one and keeps every difference, and of the two saturating
// differences one is |a - b| and the other 0. Widened to 16 bits, pairs of
// squares (at most 2 × 65,025) are added into 32-bit lanes by PMADDWD.
__m128i sqeuclidean_block(elements a, elements b) {
    __m128i const flip = _mm_set1_epi8(static_cast<char>(0x80)), zero = _mm_setzero_si128();
    __m128i const x = _mm_xor_si128(load16(a), flip), y = _mm_xor_si128(load16(b), flip);
    __m128i const d = _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x));
    __m128i const lo = _mm_unpacklo_epi8(d, zero), hi = _mm_unpackhi_epi8(d, zero);
    return _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi));
}

// The 16 elements of x sign-extended to 16 bits, in two halves: each byte
// doubled into a word, then shifted back arithmetically.
void widen(__m128i x, __m128i* lo, __m128i* hi) {
    *lo = _mm_srai_epi16(_mm_unpacklo_epi8(x, x), 8);
    *hi = _mm_srai_epi16(_mm_unpackhi_epi8(x, x), 8);
}

// ab, aa and bb of 16 elements into four lanes each. The products are at
// most 16,384 in magnitude, so pairs of them fit PMADDWD's 32-bit lanes.
void cosine_block(elements a, elements b, __m128i* ab, __m128i* aa, __m128i* bb) {
    __m128i xl, xh, yl, yh;
    widen(load16(a), &xl, &xh);
    widen(load16(b), &yl, &yh);
    *ab = _mm_add_epi32(*ab, _mm_add_epi32(_mm_madd_epi16(xl, yl), _mm_madd_epi16(xh, yh)));
    *aa = _mm_add_epi32(*aa, _mm_add_epi32(_mm_madd_epi16(xl, xl), _mm_madd_epi16(xh, xh)));
    *bb = _mm_add_epi32(*bb, _mm_add_epi32(_mm_madd_epi16(yl, yl), _mm_madd_epi16(yh, yh)));
}
#endif

} // namespace

// --- baseline: SSE2 on x86-64, NEON on aarch64, one at a time elsewhere ----
namespace baseline {

distance_f32 sqeuclidean_i8(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const a = static_cast<elements>(a_), b = static_cast<elements>(b_);
    std::uint32_t s = 0;
    std::size_t i = 0;
#if defined(KELVARA_SSE2)
    __m128i s0 = _mm_setzero_si128(), s1 = s0;
    for (; i + 32 <= n; i += 32) {
        s0 = _mm_add_epi32(s0, sqeuclidean_block(a + i, b + i));
        s1 = _mm_add_epi32(s1, sqeuclidean_block(a + i + 16, b + i + 16));
    }
    if (i + 16 <= n) {
        s0 = _mm_add_epi32(s0, sqeuclidean_block(a + i, b + i));
        i += 16;
    }
    s = lane_sum(_mm_add_epi32(s0, s1));
#elif defined(KELVARA_NEON)
    s = neon::sqeuclidean_blocks(a, b, n, &i);
#endif
    return as_binary32(s + sqeuclidean_tail(a, b, i, n));
}

distance_f32 cosine_i8(void const* a_, void const* b_, std::size_t n, std::size_t) {
    if (n == 0) return 1.0f;
    auto const a = static_cast<elements>(a_), b = static_cast<elements>(b_);
    std::uint32_t ab = 0, aa = 0, bb = 0;
    std::size_t i = 0;
#if defined(KELVARA_SSE2)
    __m128i ab4 = _mm_setzero_si128(), aa4 = ab4, bb4 = ab4;
    for (; i + 16 <= n; i += 16) cosine_block(a + i, b + i, &ab4, &aa4, &bb4);
    ab = lane_sum(ab4);
    aa = lane_sum(aa4);
    bb = lane_sum(bb4);
#elif defined(KELVARA_NEON)
    neon::cosine_blocks(a, b, n, &i, &ab, &aa, &bb);
#endif
    cosine_tail(a, b, i, n, &ab, &aa, &bb);
    return cosine_of(ab, aa, bb);
}

} // namespace baseline

#if KELVARA_SIMD128_FORMS
#include "kernels/int8_simd128.inc"
#endif

#if KELVARA_WIDE_FORMS
// --- AVX2: the SSE2 blocks at twice the width -------------------------------
namespace avx2 {
namespace {

KELVARA_TARGET_AVX2 inline __m256i load32(elements p) {
    return _mm256_loadu_si256(reinterpret_cast<__m256i const*>(p));
}

KELVARA_TARGET_AVX2 inline std::uint32_t lane_sum(__m256i lanes) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(s));
}

// As the SSE2 block, on 32 elements: |a - b| from signed maximum and minimum.
KELVARA_TARGET_AVX2 inline __m256i sqeuclidean_block(elements a, elements b) {
    __m256i const zero = _mm256_setzero_si256();
    __m256i const x = load32(a), y = load32(b);
    __m256i const d = _mm256_sub_epi8(_mm256_max_epi8(x, y), _mm256_min_epi8(x, y));
    __m256i const lo = _mm256_unpacklo_epi8(d, zero), hi = _mm256_unpackhi_epi8(d, zero);
    return _mm256_add_epi32(_mm256_madd_epi16(lo, lo), _mm256_madd_epi16(hi, hi));
}

// 16 elements sign-extended to 16 bits by VPMOVSXBW, products paired into
// 32-bit lanes.
KELVARA_TARGET_AVX2 inline void cosine_block(elements a, elements b, __m256i* ab, __m256i* aa, __m256i* bb) {
    __m256i const x = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<__m128i const*>(a)));
    __m256i const y = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<__m128i const*>(b)));
    *ab = _mm256_add_epi32(*ab, _mm256_madd_epi16(x, y));
    *aa = _mm256_add_epi32(*aa, _mm256_madd_epi16(x, x));
    *bb = _mm256_add_epi32(*bb, _mm256_madd_epi16(y, y));
}

} // namespace

KELVARA_TARGET_AVX2 distance_f32 sqeuclidean_i8(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const a = static_cast<elements>(a_), b = static_cast<elements>(b_);
    __m256i s0 = _mm256_setzero_si256(), s1 = s0;
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        s0 = _mm256_add_epi32(s0, sqeuclidean_block(a + i, b + i));
        s1 = _mm256_add_epi32(s1, sqeuclidean_block(a + i + 32, b + i + 32));
    }
    if (i + 32 <= n) {
        s0 = _mm256_add_epi32(s0, sqeuclidean_block(a + i, b + i));
        i += 32;
    }
    std::uint32_t s = lane_sum(_mm256_add_epi32(s0, s1));
    if (i + 16 <= n) {
        s += ::kelvara::lane_sum(::kelvara::sqeuclidean_block(a + i, b + i));
        i += 16;
    }
    return as_binary32(s + sqeuclidean_tail(a, b, i, n));
}

KELVARA_TARGET_AVX2 distance_f32 cosine_i8(void const* a_, void const* b_, std::size_t n, std::size_t) {
    if (n == 0) return 1.0f;
    auto const a = static_cast<elements>(a_), b = static_cast<elements>(b_);
    __m256i ab8 = _mm256_setzero_si256(), aa8 = ab8, bb8 = ab8;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        cosine_block(a + i, b + i, &ab8, &aa8, &bb8);
        cosine_block(a + i + 16, b + i + 16, &ab8, &aa8, &bb8);
    }
    if (i + 16 <= n) {
        cosine_block(a + i, b + i, &ab8, &aa8, &bb8);
        i += 16;
    }
    std::uint32_t ab = lane_sum(ab8), aa = lane_sum(aa8), bb = lane_sum(bb8);
    cosine_tail(a, b, i, n, &ab, &aa, &bb);
    return cosine_of(ab, aa, bb);
}

} // namespace avx2

// --- AVX-512: VPDPBUSD on 64 elements at a time -----------------------------
// VPDPBUSD multiplies unsigned bytes by signed bytes and adds each group of
// four products into a 32-bit lane, wrapping. The signed 8-bit sums are
// brought to that form by identities that hold exactly modulo 2^32:
//   (a + 128)·b = a·b + 128·b, where a + 128 is a with its sign bit flipped;
//   |d|·(|d| - 128) = d² - 128·|d|, where |d| - 128 is |d| with its top bit flipped.
namespace avx512 {
namespace {

// The first count elements of p (all 64 when count is 64 or more); those
// beyond are neither read nor faulted on, and are zeros.
KELVARA_TARGET_AVX512 inline __m512i load_first(elements p, std::size_t count) {
    return _mm512_maskz_loadu_epi8(_cvtu64_mask64(count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1), p);
}

// Not _mm512_reduce_add_epi32: GCC writes it as signed vector additions,
// whose wrap-around is undefined behaviour (UBSan reports it at the wrap
// thresholds); the AVX2 halves add as unsigned lanes, where wrapping is defined.
KELVARA_TARGET_AVX512 inline std::uint32_t lane_sum(__m512i lanes) {
    return avx2::lane_sum(_mm256_add_epi32(_mm512_castsi512_si256(lanes), _mm512_extracti64x4_epi64(lanes, 1)));
}

} // namespace

KELVARA_TARGET_AVX512 distance_f32 sqeuclidean_i8(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const a = static_cast<elements>(a_), b = static_cast<elements>(b_);
    __m512i const flip = _mm512_set1_epi8(static_cast<char>(0x80)), ones = _mm512_set1_epi8(1);
    // shifted: Σ |d|·(|d| - 128); spread: Σ |d|. Zeros beyond n add nothing.
    __m512i shifted = _mm512_setzero_si512(), spread = shifted;
    auto const add = [&](__m512i x, __m512i y) KELVARA_TARGET_AVX512 {
        __m512i const d = _mm512_sub_epi8(_mm512_max_epi8(x, y), _mm512_min_epi8(x, y));
        shifted = _mm512_dpbusd_epi32(shifted, d, _mm512_xor_si512(d, flip));
        spread = _mm512_dpbusd_epi32(spread, d, ones);
    };
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) add(_mm512_loadu_si512(a + i), _mm512_loadu_si512(b + i));
    if (i < n) add(load_first(a + i, n - i), load_first(b + i, n - i));
    return as_binary32(lane_sum(shifted) + 128u * lane_sum(spread));
}

KELVARA_TARGET_AVX512 distance_f32 cosine_i8(void const* a_, void const* b_, std::size_t n, std::size_t) {
    if (n == 0) return 1.0f;
    auto const a = static_cast<elements>(a_), b = static_cast<elements>(b_);
    __m512i const flip = _mm512_set1_epi8(static_cast<char>(0x80)), ones = _mm512_set1_epi8(1);
    // Σ (a+128)·b, Σ (a+128)·a, Σ (b+128)·b, Σ a, Σ b. A zero element beyond
    // n adds nothing to any of them.
    __m512i ab_ = _mm512_setzero_si512(), aa_ = ab_, bb_ = ab_, sa = ab_, sb = ab_;
    for (std::size_t i = 0; i < n; i += 64) {
        __m512i const x = load_first(a + i, n - i), y = load_first(b + i, n - i);
        __m512i const ux = _mm512_xor_si512(x, flip), uy = _mm512_xor_si512(y, flip);
        ab_ = _mm512_dpbusd_epi32(ab_, ux, y);
        aa_ = _mm512_dpbusd_epi32(aa_, ux, x);
        bb_ = _mm512_dpbusd_epi32(bb_, uy, y);
        sa = _mm512_dpbusd_epi32(sa, ones, x);
        sb = _mm512_dpbusd_epi32(sb, ones, y);
    }
    std::uint32_t const sum_a = lane_sum(sa), sum_b = lane_sum(sb);
    return cosine_of(lane_sum(ab_) - 128u * sum_b, lane_sum(aa_) - 128u * sum_a, lane_sum(bb_) - 128u * sum_b);
}

} // namespace avx512
#endif

// --- the kernels: the widest form this processor runs -----------------------

distance_f32 sqeuclidean_i8(void const* a, void const* b, std::size_t n, std::size_t n_b) {
    KELVARA_DISPATCH_DOTPROD(sqeuclidean_i8, a, b, n, n_b);
    KELVARA_DISPATCH(sqeuclidean_i8, a, b, n, n_b);
}

distance_f32 cosine_i8(void const* a, void const* b, std::size_t n, std::size_t n_b) {
    KELVARA_DISPATCH_DOTPROD(cosine_i8, a, b, n, n_b);
    KELVARA_DISPATCH(cosine_i8, a, b, n, n_b);
}

// For signed 8-bit vectors "inner" is the cosine distance: a raw dot product
// of integers would not be a distance on the same scale as the others.
distance_f32 inner_i8(void const* a, void const* b, std::size_t n, std::size_t n_b) {
    return cosine_i8(a, b, n, n_b);
}

} // namespace kelvara

KELVARA_EXACT_END
