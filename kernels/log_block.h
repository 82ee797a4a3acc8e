// log_f32 on a block of ratios at once, for the divergences' wider forms.
// Private to the kernel library.
//
// Each lane takes exactly the steps of log_f32's fast path (the same table,
// the same binary64 operations in the same order, none fused: every product
// leaves through KELVARA_ROUNDED_LANES, which Clang's -ffp-contract=fast
// cannot fuse across, kernels/exact.h) and so gets the
// bits log_f32 gets; every lane that the fast path does not decide (zeros,
// subnormals, infinities, NaNs, negatives, and the inputs whose binary64
// result lies too near a binary32 midpoint for the fast path to round it) is
// computed by log_f32 itself. test/kernels/dispatch_test.cpp compares the two
// over every binary32 value in [1/16, 16) and a sample of all the others.
#ifndef KELVARA_KERNELS_LOG_BLOCK_H
#define KELVARA_KERNELS_LOG_BLOCK_H

#include "kernels/dispatch.h"
#include "kernels/exact.h"
#include "kernels/kelvara.h"
#include "kernels/log_fast_path.h"

#include <cstdint>

#if KELVARA_WIDE_FORMS
#include "kernels/wide_intrinsics.h"

namespace kelvara {

namespace avx2 {
namespace {

// The fast path on four binary32 inputs widened in binary64 lanes; sets the
// lanes of *undecided that it cannot decide (all ones) and leaves the others.
KELVARA_TARGET_AVX2 __attribute__((always_inline)) inline __m128 log4_fast(__m128 x, __m128i* undecided) {
    log_fast_path_constants const& c = log_fast_path;
    __m128i const u = _mm_castps_si128(x);
    __m128i const t = _mm_sub_epi32(u, _mm_set1_epi32(static_cast<int>(c.offset)));
    __m128i const k = _mm_srai_epi32(t, 23);
    // Indices of binary64 words: 2i for invc, 2i + 1 for logc.
    __m128i const pair = _mm_slli_epi32(
        _mm_and_si128(_mm_srl_epi32(t, _mm_cvtsi32_si128(c.index_shift)), _mm_set1_epi32(static_cast<int>(c.index_mask))), 1);
    __m128 const mf = _mm_castsi128_ps(_mm_sub_epi32(u, _mm_and_si128(t, _mm_set1_epi32(static_cast<int>(0xff800000u)))));
    __m256d const m = _mm256_cvtps_pd(mf);
    // As in the AVX-512 form below: the pairs by 16-byte loads, unpacked.
    alignas(16) std::uint32_t at[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(at), pair);
    double const* const T = c.table;
    __m256d const A = _mm256_set_m128d(_mm_loadu_pd(T + at[2]), _mm_loadu_pd(T + at[0]));
    __m256d const B = _mm256_set_m128d(_mm_loadu_pd(T + at[3]), _mm_loadu_pd(T + at[1]));
    __m256d const invc = _mm256_unpacklo_pd(A, B);
    __m256d const logc = _mm256_unpackhi_pd(A, B);
    __m256d const z = _mm256_sub_pd(KELVARA_ROUNDED_LANES(_mm256_mul_pd(m, invc)), _mm256_set1_pd(1.0));
    __m256d const kd = _mm256_cvtepi32_pd(k);
    __m256d const zz = KELVARA_ROUNDED_LANES(_mm256_mul_pd(z, z));
    // Horner's scheme from the last coefficient, as log_f32 writes it.
    __m256d p = _mm256_set1_pd(c.series[2]);
    p = _mm256_add_pd(_mm256_set1_pd(c.series[1]), KELVARA_ROUNDED_LANES(_mm256_mul_pd(z, p)));
    p = _mm256_add_pd(_mm256_set1_pd(c.series[0]), KELVARA_ROUNDED_LANES(_mm256_mul_pd(z, p)));
    p = KELVARA_ROUNDED_LANES(_mm256_mul_pd(zz, p));
    __m256d const series = _mm256_add_pd(z, p);
    __m256d const y = _mm256_add_pd(_mm256_add_pd(KELVARA_ROUNDED_LANES(_mm256_mul_pd(kd, _mm256_set1_pd(c.ln2))), logc), series);
    // Ziv's test: undecided where the low 29 bits of y lie within slack of
    // 2^28, that is in [2^28 - slack, 2^28 + slack].
    __m256i const low = _mm256_and_si256(_mm256_castpd_si256(y), _mm256_set1_epi64x(0x1fffffff));
    auto const from = static_cast<long long>(0x10000000u - c.slack), to = static_cast<long long>(0x10000000u + c.slack);
    __m256i const outside = _mm256_or_si256(_mm256_cmpgt_epi64(_mm256_set1_epi64x(from), low),
                                            _mm256_cmpgt_epi64(low, _mm256_set1_epi64x(to)));
    // Four 64-bit verdicts to four 32-bit ones.
    __m128i const outside32 = _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(_mm256_castsi256_si128(outside)),
                                                              _mm_castsi128_ps(_mm256_extracti128_si256(outside, 1)), 0x88));
    *undecided = _mm_or_si128(*undecided, _mm_andnot_si128(outside32, _mm_set1_epi32(-1)));
    return _mm256_cvtpd_ps(y);
}

// log_f32 of each of the eight lanes of x.
KELVARA_TARGET_AVX2 __attribute__((always_inline)) inline __m256 log8(__m256 x) {
    __m256i const u = _mm256_castps_si256(x);
    // The inputs the fast path does not take: (bits - 2^23) >= 0x7f000000
    // unsigned, compared as signed after flipping the sign bits.
    __m256i const flip = _mm256_set1_epi32(static_cast<int>(0x80000000u));
    __m256i const shifted = _mm256_xor_si256(_mm256_sub_epi32(u, _mm256_set1_epi32(0x00800000)), flip);
    __m256i const special =
        _mm256_cmpgt_epi32(shifted, _mm256_xor_si256(_mm256_set1_epi32(0x7f000000 - 1), flip));
    __m128i lo_undecided = _mm256_castsi256_si128(special), hi_undecided = _mm256_extracti128_si256(special, 1);
    __m128 const lo = log4_fast(_mm256_castps256_ps128(x), &lo_undecided);
    __m128 const hi = log4_fast(_mm256_extractf128_ps(x, 1), &hi_undecided);
    __m256 result = _mm256_set_m128(hi, lo);
    int const undecided = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_set_m128i(hi_undecided, lo_undecided)));
    if (undecided != 0) [[unlikely]] {
        alignas(32) float in[8], out[8];
        _mm256_store_ps(in, x);
        _mm256_store_ps(out, result);
        for (int j = 0; j < 8; ++j)
            if ((undecided >> j) & 1) out[j] = log_f32(in[j]);
        result = _mm256_load_ps(out);
    }
    return result;
}

} // namespace
} // namespace avx2

namespace avx512 {
namespace {

// The binary64 part of the fast path on eight lanes: m and k from the
// integer part, at the eight pair indices; returns the eight results and adds
// the lanes it cannot decide to *undecided.
KELVARA_TARGET_AVX512 __attribute__((always_inline)) inline __m256 log8_binary64(__m256 mf, __m256i k,
                                                                                  std::uint32_t const* at,
                                                                                  __mmask8* undecided) {
    log_fast_path_constants const& c = log_fast_path;
    __m512d const m = _mm512_cvtps_pd(mf);
    // The pairs (invc, logc) are read 16 bytes at a time and unpacked: on
    // some processors (Zen 4) a gather of eight costs more than eight loads
    // and the shuffles that separate them. A holds the pairs of lanes 0, 2,
    // 4, 6 and B those of 1, 3, 5, 7, so the unpacking leaves the lanes in order.
    double const* const T = c.table;
    __m512d const A = _mm512_insertf64x4(
        _mm512_castpd256_pd512(_mm256_set_m128d(_mm_loadu_pd(T + at[2]), _mm_loadu_pd(T + at[0]))),
        _mm256_set_m128d(_mm_loadu_pd(T + at[6]), _mm_loadu_pd(T + at[4])), 1);
    __m512d const B = _mm512_insertf64x4(
        _mm512_castpd256_pd512(_mm256_set_m128d(_mm_loadu_pd(T + at[3]), _mm_loadu_pd(T + at[1]))),
        _mm256_set_m128d(_mm_loadu_pd(T + at[7]), _mm_loadu_pd(T + at[5])), 1);
    __m512d const invc = _mm512_unpacklo_pd(A, B);
    __m512d const logc = _mm512_unpackhi_pd(A, B);
    __m512d const z = _mm512_sub_pd(KELVARA_ROUNDED_LANES(_mm512_mul_pd(m, invc)), _mm512_set1_pd(1.0));
    __m512d const kd = _mm512_cvtepi32_pd(k);
    __m512d const zz = KELVARA_ROUNDED_LANES(_mm512_mul_pd(z, z));
    __m512d p = _mm512_set1_pd(c.series[2]);
    p = _mm512_add_pd(_mm512_set1_pd(c.series[1]), KELVARA_ROUNDED_LANES(_mm512_mul_pd(z, p)));
    p = _mm512_add_pd(_mm512_set1_pd(c.series[0]), KELVARA_ROUNDED_LANES(_mm512_mul_pd(z, p)));
    p = KELVARA_ROUNDED_LANES(_mm512_mul_pd(zz, p));
    __m512d const series = _mm512_add_pd(z, p);
    __m512d const y = _mm512_add_pd(_mm512_add_pd(KELVARA_ROUNDED_LANES(_mm512_mul_pd(kd, _mm512_set1_pd(c.ln2))), logc), series);
    // Ziv's test: undecided where the low 29 bits of y lie within slack of 2^28.
    __m512i const low = _mm512_and_si512(_mm512_castpd_si512(y), _mm512_set1_epi64(0x1fffffff));
    __m512i const from = _mm512_set1_epi64(static_cast<long long>(0x10000000u - c.slack));
    *undecided |= _mm512_cmple_epu64_mask(_mm512_sub_epi64(low, from), _mm512_set1_epi64(static_cast<long long>(2 * c.slack)));
    return _mm512_cvtpd_ps(y);
}

// log_f32 of each of the sixteen lanes of x. The integer part of the fast
// path takes all sixteen lanes at once, the binary64 part eight at a time.
KELVARA_TARGET_AVX512 __attribute__((always_inline)) inline __m512 log16(__m512 x) {
    log_fast_path_constants const& c = log_fast_path;
    __m512i const u = _mm512_castps_si512(x);
    // The inputs the fast path does not take: (bits - 2^23) >= 0x7f000000.
    __mmask16 const special =
        _mm512_cmpge_epu32_mask(_mm512_sub_epi32(u, _mm512_set1_epi32(0x00800000)), _mm512_set1_epi32(0x7f000000));
    __m512i const t = _mm512_sub_epi32(u, _mm512_set1_epi32(static_cast<int>(c.offset)));
    __m512i const k = _mm512_srai_epi32(t, 23);
    // Indices of binary64 words: 2i for invc, 2i + 1 for logc.
    __m512i const pair = _mm512_slli_epi32(
        _mm512_and_si512(_mm512_srl_epi32(t, _mm_cvtsi32_si128(c.index_shift)), _mm512_set1_epi32(static_cast<int>(c.index_mask))),
        1);
    __m512 const mf = _mm512_castsi512_ps(_mm512_sub_epi32(u, _mm512_and_si512(t, _mm512_set1_epi32(static_cast<int>(0xff800000u)))));
    alignas(64) std::uint32_t at[16];
    _mm512_store_si512(at, pair);
    __mmask8 lo_undecided = static_cast<__mmask8>(special), hi_undecided = static_cast<__mmask8>(special >> 8);
    __m256 const lo = log8_binary64(_mm512_castps512_ps256(mf), _mm512_castsi512_si256(k), at, &lo_undecided);
    __m256 const hi = log8_binary64(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(mf), 1)),
                                    _mm512_extracti64x4_epi64(k, 1), at + 8, &hi_undecided);
    __m512 result = _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(lo)), _mm256_castps_pd(hi), 1));
    unsigned const undecided = lo_undecided | (unsigned{hi_undecided} << 8);
    if (undecided != 0) [[unlikely]] {
        alignas(64) float in[16], out[16];
        _mm512_store_ps(in, x);
        _mm512_store_ps(out, result);
        for (int j = 0; j < 16; ++j)
            if ((undecided >> j) & 1) out[j] = log_f32(in[j]);
        result = _mm512_load_ps(out);
    }
    return result;
}

} // namespace
} // namespace avx512

} // namespace kelvara
#endif

#endif
