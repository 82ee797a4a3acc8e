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
#if KELVARA_SIMD128_FORMS
#include <wasm_simd128.h>
#endif
#if defined(__aarch64__)
#include "kernels/neon_log.h"

#include <arm_neon.h>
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
// The scaling by 2^112 is exact, so a fused use of it would change no bit;
// it passes the barrier all the same, so that no build holds a fused
// instruction the checks would have to tell apart.
KELVARA_LANES_BASE f32s load_f16(void const* p) {
    __m128i const w = _mm_loadl_epi64(static_cast<__m128i const*>(p));
    __m128i const e = _mm_srai_epi32(_mm_unpacklo_epi16(w, w), 16); // sign-extended
    __m128i const bits = _mm_and_si128(_mm_slli_epi32(e, 13), _mm_set1_epi32(static_cast<int>(0x8FFFE000u)));
    return {KELVARA_ROUNDED_LANES(_mm_mul_ps(_mm_castsi128_ps(bits), _mm_set1_ps(0x1p112f)))};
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
    return {KELVARA_ROUNDED_LANES(_mm256_mul_ps(_mm256_castsi256_ps(bits), _mm256_set1_ps(0x1p112f)))};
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
    return {KELVARA_ROUNDED_LANES(_mm512_mul_ps(_mm512_castsi512_ps(bits), _mm512_set1_ps(0x1p112f)))};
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

KELVARA_LANES_AVX512 void load_transposed16(unsigned char const* rows, std::size_t count, std::size_t stride, f32s* out);

// 16 rows by 16 words at a time, transposed in registers (load_transposed16)
// and stored as the block's group rows.
KELVARA_LANES_AVX512 void transpose16_u32(unsigned char const* rows, std::size_t count, std::size_t stride, std::size_t units,
                                          unsigned char* block) {
    std::size_t u = 0;
    for (; u + 16 <= units; u += 16) {
        f32s w[16];
        load_transposed16(rows + 4 * u, count, stride, w);
        for (int k = 0; k < 16; ++k) _mm512_storeu_ps(block + 64 * (u + static_cast<std::size_t>(k)), w[k].v);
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

// Words 0 to 15 of rows (rows + j * stride, j < count; the rows from count
// on read as zeros) into out[0] to out[15]: lane j of out[k] is word k of
// row j. Interleaved by words, by pairs of words, then by 128-bit quarters.
// transpose16_u32 stores what this gives; the one-query forms take it
// straight to their steps, with no panel in memory.
KELVARA_LANES_AVX512 void load_transposed16(unsigned char const* rows, std::size_t count, std::size_t stride, f32s* out) {
    __m512 r[16], t[16], w[16];
    for (int j = 0; j < 16; ++j)
        r[j] = static_cast<std::size_t>(j) < count ? _mm512_loadu_ps(rows + static_cast<std::size_t>(j) * stride)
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
        out[e] = {_mm512_shuffle_f32x4(v0, v1, 0x88)};
        out[8 + e] = {_mm512_shuffle_f32x4(v0, v1, 0xDD)};
        out[4 + e] = {_mm512_shuffle_f32x4(x0, x1, 0x88)};
        out[12 + e] = {_mm512_shuffle_f32x4(x0, x1, 0xDD)};
    }
}

} // namespace
} // namespace avx512::lanes
#endif

#if defined(__wasm_simd128__) && KELVARA_SIMD128_FORMS
// --- WebAssembly SIMD128 ------------------------------------------------------
// The base instruction set only: every floating-point operation below is one
// IEEE operation per lane, rounded to nearest (WebAssembly has no fused
// multiply-add outside relaxed SIMD, which the build leaves off). The
// operations after transpose16_u32 serve the pairwise SIMD128 forms
// (kernels/*_simd128.inc), which are written on these lanes too.
namespace simd128::lanes {
namespace {

#define KELVARA_LANES_SIMD128 inline __attribute__((always_inline))

constexpr int width = 4;
struct f32s { v128_t v; };
struct f64s { v128_t v; };
struct i32s { v128_t v; };
// The query's bytes 0 and 2 and bytes 1 and 3 as pairs of 16-bit words.
struct i8q { v128_t even, odd; };
constexpr bool dot_i8_biased = false;
constexpr std::uint8_t i8_query_flip = 0;

KELVARA_LANES_SIMD128 f32s load_f32(void const* p) { return {wasm_v128_load(p)}; }
KELVARA_LANES_SIMD128 void store_f32(float* p, f32s x) { wasm_v128_store(p, x.v); }
KELVARA_LANES_SIMD128 f32s broadcast_f32(float x) { return {wasm_f32x4_splat(x)}; }
KELVARA_LANES_SIMD128 f32s add(f32s a, f32s b) { return {wasm_f32x4_add(a.v, b.v)}; }
KELVARA_LANES_SIMD128 f32s sub(f32s a, f32s b) { return {wasm_f32x4_sub(a.v, b.v)}; }
KELVARA_LANES_SIMD128 f32s mul(f32s a, f32s b) { return {KELVARA_ROUNDED_LANES(wasm_f32x4_mul(a.v, b.v))}; }
KELVARA_LANES_SIMD128 f64s load_f64(void const* p) { return {wasm_v128_load(p)}; }
KELVARA_LANES_SIMD128 void store_f64(double* p, f64s x) { wasm_v128_store(p, x.v); }
KELVARA_LANES_SIMD128 f64s broadcast_f64(double x) { return {wasm_f64x2_splat(x)}; }
KELVARA_LANES_SIMD128 f64s add(f64s a, f64s b) { return {wasm_f64x2_add(a.v, b.v)}; }
KELVARA_LANES_SIMD128 f64s sub(f64s a, f64s b) { return {wasm_f64x2_sub(a.v, b.v)}; }
KELVARA_LANES_SIMD128 f64s mul(f64s a, f64s b) { return {KELVARA_ROUNDED_LANES(wasm_f64x2_mul(a.v, b.v))}; }
KELVARA_LANES_SIMD128 f64s div(f64s a, f64s b) { return {wasm_f64x2_div(a.v, b.v)}; }
KELVARA_LANES_SIMD128 f64s widen_lo(f32s x) { return {wasm_f64x2_promote_low_f32x4(x.v)}; }
KELVARA_LANES_SIMD128 f64s widen_hi(f32s x) { return {wasm_f64x2_promote_low_f32x4(wasm_i32x4_shuffle(x.v, x.v, 2, 3, 2, 3))}; }
KELVARA_LANES_SIMD128 f32s narrow(f64s lo, f64s hi) {
    return {wasm_i32x4_shuffle(wasm_f32x4_demote_f64x2_zero(lo.v), wasm_f32x4_demote_f64x2_zero(hi.v), 0, 1, 4, 5)};
}
// Four words sign-extended as they load, shifted, masked, scaled by 2^112.
KELVARA_LANES_SIMD128 f32s load_f16(void const* p) {
    v128_t const e = wasm_i32x4_load16x4(p);
    v128_t const bits = wasm_v128_and(wasm_i32x4_shl(e, 13), wasm_i32x4_splat(static_cast<std::int32_t>(0x8FFFE000u)));
    return {wasm_f32x4_mul(bits, wasm_f32x4_splat(0x1p112f))};
}

// log_f32's binary64 steps on two lanes, in its order: z = m·invc − 1, the
// series by Horner's scheme from the last coefficient, then k·ln2 + logc +
// the series.
KELVARA_LANES_SIMD128 f64s log_series(f64s m, f64s invc, f64s logc, f64s kd) {
    log_fast_path_constants const& c = log_fast_path;
    f64s const z = sub(mul(m, invc), broadcast_f64(1.0));
    f64s const zz = mul(z, z);
    f64s p = broadcast_f64(c.series[2]);
    p = add(broadcast_f64(c.series[1]), mul(z, p));
    p = add(broadcast_f64(c.series[0]), mul(z, p));
    p = mul(zz, p);
    return add(add(mul(kd, broadcast_f64(c.ln2)), logc), add(z, p));
}

// The pairs (invc, logc) of two table indices, as two binary64 lanes each.
KELVARA_LANES_SIMD128 void log_pairs(std::uint32_t i0, std::uint32_t i1, f64s* invc, f64s* logc) {
    double const* const T = log_fast_path.table;
    v128_t const p0 = wasm_v128_load(T + 2 * i0), p1 = wasm_v128_load(T + 2 * i1);
    *invc = {wasm_i64x2_shuffle(p0, p1, 0, 2)};
    *logc = {wasm_i64x2_shuffle(p0, p1, 1, 3)};
}

// log_f32 of every lane. Each lane takes the fast path's exact steps; the
// lanes that it does not decide (zeros, subnormals, infinities, NaNs,
// negatives, and results too near a binary32 midpoint) are computed by
// log_f32 itself, so every lane gets log_f32's bits.
KELVARA_LANES_SIMD128 f32s log_lanes(f32s x) {
    log_fast_path_constants const& c = log_fast_path;
    v128_t const u = x.v;
    // The inputs the fast path does not take: (bits - 2^23) >= 0x7f000000 unsigned.
    v128_t const special = wasm_u32x4_ge(wasm_i32x4_sub(u, wasm_i32x4_splat(0x00800000)), wasm_i32x4_splat(0x7f000000));
    v128_t const t = wasm_i32x4_sub(u, wasm_i32x4_splat(static_cast<std::int32_t>(c.offset)));
    v128_t const k = wasm_i32x4_shr(t, 23);
    v128_t const index = wasm_v128_and(wasm_u32x4_shr(t, static_cast<std::uint32_t>(c.index_shift)),
                                       wasm_i32x4_splat(static_cast<std::int32_t>(c.index_mask)));
    f32s const mf = {wasm_i32x4_sub(u, wasm_v128_and(t, wasm_i32x4_splat(static_cast<std::int32_t>(0xff800000u))))};
    f64s invc0, logc0, invc1, logc1;
    log_pairs(wasm_u32x4_extract_lane(index, 0), wasm_u32x4_extract_lane(index, 1), &invc0, &logc0);
    log_pairs(wasm_u32x4_extract_lane(index, 2), wasm_u32x4_extract_lane(index, 3), &invc1, &logc1);
    f64s const lo = log_series(widen_lo(mf), invc0, logc0, {wasm_f64x2_convert_low_i32x4(k)});
    f64s const hi = log_series(widen_hi(mf), invc1, logc1, {wasm_f64x2_convert_low_i32x4(wasm_i32x4_shuffle(k, k, 2, 3, 2, 3))});
    // Ziv's test: undecided where the low 29 bits of y lie within slack of
    // 2^28. Those bits lie in the low 32-bit word of each binary64 lane, so
    // the test takes the four words at once: (low - (2^28 - slack)) mod 2^32
    // is at most 2 slack exactly where low is in [2^28 - slack, 2^28 + slack].
    v128_t const low = wasm_v128_and(wasm_i32x4_shuffle(lo.v, hi.v, 0, 2, 4, 6), wasm_i32x4_splat(0x1fffffff));
    v128_t const near = wasm_u32x4_le(wasm_i32x4_sub(low, wasm_i32x4_splat(static_cast<std::int32_t>(0x10000000u - c.slack))),
                                      wasm_i32x4_splat(static_cast<std::int32_t>(2 * c.slack)));
    f32s result = narrow(lo, hi);
    v128_t const undecided = wasm_v128_or(special, near);
    if (wasm_v128_any_true(undecided)) [[unlikely]] {
        float in[4], out[4];
        std::uint32_t flags[4];
        wasm_v128_store(in, u);
        wasm_v128_store(out, result.v);
        wasm_v128_store(flags, undecided);
        for (int j = 0; j < 4; ++j)
            if (flags[j] != 0) out[j] = log_f32(in[j]);
        result = {wasm_v128_load(out)};
    }
    return result;
}

KELVARA_LANES_SIMD128 i32s load_i32(void const* p) { return {wasm_v128_load(p)}; }
KELVARA_LANES_SIMD128 void store_i32(std::uint32_t* p, i32s x) { wasm_v128_store(p, x.v); }
KELVARA_LANES_SIMD128 i32s broadcast_i32(std::uint32_t x) { return {wasm_i32x4_splat(static_cast<std::int32_t>(x))}; }
KELVARA_LANES_SIMD128 i32s add(i32s a, i32s b) { return {wasm_i32x4_add(a.v, b.v)}; }
KELVARA_LANES_SIMD128 i32s and_bits(i32s a, i32s b) { return {wasm_v128_and(a.v, b.v)}; }
// i8x16.popcnt counts each byte's bits; the four counts of a lane (at most
// 8 each) are added pairwise to 16 bits, then by a dot product with ones.
KELVARA_LANES_SIMD128 i32s popcount(i32s a) {
    return {wasm_i32x4_dot_i16x8(wasm_u16x8_extadd_pairwise_u8x16(wasm_i8x16_popcnt(a.v)), wasm_i16x8_splat(1))};
}
// Bytes 0 and 2 of each lane and bytes 1 and 3, sign-extended to 16 bits.
KELVARA_LANES_SIMD128 v128_t even_bytes(v128_t b) { return wasm_i16x8_shr(wasm_i16x8_shl(b, 8), 8); }
KELVARA_LANES_SIMD128 v128_t odd_bytes(v128_t b) { return wasm_i16x8_shr(b, 8); }
KELVARA_LANES_SIMD128 i8q query_i8(std::uint32_t q) {
    v128_t const v = wasm_i32x4_splat(static_cast<std::int32_t>(q));
    return {even_bytes(v), odd_bytes(v)};
}
// Each i32x4.dot_i16x8_s adds two products of at most 2^14 into a 32-bit lane: exact.
KELVARA_LANES_SIMD128 i32s dot_i8(i32s acc, i8q q, i32s b) {
    v128_t const s = wasm_i32x4_add(wasm_i32x4_dot_i16x8(even_bytes(b.v), q.even), wasm_i32x4_dot_i16x8(odd_bytes(b.v), q.odd));
    return {wasm_i32x4_add(acc.v, s)};
}
KELVARA_LANES_SIMD128 i32s square_i8(i32s acc, i32s b) {
    v128_t const e = even_bytes(b.v), o = odd_bytes(b.v);
    return {wasm_i32x4_add(acc.v, wasm_i32x4_add(wasm_i32x4_dot_i16x8(e, e), wasm_i32x4_dot_i16x8(o, o)))};
}
KELVARA_LANES_SIMD128 i32s sum_i8(i32s acc, i32s b) {
    return {wasm_i32x4_add(acc.v, wasm_i32x4_extadd_pairwise_i16x8(wasm_i16x8_extadd_pairwise_i8x16(b.v)))};
}

// Four rows by four words at a time, transposed by shuffles.
KELVARA_LANES_SIMD128 void transpose16_u32(unsigned char const* rows, std::size_t count, std::size_t stride, std::size_t units,
                                           unsigned char* block) {
    std::size_t u = 0;
    for (; u + 4 <= units; u += 4)
        for (std::size_t j = 0; j < 16; j += 4) {
            v128_t r[4];
            for (std::size_t i = 0; i < 4; ++i)
                r[i] = j + i < count ? wasm_v128_load(rows + (j + i) * stride + 4 * u) : wasm_i32x4_splat(0);
            v128_t const t0 = wasm_i32x4_shuffle(r[0], r[1], 0, 4, 1, 5), t1 = wasm_i32x4_shuffle(r[2], r[3], 0, 4, 1, 5);
            v128_t const t2 = wasm_i32x4_shuffle(r[0], r[1], 2, 6, 3, 7), t3 = wasm_i32x4_shuffle(r[2], r[3], 2, 6, 3, 7);
            wasm_v128_store(block + 64 * u + 4 * j, wasm_i32x4_shuffle(t0, t1, 0, 1, 4, 5));
            wasm_v128_store(block + 64 * (u + 1) + 4 * j, wasm_i32x4_shuffle(t0, t1, 2, 3, 6, 7));
            wasm_v128_store(block + 64 * (u + 2) + 4 * j, wasm_i32x4_shuffle(t2, t3, 0, 1, 4, 5));
            wasm_v128_store(block + 64 * (u + 3) + 4 * j, wasm_i32x4_shuffle(t2, t3, 2, 3, 6, 7));
        }
    for (; u < units; ++u)
        for (std::size_t j = 0; j < 16; ++j) {
            if (j < count) std::memcpy(block + 64 * u + 4 * j, rows + j * stride + 4 * u, 4);
            else std::memset(block + 64 * u + 4 * j, 0, 4);
        }
}

// --- for the pairwise forms, where both vectors vary ------------------------
// Lane j of an i32s holds bytes 4j to 4j + 3, as in the batch forms.
template <int j> KELVARA_LANES_SIMD128 float lane_of(f32s x) { return wasm_f32x4_extract_lane(x.v, j); }
// The total of the four 32-bit lanes, modulo 2^32.
KELVARA_LANES_SIMD128 std::uint32_t lane_total(i32s x) {
    return wasm_u32x4_extract_lane(x.v, 0) + wasm_u32x4_extract_lane(x.v, 1) + wasm_u32x4_extract_lane(x.v, 2) +
           wasm_u32x4_extract_lane(x.v, 3);
}
KELVARA_LANES_SIMD128 i32s xor_bits(i32s a, i32s b) { return {wasm_v128_xor(a.v, b.v)}; }
KELVARA_LANES_SIMD128 i32s or_bits(i32s a, i32s b) { return {wasm_v128_or(a.v, b.v)}; }
// acc + the four products a_k·b_k of each lane's signed bytes.
KELVARA_LANES_SIMD128 i32s dot_i8_lanes(i32s acc, i32s a, i32s b) {
    v128_t const s = wasm_i32x4_add(wasm_i32x4_dot_i16x8(even_bytes(a.v), even_bytes(b.v)),
                                    wasm_i32x4_dot_i16x8(odd_bytes(a.v), odd_bytes(b.v)));
    return {wasm_i32x4_add(acc.v, s)};
}
// acc + Σ (a_k - b_k)² of each lane's signed bytes. |a - b| is max - min,
// at most 255, which the byte holds unsigned; its bytes taken apart as
// 16-bit words, each pair of squares (at most 2 × 65,025) by the dot product.
KELVARA_LANES_SIMD128 i32s square_diff_i8(i32s acc, i32s a, i32s b) {
    v128_t const d = wasm_i8x16_sub(wasm_i8x16_max(a.v, b.v), wasm_i8x16_min(a.v, b.v));
    v128_t const even = wasm_v128_and(d, wasm_i16x8_splat(0x00FF)), odd = wasm_u16x8_shr(d, 8);
    return {wasm_i32x4_add(acc.v, wasm_i32x4_add(wasm_i32x4_dot_i16x8(even, even), wasm_i32x4_dot_i16x8(odd, odd)))};
}
// The bit counts of each byte (at most 8), and sums of such counts byte by
// byte: the caller adds at most 31 registers of counts before widening.
KELVARA_LANES_SIMD128 i32s byte_counts(i32s a) { return {wasm_i8x16_popcnt(a.v)}; }
KELVARA_LANES_SIMD128 i32s add_bytes(i32s a, i32s b) { return {wasm_i8x16_add(a.v, b.v)}; }
// acc + the four byte counts of each lane (each at most 255).
KELVARA_LANES_SIMD128 i32s add_byte_counts(i32s acc, i32s counts) {
    return {wasm_i32x4_add(acc.v, wasm_i32x4_dot_i16x8(wasm_u16x8_extadd_pairwise_u8x16(counts.v), wasm_i16x8_splat(1)))};
}
// The element at p in every lane (one load that fills the register).
KELVARA_LANES_SIMD128 f32s load_broadcast_f32(float const* p) { return {wasm_v128_load32_splat(p)}; }
// Lane j from y where bit j of from_y is set, else from x: a blend, which
// engines emit as one instruction.
template <int from_y> KELVARA_LANES_SIMD128 f32s select_lanes(f32s x, f32s y) {
    return {wasm_i32x4_shuffle(x.v, y.v, from_y & 1 ? 4 : 0, from_y & 2 ? 5 : 1, from_y & 4 ? 6 : 2, from_y & 8 ? 7 : 3)};
}

} // namespace
} // namespace simd128::lanes
#endif

#if defined(__aarch64__)
// --- NEON: aarch64's Advanced SIMD, which every aarch64 processor has --------
// Every floating-point operation is one IEEE operation per lane, rounded to
// nearest. GCC's intrinsics for vmulq and vaddq are plain C products and sums,
// which GCC contracts into FMLA by default on aarch64: every function here and
// every function of the instances they are inlined into is compiled with
// fp-contract=off (KELVARA_LANES_NEON, and the instances' entries), and every
// product leaves mul() through KELVARA_ROUNDED_LANES for Clang, whose
// -ffp-contract=fast fuses past any pragma. test:flags disassembles the
// objects and finds no fused instruction. The int8 products are formed by
// widening multiplies (SMULL) here; the dot-product instance below (SDOT)
// runs only where the processor reports it.
#if defined(__clang__)
#define KELVARA_LANES_NEON inline __attribute__((always_inline))
#elif defined(__GNUC__)
#define KELVARA_LANES_NEON inline __attribute__((always_inline, optimize("fp-contract=off")))
#else
#define KELVARA_LANES_NEON inline
#endif

// The types apart from the operations, so that argument-dependent lookup
// finds no operation through them: the dot-product lanes below replace two
// operations on the same types, and ordinary lookup alone then decides.
namespace neon::lane_types {
namespace {
struct f32s { float32x4_t v; };
struct f64s { float64x2_t v; };
// Integer lanes unsigned, so that every sum wraps modulo 2^32 by definition.
struct i32s { uint32x4_t v; };
// The query's four bytes in every lane.
struct i8q { int8x16_t v; };
} // namespace
} // namespace neon::lane_types

namespace neon::lanes {
namespace {

constexpr int width = 4;
using lane_types::f32s;
using lane_types::f64s;
using lane_types::i32s;
using lane_types::i8q;
constexpr bool dot_i8_biased = false;
constexpr std::uint8_t i8_query_flip = 0;

KELVARA_LANES_NEON f32s load_f32(void const* p) { return {vld1q_f32(static_cast<float const*>(p))}; }
KELVARA_LANES_NEON void store_f32(float* p, f32s x) { vst1q_f32(p, x.v); }
KELVARA_LANES_NEON f32s broadcast_f32(float x) { return {vdupq_n_f32(x)}; }
KELVARA_LANES_NEON f32s add(f32s a, f32s b) { return {vaddq_f32(a.v, b.v)}; }
KELVARA_LANES_NEON f32s sub(f32s a, f32s b) { return {vsubq_f32(a.v, b.v)}; }
KELVARA_LANES_NEON f32s mul(f32s a, f32s b) { return {KELVARA_ROUNDED_LANES(vmulq_f32(a.v, b.v))}; }
KELVARA_LANES_NEON f64s load_f64(void const* p) { return {vld1q_f64(static_cast<double const*>(p))}; }
KELVARA_LANES_NEON void store_f64(double* p, f64s x) { vst1q_f64(p, x.v); }
KELVARA_LANES_NEON f64s broadcast_f64(double x) { return {vdupq_n_f64(x)}; }
KELVARA_LANES_NEON f64s add(f64s a, f64s b) { return {vaddq_f64(a.v, b.v)}; }
KELVARA_LANES_NEON f64s sub(f64s a, f64s b) { return {vsubq_f64(a.v, b.v)}; }
KELVARA_LANES_NEON f64s mul(f64s a, f64s b) { return {KELVARA_ROUNDED_LANES(vmulq_f64(a.v, b.v))}; }
KELVARA_LANES_NEON f64s div(f64s a, f64s b) { return {vdivq_f64(a.v, b.v)}; }
KELVARA_LANES_NEON f64s widen_lo(f32s x) { return {vcvt_f64_f32(vget_low_f32(x.v))}; }
KELVARA_LANES_NEON f64s widen_hi(f32s x) { return {vcvt_high_f64_f32(x.v)}; }
KELVARA_LANES_NEON f32s narrow(f64s lo, f64s hi) { return {vcvt_high_f32_f64(vcvt_f32_f64(lo.v), hi.v)}; }
// binary32_of's steps, not the half-precision conversion: the word
// sign-extended and shifted left by 13 in one SSHLL, the fields masked, the
// exact scaling by 2^112, so that the lanes take the pairwise kernels' steps
// in every floating-point mode. The scaling passes the barrier as in the
// other sets, so that no build holds a fused instruction.
KELVARA_LANES_NEON f32s load_f16(void const* p) {
    int32x4_t const shifted = vshll_n_s16(vld1_s16(static_cast<std::int16_t const*>(p)), 13);
    uint32x4_t const bits = vandq_u32(vreinterpretq_u32_s32(shifted), vdupq_n_u32(0x8FFFE000u));
    return {KELVARA_ROUNDED_LANES(vmulq_f32(vreinterpretq_f32_u32(bits), vdupq_n_f32(0x1p112f)))};
}
// The pairwise divergences' block logarithm (kernels/neon_log.h): log_f32's
// bits in every lane.
KELVARA_LANES_NEON f32s log_lanes(f32s x) { return {log4(x.v)}; }
KELVARA_LANES_NEON i32s load_i32(void const* p) { return {vld1q_u32(static_cast<std::uint32_t const*>(p))}; }
KELVARA_LANES_NEON void store_i32(std::uint32_t* p, i32s x) { vst1q_u32(p, x.v); }
KELVARA_LANES_NEON i32s broadcast_i32(std::uint32_t x) { return {vdupq_n_u32(x)}; }
KELVARA_LANES_NEON i32s add(i32s a, i32s b) { return {vaddq_u32(a.v, b.v)}; }
KELVARA_LANES_NEON i32s and_bits(i32s a, i32s b) { return {vandq_u32(a.v, b.v)}; }
// CNT counts each byte's bits (at most 8); two pairwise widening adds take
// the four counts of a lane to 32 bits.
KELVARA_LANES_NEON i32s popcount(i32s a) {
    return {vpaddlq_u16(vpaddlq_u8(vcntq_u8(vreinterpretq_u8_u32(a.v))))};
}
KELVARA_LANES_NEON i8q query_i8(std::uint32_t q) { return {vreinterpretq_s8_u32(vdupq_n_u32(q))}; }
// The 16 products of signed bytes by SMULL and SMULL2, exact in 16 bits (at
// most 2^14 in magnitude). Two of them can reach 2^15, which 16 signed bits
// do not hold, so they are widened to 32 bits in pairs (SADDLP) before the
// pairs of pairs are added (ADDP): lane j gets the four products of its bytes.
KELVARA_LANES_NEON i32s dot_i8(i32s acc, i8q q, i32s b) {
    int8x16_t const y = vreinterpretq_s8_u32(b.v);
    int32x4_t const lo = vpaddlq_s16(vmull_s8(vget_low_s8(y), vget_low_s8(q.v)));
    int32x4_t const hi = vpaddlq_s16(vmull_high_s8(y, q.v));
    return {vaddq_u32(acc.v, vreinterpretq_u32_s32(vpaddq_s32(lo, hi)))};
}
// Squares are at most 2^14, so a pair of them fits 16 unsigned bits: the
// pairs by ADDP, then each lane's two pairs added into it by UADALP.
KELVARA_LANES_NEON i32s square_i8(i32s acc, i32s b) {
    int8x16_t const y = vreinterpretq_s8_u32(b.v);
    uint16x8_t const lo = vreinterpretq_u16_s16(vmull_s8(vget_low_s8(y), vget_low_s8(y)));
    uint16x8_t const hi = vreinterpretq_u16_s16(vmull_high_s8(y, y));
    return {vpadalq_u16(acc.v, vpaddq_u16(lo, hi))};
}
// Pairs of bytes to 16 bits (SADDLP), pairs of those into each lane (SADALP).
KELVARA_LANES_NEON i32s sum_i8(i32s acc, i32s b) {
    int16x8_t const pairs = vpaddlq_s8(vreinterpretq_s8_u32(b.v));
    return {vreinterpretq_u32_s32(vpadalq_s16(vreinterpretq_s32_u32(acc.v), pairs))};
}

// Four rows by four words at a time, transposed by TRN1/TRN2 on 32-bit and
// then 64-bit elements.
KELVARA_LANES_NEON void transpose16_u32(unsigned char const* rows, std::size_t count, std::size_t stride, std::size_t units,
                                        unsigned char* block) {
    std::size_t u = 0;
    for (; u + 4 <= units; u += 4)
        for (std::size_t j = 0; j < 16; j += 4) {
            uint32x4_t r[4];
            for (std::size_t i = 0; i < 4; ++i)
                r[i] = j + i < count ? vld1q_u32(reinterpret_cast<std::uint32_t const*>(rows + (j + i) * stride + 4 * u))
                                     : vdupq_n_u32(0);
            uint64x2_t const t0 = vreinterpretq_u64_u32(vtrn1q_u32(r[0], r[1]));
            uint64x2_t const t1 = vreinterpretq_u64_u32(vtrn2q_u32(r[0], r[1]));
            uint64x2_t const t2 = vreinterpretq_u64_u32(vtrn1q_u32(r[2], r[3]));
            uint64x2_t const t3 = vreinterpretq_u64_u32(vtrn2q_u32(r[2], r[3]));
            vst1q_u64(reinterpret_cast<std::uint64_t*>(block + 64 * u + 4 * j), vtrn1q_u64(t0, t2));
            vst1q_u64(reinterpret_cast<std::uint64_t*>(block + 64 * (u + 1) + 4 * j), vtrn1q_u64(t1, t3));
            vst1q_u64(reinterpret_cast<std::uint64_t*>(block + 64 * (u + 2) + 4 * j), vtrn2q_u64(t0, t2));
            vst1q_u64(reinterpret_cast<std::uint64_t*>(block + 64 * (u + 3) + 4 * j), vtrn2q_u64(t1, t3));
        }
    // The last words (fewer than four) one at a time, as the portable lanes do.
    if (u < units) portable::lanes::transpose16_u32(rows + 4 * u, count, stride, units - u, block + 64 * u);
}

} // namespace
} // namespace neon::lanes

#if KELVARA_ARM_DOTPROD_FORMS && defined(KELVARA_LANES_WITH_DOTPROD)
// --- NEON with the dot-product instructions (SDOT) ------------------------------
// The NEON lanes, with the int8 products and squares four to a lane by SDOT
// (each 32-bit lane adds four products of at most 2^14, wrapping as the
// lanes above). Only for functions compiled for the dot-product target, which
// the instance reaches after the run-time check of the processor.
//
// Only in the file that asks for them (kernels/batch_neon.cpp): once GCC has
// compiled a function with a target of its own, the functions of a later
// `#pragma GCC push_options` region of the same file (KELVARA_EXACT_BEGIN)
// can take that target too, which would put another file's baseline code
// under the dot-product architecture. Where the whole build targets DotProd
// (-mcpu=neoverse-n1, -march=armv8.4-a, ...) they take no target of their
// own: one would differ from the build's and keep the NEON lanes from being
// inlined into them.
#if defined(__ARM_FEATURE_DOTPROD)
#define KELVARA_LANES_DOTPROD_TARGET
#else
#define KELVARA_LANES_DOTPROD_TARGET KELVARA_TARGET_DOTPROD
#endif
namespace dotprod::lanes {
namespace {

#define KELVARA_LANES_DOTPROD KELVARA_LANES_DOTPROD_TARGET KELVARA_LANES_NEON

using neon::lanes::f32s;
using neon::lanes::f64s;
using neon::lanes::i32s;
using neon::lanes::i8q;
using neon::lanes::width;
using neon::lanes::dot_i8_biased;
using neon::lanes::i8_query_flip;
using neon::lanes::load_f32;
using neon::lanes::store_f32;
using neon::lanes::broadcast_f32;
using neon::lanes::add;
using neon::lanes::sub;
using neon::lanes::mul;
using neon::lanes::load_f64;
using neon::lanes::store_f64;
using neon::lanes::broadcast_f64;
using neon::lanes::div;
using neon::lanes::widen_lo;
using neon::lanes::widen_hi;
using neon::lanes::narrow;
using neon::lanes::load_f16;
using neon::lanes::log_lanes;
using neon::lanes::load_i32;
using neon::lanes::store_i32;
using neon::lanes::broadcast_i32;
using neon::lanes::and_bits;
using neon::lanes::popcount;
using neon::lanes::query_i8;
using neon::lanes::sum_i8;
using neon::lanes::transpose16_u32;

KELVARA_LANES_DOTPROD i32s dot_i8(i32s acc, i8q q, i32s b) {
    int32x4_t const s = vdotq_s32(vreinterpretq_s32_u32(acc.v), vreinterpretq_s8_u32(b.v), q.v);
    return {vreinterpretq_u32_s32(s)};
}
KELVARA_LANES_DOTPROD i32s square_i8(i32s acc, i32s b) {
    int8x16_t const y = vreinterpretq_s8_u32(b.v);
    return {vreinterpretq_u32_s32(vdotq_s32(vreinterpretq_s32_u32(acc.v), y, y))};
}

} // namespace
} // namespace dotprod::lanes
#endif
#endif

} // namespace kelvara

#endif
