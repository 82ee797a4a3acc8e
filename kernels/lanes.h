// The lane types of the batch kernels: for each instruction set a register
// of 32-bit floating lanes (f32s), of 64-bit floating lanes (f64s) and of
// 32-bit integer lanes (i32s), with the few operations the batch algorithms
// need. The algorithms (kernels/batch_generic.h) are written once against
// these names and compiled once per instruction set, inside that set's
// namespace, so each set contributes only this small vocabulary.
// Private to the kernel library.
//
// Every operation is one IEEE operation per lane, rounded to nearest, or an
// exact integer operation wrapping modulo 2^32: never a fused multiply-add,
// never an approximation. So lane j of any instance computes what scalar
// code computes on the same values, and every instance gives the same bits.
//
// Each instance defines:
//   width                       32-bit lanes per register (f64s holds width / 2)
//   f32s load_f32(p) / store_f32(p, x) / broadcast_f32(x) / add, sub, mul
//   f64s load_f64(p) / store_f64(p, x) / broadcast_f64(x) / add, sub, mul, div
//   f64s widen_lo(f32s), widen_hi(f32s); f32s narrow(f64s lo, f64s hi)
//   f32s load_f16(p)            width binary16 words, decoded as binary32_of decodes them
//   f32s log_lanes(f32s)        log_f32 of every lane (kernels/log_block.h where it has a form)
//   i32s load_i32(p) / store_i32(p, x) / broadcast_i32(x) / add / and_bits / popcount
//   i8q query_i8(four bytes); i32s dot_i8(acc, i8q, b)
//                               acc + the four products of signed bytes in each lane;
//                               with dot_i8_biased the query's bytes count as 128
//                               more (Σ(q+128)·b), and the caller takes 128·Σb off;
//                               the caller XORs the query's bytes with i8_query_flip first
//   i32s square_i8(acc, b), sum_i8(acc, b)   acc + Σb² and acc + Σb of each lane's bytes
//   transpose16_u32(rows, count, stride, units, block)
//                               16 rows of `units` 32-bit words to a block: word u of
//                               row j to block + 64u + 4j (the packed layout's order);
//                               the rows from count on read as zeros
#ifndef KELVARA_KERNELS_LANES_H
#define KELVARA_KERNELS_LANES_H

#include "kernels/dispatch.h"
#include "kernels/exact.h"
#include "kernels/kelvara.h"
#include "kernels/log_block.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#define KELVARA_LANES_SSE2 1
#endif

// Baseline and portable code: GCC contracts across statements unless told
// not to in the function itself (the build's -ffp-contract=off may be
// absent). Clang contracts within one expression by default, and across
// statements under a user's -ffp-contract=fast, which ignores every pragma:
// so every product a lane type forms leaves mul() through rounded() or
// KELVARA_ROUNDED_LANES (kernels/exact.h), which no compiler fuses across.
#if defined(__clang__)
#define KELVARA_LANES_BASE inline __attribute__((always_inline))
#elif defined(__GNUC__)
#define KELVARA_LANES_BASE inline __attribute__((always_inline, optimize("fp-contract=off")))
#else
#define KELVARA_LANES_BASE inline
#endif

// The portable lanes are left to the inliner: forced inlining of their
// loops made the instrumented (sanitizer) builds take many minutes.
#if defined(__clang__)
#define KELVARA_LANES_PORTABLE inline
#elif defined(__GNUC__)
#define KELVARA_LANES_PORTABLE inline __attribute__((optimize("fp-contract=off")))
#else
#define KELVARA_LANES_PORTABLE inline
#endif

namespace kelvara {

// --- portable: plain arrays, one lane at a time ------------------------------
namespace portable::lanes {
namespace {

constexpr int width = 4;
struct f32s { float v[4]; };
struct f64s { double v[2]; };
struct i32s { std::uint32_t v[4]; };
struct i8q { std::int32_t v[4]; };
constexpr bool dot_i8_biased = false;
constexpr std::uint8_t i8_query_flip = 0;

KELVARA_LANES_PORTABLE f32s load_f32(void const* p) { f32s r; std::memcpy(r.v, p, sizeof r.v); return r; }
KELVARA_LANES_PORTABLE void store_f32(float* p, f32s x) { std::memcpy(p, x.v, sizeof x.v); }
KELVARA_LANES_PORTABLE f32s broadcast_f32(float x) { return {{x, x, x, x}}; }
KELVARA_LANES_PORTABLE f32s add(f32s a, f32s b) { f32s r; for (int j = 0; j < 4; ++j) r.v[j] = a.v[j] + b.v[j]; return r; }
KELVARA_LANES_PORTABLE f32s sub(f32s a, f32s b) { f32s r; for (int j = 0; j < 4; ++j) r.v[j] = a.v[j] - b.v[j]; return r; }
KELVARA_LANES_PORTABLE f32s mul(f32s a, f32s b) { f32s r; for (int j = 0; j < 4; ++j) r.v[j] = rounded(a.v[j] * b.v[j]); return r; }
KELVARA_LANES_PORTABLE f64s load_f64(void const* p) { f64s r; std::memcpy(r.v, p, sizeof r.v); return r; }
KELVARA_LANES_PORTABLE void store_f64(double* p, f64s x) { std::memcpy(p, x.v, sizeof x.v); }
KELVARA_LANES_PORTABLE f64s broadcast_f64(double x) { return {{x, x}}; }
KELVARA_LANES_PORTABLE f64s add(f64s a, f64s b) { return {{a.v[0] + b.v[0], a.v[1] + b.v[1]}}; }
KELVARA_LANES_PORTABLE f64s sub(f64s a, f64s b) { return {{a.v[0] - b.v[0], a.v[1] - b.v[1]}}; }
KELVARA_LANES_PORTABLE f64s mul(f64s a, f64s b) { return {{rounded(a.v[0] * b.v[0]), rounded(a.v[1] * b.v[1])}}; }
KELVARA_LANES_PORTABLE f64s div(f64s a, f64s b) { return {{a.v[0] / b.v[0], a.v[1] / b.v[1]}}; }
KELVARA_LANES_PORTABLE f64s widen_lo(f32s x) { return {{double{x.v[0]}, double{x.v[1]}}}; }
KELVARA_LANES_PORTABLE f64s widen_hi(f32s x) { return {{double{x.v[2]}, double{x.v[3]}}}; }
KELVARA_LANES_PORTABLE f32s narrow(f64s lo, f64s hi) {
    return {{static_cast<float>(lo.v[0]), static_cast<float>(lo.v[1]), static_cast<float>(hi.v[0]),
             static_cast<float>(hi.v[1])}};
}
KELVARA_LANES_PORTABLE f32s load_f16(void const* p) {
    std::uint16_t w[4];
    std::memcpy(w, p, sizeof w);
    f32s r;
    for (int j = 0; j < 4; ++j) {
        auto const e = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(w[j])));
        r.v[j] = rounded(std::bit_cast<float>((e << 13) & 0x8FFFE000u) * 0x1p112f);
    }
    return r;
}
KELVARA_LANES_PORTABLE f32s log_lanes(f32s x) { f32s r; for (int j = 0; j < 4; ++j) r.v[j] = log_f32(x.v[j]); return r; }
KELVARA_LANES_PORTABLE i32s load_i32(void const* p) { i32s r; std::memcpy(r.v, p, sizeof r.v); return r; }
KELVARA_LANES_PORTABLE void store_i32(std::uint32_t* p, i32s x) { std::memcpy(p, x.v, sizeof x.v); }
KELVARA_LANES_PORTABLE i32s broadcast_i32(std::uint32_t x) { return {{x, x, x, x}}; }
KELVARA_LANES_PORTABLE i32s add(i32s a, i32s b) { i32s r; for (int j = 0; j < 4; ++j) r.v[j] = a.v[j] + b.v[j]; return r; }
KELVARA_LANES_PORTABLE i32s and_bits(i32s a, i32s b) { i32s r; for (int j = 0; j < 4; ++j) r.v[j] = a.v[j] & b.v[j]; return r; }
KELVARA_LANES_PORTABLE i32s popcount(i32s a) {
    i32s r;
    for (int j = 0; j < 4; ++j) r.v[j] = static_cast<std::uint32_t>(std::popcount(a.v[j]));
    return r;
}
KELVARA_LANES_PORTABLE std::int32_t byte_of(std::uint32_t x, int k) { return static_cast<std::int8_t>(x >> (8 * k)); }
KELVARA_LANES_PORTABLE i8q query_i8(std::uint32_t q) { return {{byte_of(q, 0), byte_of(q, 1), byte_of(q, 2), byte_of(q, 3)}}; }
KELVARA_LANES_PORTABLE i32s dot_i8(i32s acc, i8q q, i32s b) {
    for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 4; ++k) acc.v[j] += static_cast<std::uint32_t>(q.v[k] * byte_of(b.v[j], k));
    return acc;
}
KELVARA_LANES_PORTABLE i32s square_i8(i32s acc, i32s b) {
    for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 4; ++k) acc.v[j] += static_cast<std::uint32_t>(byte_of(b.v[j], k) * byte_of(b.v[j], k));
    return acc;
}
KELVARA_LANES_PORTABLE i32s sum_i8(i32s acc, i32s b) {
    for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 4; ++k) acc.v[j] += static_cast<std::uint32_t>(byte_of(b.v[j], k));
    return acc;
}

KELVARA_LANES_PORTABLE void transpose16_u32(unsigned char const* rows, std::size_t count, std::size_t stride, std::size_t units,
                                        unsigned char* block) {
    for (std::size_t j = 0; j < 16; ++j)
        for (std::size_t u = 0; u < units; ++u) {
            if (j < count) std::memcpy(block + 64 * u + 4 * j, rows + j * stride + 4 * u, 4);
            else std::memset(block + 64 * u + 4 * j, 0, 4);
        }
}

} // namespace
} // namespace portable::lanes

#if defined(KELVARA_LANES_SSE2)
// --- SSE2: what every x86-64 processor has ----------------------------------
namespace baseline::lanes {
namespace {

constexpr int width = 4;
struct f32s { __m128 v; };
struct f64s { __m128d v; };
struct i32s { __m128i v; };
// The query's bytes 0 and 2 and bytes 1 and 3 as pairs of 16-bit words.
struct i8q { __m128i even, odd; };
constexpr bool dot_i8_biased = false;
constexpr std::uint8_t i8_query_flip = 0;

KELVARA_LANES_BASE f32s load_f32(void const* p) { return {_mm_loadu_ps(static_cast<float const*>(p))}; }
KELVARA_LANES_BASE void store_f32(float* p, f32s x) { _mm_storeu_ps(p, x.v); }
KELVARA_LANES_BASE f32s broadcast_f32(float x) { return {_mm_set1_ps(x)}; }
KELVARA_LANES_BASE f32s add(f32s a, f32s b) { return {_mm_add_ps(a.v, b.v)}; }
KELVARA_LANES_BASE f32s sub(f32s a, f32s b) { return {_mm_sub_ps(a.v, b.v)}; }
KELVARA_LANES_BASE f32s mul(f32s a, f32s b) { return {KELVARA_ROUNDED_LANES(_mm_mul_ps(a.v, b.v))}; }
KELVARA_LANES_BASE f64s load_f64(void const* p) { return {_mm_loadu_pd(static_cast<double const*>(p))}; }
KELVARA_LANES_BASE void store_f64(double* p, f64s x) { _mm_storeu_pd(p, x.v); }
KELVARA_LANES_BASE f64s broadcast_f64(double x) { return {_mm_set1_pd(x)}; }
KELVARA_LANES_BASE f64s add(f64s a, f64s b) { return {_mm_add_pd(a.v, b.v)}; }
KELVARA_LANES_BASE f64s sub(f64s a, f64s b) { return {_mm_sub_pd(a.v, b.v)}; }
KELVARA_LANES_BASE f64s mul(f64s a, f64s b) { return {KELVARA_ROUNDED_LANES(_mm_mul_pd(a.v, b.v))}; }
KELVARA_LANES_BASE f64s div(f64s a, f64s b) { return {_mm_div_pd(a.v, b.v)}; }
KELVARA_LANES_BASE f64s widen_lo(f32s x) { return {_mm_cvtps_pd(x.v)}; }
KELVARA_LANES_BASE f64s widen_hi(f32s x) { return {_mm_cvtps_pd(_mm_movehl_ps(x.v, x.v))}; }
KELVARA_LANES_BASE f32s narrow(f64s lo, f64s hi) { return {_mm_movelh_ps(_mm_cvtpd_ps(lo.v), _mm_cvtpd_ps(hi.v))}; }
KELVARA_LANES_BASE f32s load_f16(void const* p) {
    __m128i const w = _mm_loadl_epi64(static_cast<__m128i const*>(p));
    __m128i const e = _mm_srai_epi32(_mm_unpacklo_epi16(w, w), 16); // sign-extended
    __m128i const bits = _mm_and_si128(_mm_slli_epi32(e, 13), _mm_set1_epi32(static_cast<int>(0x8FFFE000u)));
    return {_mm_mul_ps(_mm_castsi128_ps(bits), _mm_set1_ps(0x1p112f))};
}
KELVARA_LANES_BASE f32s log_lanes(f32s x) {
    alignas(16) float v[4];
    _mm_store_ps(v, x.v);
    for (float& e : v) e = log_f32(e);
    return {_mm_load_ps(v)};
}
KELVARA_LANES_BASE i32s load_i32(void const* p) { return {_mm_loadu_si128(static_cast<__m128i const*>(p))}; }
KELVARA_LANES_BASE void store_i32(std::uint32_t* p, i32s x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x.v); }
KELVARA_LANES_BASE i32s broadcast_i32(std::uint32_t x) { return {_mm_set1_epi32(static_cast<int>(x))}; }
KELVARA_LANES_BASE i32s add(i32s a, i32s b) { return {_mm_add_epi32(a.v, b.v)}; }
KELVARA_LANES_BASE i32s and_bits(i32s a, i32s b) { return {_mm_and_si128(a.v, b.v)}; }
// Bits counted by halving the fields: pairs, nibbles, bytes, then the four
// bytes of each lane added by shifts (SSE2 has no 32-bit multiply).
KELVARA_LANES_BASE i32s popcount(i32s a) {
    __m128i v = a.v;
    v = _mm_sub_epi32(v, _mm_and_si128(_mm_srli_epi32(v, 1), _mm_set1_epi32(0x55555555)));
    v = _mm_add_epi32(_mm_and_si128(v, _mm_set1_epi32(0x33333333)),
                      _mm_and_si128(_mm_srli_epi32(v, 2), _mm_set1_epi32(0x33333333)));
    v = _mm_and_si128(_mm_add_epi32(v, _mm_srli_epi32(v, 4)), _mm_set1_epi32(0x0F0F0F0F));
    v = _mm_add_epi32(v, _mm_srli_epi32(v, 8));
    v = _mm_add_epi32(v, _mm_srli_epi32(v, 16));
    return {_mm_and_si128(v, _mm_set1_epi32(0x3F))};
}
// Bytes 0 and 2 of each lane and bytes 1 and 3, sign-extended to 16 bits.
KELVARA_LANES_BASE __m128i even_bytes(__m128i b) { return _mm_srai_epi16(_mm_slli_epi16(b, 8), 8); }
KELVARA_LANES_BASE __m128i odd_bytes(__m128i b) { return _mm_srai_epi16(b, 8); }
KELVARA_LANES_BASE i8q query_i8(std::uint32_t q) {
    __m128i const v = _mm_set1_epi32(static_cast<int>(q));
    return {even_bytes(v), odd_bytes(v)};
}
// Each PMADDWD adds two products of at most 2^14 into a 32-bit lane: exact.
KELVARA_LANES_BASE i32s dot_i8(i32s acc, i8q q, i32s b) {
    __m128i const s = _mm_add_epi32(_mm_madd_epi16(even_bytes(b.v), q.even), _mm_madd_epi16(odd_bytes(b.v), q.odd));
    return {_mm_add_epi32(acc.v, s)};
}
KELVARA_LANES_BASE i32s square_i8(i32s acc, i32s b) {
    __m128i const e = even_bytes(b.v), o = odd_bytes(b.v);
    return {_mm_add_epi32(acc.v, _mm_add_epi32(_mm_madd_epi16(e, e), _mm_madd_epi16(o, o)))};
}
KELVARA_LANES_BASE i32s sum_i8(i32s acc, i32s b) {
    __m128i const one = _mm_set1_epi16(1);
    return {_mm_add_epi32(acc.v, _mm_add_epi32(_mm_madd_epi16(even_bytes(b.v), one), _mm_madd_epi16(odd_bytes(b.v), one)))};
}

// Four rows by four words at a time, transposed in registers.
KELVARA_LANES_BASE void transpose16_u32(unsigned char const* rows, std::size_t count, std::size_t stride, std::size_t units,
                                        unsigned char* block) {
    std::size_t u = 0;
    for (; u + 4 <= units; u += 4)
        for (std::size_t j = 0; j < 16; j += 4) {
            __m128 r0 = j < count ? _mm_loadu_ps(reinterpret_cast<float const*>(rows + j * stride + 4 * u)) : _mm_setzero_ps();
            __m128 r1 = (j + 1) < count ? _mm_loadu_ps(reinterpret_cast<float const*>(rows + (j + 1) * stride + 4 * u)) : _mm_setzero_ps();
            __m128 r2 = (j + 2) < count ? _mm_loadu_ps(reinterpret_cast<float const*>(rows + (j + 2) * stride + 4 * u)) : _mm_setzero_ps();
            __m128 r3 = (j + 3) < count ? _mm_loadu_ps(reinterpret_cast<float const*>(rows + (j + 3) * stride + 4 * u)) : _mm_setzero_ps();
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            _mm_storeu_ps(reinterpret_cast<float*>(block + 64 * u + 4 * j), r0);
            _mm_storeu_ps(reinterpret_cast<float*>(block + 64 * (u + 1) + 4 * j), r1);
            _mm_storeu_ps(reinterpret_cast<float*>(block + 64 * (u + 2) + 4 * j), r2);
            _mm_storeu_ps(reinterpret_cast<float*>(block + 64 * (u + 3) + 4 * j), r3);
        }
    for (; u < units; ++u)
        for (std::size_t j = 0; j < 16; ++j) {
            if (j < count) std::memcpy(block + 64 * u + 4 * j, rows + j * stride + 4 * u, 4);
            else std::memset(block + 64 * u + 4 * j, 0, 4);
        }
}

} // namespace
} // namespace baseline::lanes
#endif

#if KELVARA_WIDE_FORMS
// --- AVX2 ---------------------------------------------------------------------
namespace avx2::lanes {
namespace {

#define KELVARA_LANES_AVX2 KELVARA_TARGET_AVX2 inline __attribute__((always_inline))

constexpr int width = 8;
struct f32s { __m256 v; };
struct f64s { __m256d v; };
struct i32s { __m256i v; };
struct i8q { __m256i even, odd; };
constexpr bool dot_i8_biased = false;
constexpr std::uint8_t i8_query_flip = 0;

KELVARA_LANES_AVX2 f32s load_f32(void const* p) { return {_mm256_loadu_ps(static_cast<float const*>(p))}; }
KELVARA_LANES_AVX2 void store_f32(float* p, f32s x) { _mm256_storeu_ps(p, x.v); }
KELVARA_LANES_AVX2 f32s broadcast_f32(float x) { return {_mm256_set1_ps(x)}; }
KELVARA_LANES_AVX2 f32s add(f32s a, f32s b) { return {_mm256_add_ps(a.v, b.v)}; }
KELVARA_LANES_AVX2 f32s sub(f32s a, f32s b) { return {_mm256_sub_ps(a.v, b.v)}; }
KELVARA_LANES_AVX2 f32s mul(f32s a, f32s b) { return {KELVARA_ROUNDED_LANES(_mm256_mul_ps(a.v, b.v))}; }
KELVARA_LANES_AVX2 f64s load_f64(void const* p) { return {_mm256_loadu_pd(static_cast<double const*>(p))}; }
KELVARA_LANES_AVX2 void store_f64(double* p, f64s x) { _mm256_storeu_pd(p, x.v); }
KELVARA_LANES_AVX2 f64s broadcast_f64(double x) { return {_mm256_set1_pd(x)}; }
KELVARA_LANES_AVX2 f64s add(f64s a, f64s b) { return {_mm256_add_pd(a.v, b.v)}; }
KELVARA_LANES_AVX2 f64s sub(f64s a, f64s b) { return {_mm256_sub_pd(a.v, b.v)}; }
KELVARA_LANES_AVX2 f64s mul(f64s a, f64s b) { return {KELVARA_ROUNDED_LANES(_mm256_mul_pd(a.v, b.v))}; }
KELVARA_LANES_AVX2 f64s div(f64s a, f64s b) { return {_mm256_div_pd(a.v, b.v)}; }
KELVARA_LANES_AVX2 f64s widen_lo(f32s x) { return {_mm256_cvtps_pd(_mm256_castps256_ps128(x.v))}; }
KELVARA_LANES_AVX2 f64s widen_hi(f32s x) { return {_mm256_cvtps_pd(_mm256_extractf128_ps(x.v, 1))}; }
KELVARA_LANES_AVX2 f32s narrow(f64s lo, f64s hi) { return {_mm256_set_m128(_mm256_cvtpd_ps(hi.v), _mm256_cvtpd_ps(lo.v))}; }
KELVARA_LANES_AVX2 f32s load_f16(void const* p) {
    __m256i const e = _mm256_cvtepi16_epi32(_mm_loadu_si128(static_cast<__m128i const*>(p)));
    __m256i const bits = _mm256_and_si256(_mm256_slli_epi32(e, 13), _mm256_set1_epi32(static_cast<int>(0x8FFFE000u)));
    return {_mm256_mul_ps(_mm256_castsi256_ps(bits), _mm256_set1_ps(0x1p112f))};
}
KELVARA_LANES_AVX2 f32s log_lanes(f32s x) { return {log8(x.v)}; }
KELVARA_LANES_AVX2 i32s load_i32(void const* p) { return {_mm256_loadu_si256(static_cast<__m256i const*>(p))}; }
KELVARA_LANES_AVX2 void store_i32(std::uint32_t* p, i32s x) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), x.v); }
KELVARA_LANES_AVX2 i32s broadcast_i32(std::uint32_t x) { return {_mm256_set1_epi32(static_cast<int>(x))}; }
KELVARA_LANES_AVX2 i32s add(i32s a, i32s b) { return {_mm256_add_epi32(a.v, b.v)}; }
KELVARA_LANES_AVX2 i32s and_bits(i32s a, i32s b) { return {_mm256_and_si256(a.v, b.v)}; }
// Bytes counted from a table of nibbles, then each lane's four added.
KELVARA_LANES_AVX2 i32s popcount(i32s a) {
    __m256i const table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2,
                                           2, 3, 2, 3, 3, 4);
    __m256i const m4 = _mm256_set1_epi8(0x0F);
    __m256i const bytes = _mm256_add_epi8(_mm256_shuffle_epi8(table, _mm256_and_si256(a.v, m4)),
                                          _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(a.v, 4), m4)));
    return {_mm256_madd_epi16(_mm256_maddubs_epi16(bytes, _mm256_set1_epi8(1)), _mm256_set1_epi16(1))};
}
KELVARA_LANES_AVX2 __m256i even_bytes(__m256i b) { return _mm256_srai_epi16(_mm256_slli_epi16(b, 8), 8); }
KELVARA_LANES_AVX2 __m256i odd_bytes(__m256i b) { return _mm256_srai_epi16(b, 8); }
KELVARA_LANES_AVX2 i8q query_i8(std::uint32_t q) {
    __m256i const v = _mm256_set1_epi32(static_cast<int>(q));
    return {even_bytes(v), odd_bytes(v)};
}
KELVARA_LANES_AVX2 i32s dot_i8(i32s acc, i8q q, i32s b) {
    __m256i const s =
        _mm256_add_epi32(_mm256_madd_epi16(even_bytes(b.v), q.even), _mm256_madd_epi16(odd_bytes(b.v), q.odd));
    return {_mm256_add_epi32(acc.v, s)};
}
KELVARA_LANES_AVX2 i32s square_i8(i32s acc, i32s b) {
    __m256i const e = even_bytes(b.v), o = odd_bytes(b.v);
    return {_mm256_add_epi32(acc.v, _mm256_add_epi32(_mm256_madd_epi16(e, e), _mm256_madd_epi16(o, o)))};
}
KELVARA_LANES_AVX2 i32s sum_i8(i32s acc, i32s b) {
    __m256i const one = _mm256_set1_epi16(1);
    return {_mm256_add_epi32(acc.v, _mm256_add_epi32(_mm256_madd_epi16(even_bytes(b.v), one),
                                                     _mm256_madd_epi16(odd_bytes(b.v), one)))};
}

// The baseline's four-by-four transpositions, here in VEX encoding.
KELVARA_LANES_AVX2 void transpose16_u32(unsigned char const* rows, std::size_t count, std::size_t stride,
                                        std::size_t units, unsigned char* block) {
    baseline::lanes::transpose16_u32(rows, count, stride, units, block);
}

} // namespace
} // namespace avx2::lanes

// --- AVX-512 (F, BW, DQ, VL, VNNI, VPOPCNTDQ) --------------------------------
namespace avx512::lanes {
namespace {

#define KELVARA_LANES_AVX512 KELVARA_TARGET_AVX512 inline __attribute__((always_inline))

constexpr int width = 16;
struct f32s { __m512 v; };
struct f64s { __m512d v; };
struct i32s { __m512i v; };
// VPDPBUSD multiplies unsigned bytes by signed ones: the query's bytes go in
// with their sign bits flipped, that is as q + 128.
struct i8q { __m512i biased; };
constexpr bool dot_i8_biased = true;
constexpr std::uint8_t i8_query_flip = 0x80;

KELVARA_LANES_AVX512 f32s load_f32(void const* p) { return {_mm512_loadu_ps(p)}; }
KELVARA_LANES_AVX512 void store_f32(float* p, f32s x) { _mm512_storeu_ps(p, x.v); }
KELVARA_LANES_AVX512 f32s broadcast_f32(float x) { return {_mm512_set1_ps(x)}; }
KELVARA_LANES_AVX512 f32s add(f32s a, f32s b) { return {_mm512_add_ps(a.v, b.v)}; }
KELVARA_LANES_AVX512 f32s sub(f32s a, f32s b) { return {_mm512_sub_ps(a.v, b.v)}; }
KELVARA_LANES_AVX512 f32s mul(f32s a, f32s b) { return {KELVARA_ROUNDED_LANES(_mm512_mul_ps(a.v, b.v))}; }
KELVARA_LANES_AVX512 f64s load_f64(void const* p) { return {_mm512_loadu_pd(p)}; }
KELVARA_LANES_AVX512 void store_f64(double* p, f64s x) { _mm512_storeu_pd(p, x.v); }
KELVARA_LANES_AVX512 f64s broadcast_f64(double x) { return {_mm512_set1_pd(x)}; }
KELVARA_LANES_AVX512 f64s add(f64s a, f64s b) { return {_mm512_add_pd(a.v, b.v)}; }
KELVARA_LANES_AVX512 f64s sub(f64s a, f64s b) { return {_mm512_sub_pd(a.v, b.v)}; }
KELVARA_LANES_AVX512 f64s mul(f64s a, f64s b) { return {KELVARA_ROUNDED_LANES(_mm512_mul_pd(a.v, b.v))}; }
KELVARA_LANES_AVX512 f64s div(f64s a, f64s b) { return {_mm512_div_pd(a.v, b.v)}; }
KELVARA_LANES_AVX512 f64s widen_lo(f32s x) { return {_mm512_cvtps_pd(_mm512_castps512_ps256(x.v))}; }
KELVARA_LANES_AVX512 f64s widen_hi(f32s x) {
    return {_mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x.v), 1)))};
}
KELVARA_LANES_AVX512 f32s narrow(f64s lo, f64s hi) {
    return {_mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(_mm512_cvtpd_ps(lo.v))),
                                                _mm256_castps_pd(_mm512_cvtpd_ps(hi.v)), 1))};
}
KELVARA_LANES_AVX512 f32s load_f16(void const* p) {
    __m512i const e = _mm512_cvtepi16_epi32(_mm256_loadu_si256(static_cast<__m256i const*>(p)));
    __m512i const bits = _mm512_and_si512(_mm512_slli_epi32(e, 13), _mm512_set1_epi32(static_cast<int>(0x8FFFE000u)));
    return {_mm512_mul_ps(_mm512_castsi512_ps(bits), _mm512_set1_ps(0x1p112f))};
}
KELVARA_LANES_AVX512 f32s log_lanes(f32s x) { return {log16(x.v)}; }
KELVARA_LANES_AVX512 i32s load_i32(void const* p) { return {_mm512_loadu_si512(p)}; }
KELVARA_LANES_AVX512 void store_i32(std::uint32_t* p, i32s x) { _mm512_storeu_si512(p, x.v); }
KELVARA_LANES_AVX512 i32s broadcast_i32(std::uint32_t x) { return {_mm512_set1_epi32(static_cast<int>(x))}; }
KELVARA_LANES_AVX512 i32s add(i32s a, i32s b) { return {_mm512_add_epi32(a.v, b.v)}; }
KELVARA_LANES_AVX512 i32s and_bits(i32s a, i32s b) { return {_mm512_and_si512(a.v, b.v)}; }
KELVARA_LANES_AVX512 i32s popcount(i32s a) { return {_mm512_popcnt_epi32(a.v)}; }
KELVARA_LANES_AVX512 i8q query_i8(std::uint32_t q) { return {_mm512_set1_epi32(static_cast<int>(q))}; }
KELVARA_LANES_AVX512 i32s dot_i8(i32s acc, i8q q, i32s b) { return {_mm512_dpbusd_epi32(acc.v, q.biased, b.v)}; }
KELVARA_LANES_AVX512 __m512i even_bytes(__m512i b) { return _mm512_srai_epi16(_mm512_slli_epi16(b, 8), 8); }
KELVARA_LANES_AVX512 __m512i odd_bytes(__m512i b) { return _mm512_srai_epi16(b, 8); }
KELVARA_LANES_AVX512 i32s square_i8(i32s acc, i32s b) {
    __m512i const e = even_bytes(b.v), o = odd_bytes(b.v);
    return {_mm512_add_epi32(acc.v, _mm512_add_epi32(_mm512_madd_epi16(e, e), _mm512_madd_epi16(o, o)))};
}
// Σb as VPDPBUSD of ones (unsigned) by b (signed).
KELVARA_LANES_AVX512 i32s sum_i8(i32s acc, i32s b) { return {_mm512_dpbusd_epi32(acc.v, _mm512_set1_epi8(1), b.v)}; }

// 16 rows by 16 words: interleaved by words, by pairs of words, then by
// 128-bit quarters, so that register k ends with word k of all 16 rows.
KELVARA_LANES_AVX512 void transpose16_u32(unsigned char const* rows, std::size_t count, std::size_t stride, std::size_t units,
                                          unsigned char* block) {
    std::size_t u = 0;
    for (; u + 16 <= units; u += 16) {
        __m512 r[16], t[16], w[16];
        for (int j = 0; j < 16; ++j)
            r[j] = static_cast<std::size_t>(j) < count ? _mm512_loadu_ps(rows + static_cast<std::size_t>(j) * stride + 4 * u)
                                                       : _mm512_setzero_ps();
        for (int i = 0; i < 8; ++i) {
            t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
            t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
        }
        for (int i = 0; i < 4; ++i) {
            __m512d const a = _mm512_castps_pd(t[4 * i]), b = _mm512_castps_pd(t[4 * i + 1]);
            __m512d const c = _mm512_castps_pd(t[4 * i + 2]), d = _mm512_castps_pd(t[4 * i + 3]);
            w[4 * i + 0] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, c));
            w[4 * i + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, c));
            w[4 * i + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(b, d));
            w[4 * i + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(b, d));
        }
        // w[4i + e] holds, in its quarter L, word 4L + e of rows 4i to 4i + 3.
        for (int e = 0; e < 4; ++e) {
            __m512 const v0 = _mm512_shuffle_f32x4(w[e], w[4 + e], 0x88), v1 = _mm512_shuffle_f32x4(w[8 + e], w[12 + e], 0x88);
            __m512 const x0 = _mm512_shuffle_f32x4(w[e], w[4 + e], 0xDD), x1 = _mm512_shuffle_f32x4(w[8 + e], w[12 + e], 0xDD);
            _mm512_storeu_ps(block + 64 * (u + e), _mm512_shuffle_f32x4(v0, v1, 0x88));
            _mm512_storeu_ps(block + 64 * (u + 8 + e), _mm512_shuffle_f32x4(v0, v1, 0xDD));
            _mm512_storeu_ps(block + 64 * (u + 4 + e), _mm512_shuffle_f32x4(x0, x1, 0x88));
            _mm512_storeu_ps(block + 64 * (u + 12 + e), _mm512_shuffle_f32x4(x0, x1, 0xDD));
        }
    }
    for (; u < units; ++u)
        for (std::size_t j = 0; j < 16; ++j) {
            if (j < count) std::memcpy(block + 64 * u + 4 * j, rows + j * stride + 4 * u, 4);
            else std::memset(block + 64 * u + 4 * j, 0, 4);
        }
}

// round(x - y) on the multiply-add unit: x·1 is exact, so x·1 - y has the one
// rounding of the subtraction, with its signed zeros, infinities, NaN-ness
// and subnormals. Not a product fused into a sum: the squared differences
// take it for some of their subtractions, because a processor whose adds and
// multiplies issue to different units would otherwise have its adding unit
// do two of the three operations of every term.
KELVARA_LANES_AVX512 f32s sub_on_multiplier(f32s x, f32s y) { return {_mm512_fmsub_ps(x.v, _mm512_set1_ps(1.0f), y.v)}; }

} // namespace
} // namespace avx512::lanes
#endif

} // namespace kelvara

#endif
