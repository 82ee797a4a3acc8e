// Hamming and Jaccard distances of bit-packed vectors, n counting bytes of 8
// dimensions each. The bit counts are 32-bit integers that wrap modulo 2^32
// and are converted to binary32 once, rounding to nearest. Jaccard divides
// and subtracts in two separately rounded binary32 steps and is +0 when no
// bit is set in either vector; both distances are +0 for empty vectors.
//
// A count modulo 2^32 is the same however its bits are grouped, so the forms
// below count 16, 32 or 64 bytes at a time, in wider lanes, and take the low
// 32 bits at the end: every form gives the same counts, hence the same bits.
// The bytes that no whole block covers are counted with popcount_table.
#include "kernels/dispatch.h"
#include "kernels/kelvara.h"

#include <cstring>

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

namespace kelvara {

constexpr std::array<std::uint8_t, 256> popcount_table = [] {
    std::array<std::uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i)
        for (unsigned v = i; v != 0; v >>= 1) table[i] = static_cast<std::uint8_t>(table[i] + (v & 1u));
    return table;
}();

namespace {

using bytes = std::uint8_t const*;

// The finish of each distance from its counts, shared by every form.
float hamming_of(std::uint32_t differ) { return static_cast<float>(static_cast<std::int32_t>(differ)); }

float jaccard_of(std::uint32_t both, std::uint32_t either) {
    if (either == 0) return 0.0f;
    // Two roundings, not one: 1 - I/U taken in binary64 and narrowed once
    // differs in the last bit for counts such as 1/3.
    float const quotient =
        static_cast<float>(static_cast<std::int32_t>(both)) / static_cast<float>(static_cast<std::int32_t>(either));
    return 1.0f - quotient;
}

// The bytes from i to n, counted one at a time.
std::uint32_t differ_tail(bytes a, bytes b, std::size_t i, std::size_t n) {
    std::uint32_t differ = 0;
    for (; i < n; ++i) differ += popcount_table[a[i] ^ b[i]];
    return differ;
}

void jaccard_tail(bytes a, bytes b, std::size_t i, std::size_t n, std::uint32_t* both, std::uint32_t* either) {
    for (; i < n; ++i) {
        *both += popcount_table[a[i] & b[i]];
        *either += popcount_table[a[i] | b[i]];
    }
}

#if defined(KELVARA_SSE2)
// Bits set in each byte of x, by halves, quarters and nibbles (SSE2 has no
// byte shuffle to look them up): each byte ends up holding 0 to 8.
__m128i byte_counts(__m128i x) {
    __m128i const m1 = _mm_set1_epi8(0x55), m2 = _mm_set1_epi8(0x33), m4 = _mm_set1_epi8(0x0F);
    x = _mm_sub_epi8(x, _mm_and_si128(_mm_srli_epi16(x, 1), m1));
    x = _mm_add_epi8(_mm_and_si128(x, m2), _mm_and_si128(_mm_srli_epi16(x, 2), m2));
    return _mm_and_si128(_mm_add_epi8(x, _mm_srli_epi16(x, 4)), m4);
}

// The two 64-bit lanes' total, modulo 2^32.
std::uint32_t low_sum(__m128i lanes) {
    lanes = _mm_add_epi64(lanes, _mm_unpackhi_epi64(lanes, lanes));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(lanes));
}

__m128i load16(bytes p) { return _mm_loadu_si128(reinterpret_cast<__m128i const*>(p)); }
#endif

} // namespace

// --- baseline: SSE2 on x86-64, NEON on aarch64, the table elsewhere ----------
namespace baseline {

distance_f32 hamming_b8(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const a = static_cast<bytes>(a_), b = static_cast<bytes>(b_);
    std::uint32_t differ = 0;
    std::size_t i = 0;
#if defined(KELVARA_SSE2)
    __m128i const zero = _mm_setzero_si128();
    __m128i total = zero;
    // Four blocks' byte counts (at most 32 each) are added as bytes before
    // they are widened.
    for (; i + 64 <= n; i += 64) {
        __m128i c = byte_counts(_mm_xor_si128(load16(a + i), load16(b + i)));
        c = _mm_add_epi8(c, byte_counts(_mm_xor_si128(load16(a + i + 16), load16(b + i + 16))));
        c = _mm_add_epi8(c, byte_counts(_mm_xor_si128(load16(a + i + 32), load16(b + i + 32))));
        c = _mm_add_epi8(c, byte_counts(_mm_xor_si128(load16(a + i + 48), load16(b + i + 48))));
        total = _mm_add_epi64(total, _mm_sad_epu8(c, zero));
    }
    for (; i + 16 <= n; i += 16)
        total = _mm_add_epi64(total, _mm_sad_epu8(byte_counts(_mm_xor_si128(load16(a + i), load16(b + i))), zero));
    differ = low_sum(total);
#elif defined(KELVARA_NEON)
    differ = neon::differ_blocks(a, b, n, &i);
#endif
    return hamming_of(differ + differ_tail(a, b, i, n));
}

distance_f32 jaccard_b8(void const* a_, void const* b_, std::size_t n, std::size_t) {
    if (n == 0) return 0.0f;
    auto const a = static_cast<bytes>(a_), b = static_cast<bytes>(b_);
    std::uint32_t both = 0, either = 0;
    std::size_t i = 0;
#if defined(KELVARA_SSE2)
    __m128i const zero = _mm_setzero_si128();
    __m128i both_total = zero, either_total = zero;
    for (; i + 32 <= n; i += 32) {
        __m128i const x0 = load16(a + i), y0 = load16(b + i);
        __m128i const x1 = load16(a + i + 16), y1 = load16(b + i + 16);
        __m128i const c_and = _mm_add_epi8(byte_counts(_mm_and_si128(x0, y0)), byte_counts(_mm_and_si128(x1, y1)));
        __m128i const c_or = _mm_add_epi8(byte_counts(_mm_or_si128(x0, y0)), byte_counts(_mm_or_si128(x1, y1)));
        both_total = _mm_add_epi64(both_total, _mm_sad_epu8(c_and, zero));
        either_total = _mm_add_epi64(either_total, _mm_sad_epu8(c_or, zero));
    }
    both = low_sum(both_total);
    either = low_sum(either_total);
#elif defined(KELVARA_NEON)
    neon::jaccard_blocks(a, b, n, &i, &both, &either);
#endif
    jaccard_tail(a, b, i, n, &both, &either);
    return jaccard_of(both, either);
}

} // namespace baseline

#if KELVARA_SIMD128_FORMS
#include "kernels/binary_simd128.inc"
#endif

#if KELVARA_WIDE_FORMS
// --- AVX2: bytes counted by nibble lookups --------------------------------
namespace avx2 {
namespace {

// Bits set in each byte: a lookup of each nibble in a 16-entry table.
KELVARA_TARGET_AVX2 inline __m256i byte_counts(__m256i x) {
    __m256i const table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, //
                                           0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    __m256i const low = _mm256_set1_epi8(0x0F);
    __m256i const lo = _mm256_and_si256(x, low), hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), low);
    return _mm256_add_epi8(_mm256_shuffle_epi8(table, lo), _mm256_shuffle_epi8(table, hi));
}

KELVARA_TARGET_AVX2 inline __m256i load32(bytes p) { return _mm256_loadu_si256(reinterpret_cast<__m256i const*>(p)); }

KELVARA_TARGET_AVX2 inline std::uint32_t low_sum(__m256i lanes) {
    __m128i s = _mm_add_epi64(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    s = _mm_add_epi64(s, _mm_unpackhi_epi64(s, s));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(s));
}

} // namespace

KELVARA_TARGET_AVX2 distance_f32 hamming_b8(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const a = static_cast<bytes>(a_), b = static_cast<bytes>(b_);
    __m256i const zero = _mm256_setzero_si256();
    __m256i total = zero;
    std::size_t i = 0;
    for (; i + 128 <= n; i += 128) {
        __m256i c = byte_counts(_mm256_xor_si256(load32(a + i), load32(b + i)));
        c = _mm256_add_epi8(c, byte_counts(_mm256_xor_si256(load32(a + i + 32), load32(b + i + 32))));
        c = _mm256_add_epi8(c, byte_counts(_mm256_xor_si256(load32(a + i + 64), load32(b + i + 64))));
        c = _mm256_add_epi8(c, byte_counts(_mm256_xor_si256(load32(a + i + 96), load32(b + i + 96))));
        total = _mm256_add_epi64(total, _mm256_sad_epu8(c, zero));
    }
    for (; i + 32 <= n; i += 32)
        total = _mm256_add_epi64(total, _mm256_sad_epu8(byte_counts(_mm256_xor_si256(load32(a + i), load32(b + i))), zero));
    std::uint32_t differ = low_sum(total);
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        differ += static_cast<std::uint32_t>(_mm_popcnt_u64(x ^ y));
    }
    return hamming_of(differ + differ_tail(a, b, i, n));
}

KELVARA_TARGET_AVX2 distance_f32 jaccard_b8(void const* a_, void const* b_, std::size_t n, std::size_t) {
    if (n == 0) return 0.0f;
    auto const a = static_cast<bytes>(a_), b = static_cast<bytes>(b_);
    __m256i const zero = _mm256_setzero_si256();
    __m256i both_total = zero, either_total = zero;
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        __m256i const x0 = load32(a + i), y0 = load32(b + i);
        __m256i const x1 = load32(a + i + 32), y1 = load32(b + i + 32);
        __m256i const c_and =
            _mm256_add_epi8(byte_counts(_mm256_and_si256(x0, y0)), byte_counts(_mm256_and_si256(x1, y1)));
        __m256i const c_or = _mm256_add_epi8(byte_counts(_mm256_or_si256(x0, y0)), byte_counts(_mm256_or_si256(x1, y1)));
        both_total = _mm256_add_epi64(both_total, _mm256_sad_epu8(c_and, zero));
        either_total = _mm256_add_epi64(either_total, _mm256_sad_epu8(c_or, zero));
    }
    std::uint32_t both = low_sum(both_total), either = low_sum(either_total);
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        both += static_cast<std::uint32_t>(_mm_popcnt_u64(x & y));
        either += static_cast<std::uint32_t>(_mm_popcnt_u64(x | y));
    }
    jaccard_tail(a, b, i, n, &both, &either);
    return jaccard_of(both, either);
}

} // namespace avx2

// --- AVX-512: VPOPCNTQ on 64 bytes at a time --------------------------------
namespace avx512 {
namespace {

// The bytes of the last, partial block are loaded under a mask: bytes beyond
// n are neither read nor faulted on, and count as zero bits.
KELVARA_TARGET_AVX512 inline __m512i load_first(bytes p, std::size_t count) {
    return _mm512_maskz_loadu_epi8(_cvtu64_mask64(count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1), p);
}

KELVARA_TARGET_AVX512 inline __m512i load64(bytes p) { return _mm512_loadu_si512(p); }

KELVARA_TARGET_AVX512 inline std::uint32_t low_sum(__m512i lanes) {
    return static_cast<std::uint32_t>(_mm512_reduce_add_epi64(lanes));
}

} // namespace

KELVARA_TARGET_AVX512 distance_f32 hamming_b8(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const a = static_cast<bytes>(a_), b = static_cast<bytes>(b_);
    __m512i t0 = _mm512_setzero_si512(), t1 = t0;
    std::size_t i = 0;
    for (; i + 128 <= n; i += 128) {
        t0 = _mm512_add_epi64(t0, _mm512_popcnt_epi64(_mm512_xor_si512(load64(a + i), load64(b + i))));
        t1 = _mm512_add_epi64(t1, _mm512_popcnt_epi64(_mm512_xor_si512(load64(a + i + 64), load64(b + i + 64))));
    }
    for (; i < n; i += 64)
        t0 = _mm512_add_epi64(t0, _mm512_popcnt_epi64(_mm512_xor_si512(load_first(a + i, n - i), load_first(b + i, n - i))));
    return hamming_of(low_sum(_mm512_add_epi64(t0, t1)));
}

KELVARA_TARGET_AVX512 distance_f32 jaccard_b8(void const* a_, void const* b_, std::size_t n, std::size_t) {
    if (n == 0) return 0.0f;
    auto const a = static_cast<bytes>(a_), b = static_cast<bytes>(b_);
    __m512i both = _mm512_setzero_si512(), either = both;
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        __m512i const x = load64(a + i), y = load64(b + i);
        both = _mm512_add_epi64(both, _mm512_popcnt_epi64(_mm512_and_si512(x, y)));
        either = _mm512_add_epi64(either, _mm512_popcnt_epi64(_mm512_or_si512(x, y)));
    }
    if (i < n) {
        __m512i const x = load_first(a + i, n - i), y = load_first(b + i, n - i);
        both = _mm512_add_epi64(both, _mm512_popcnt_epi64(_mm512_and_si512(x, y)));
        either = _mm512_add_epi64(either, _mm512_popcnt_epi64(_mm512_or_si512(x, y)));
    }
    return jaccard_of(low_sum(both), low_sum(either));
}

} // namespace avx512
#endif

// --- the kernels: the widest form this processor runs -----------------------

distance_f32 hamming_b8(void const* a, void const* b, std::size_t n, std::size_t n_b) {
    KELVARA_DISPATCH(hamming_b8, a, b, n, n_b);
}

distance_f32 jaccard_b8(void const* a, void const* b, std::size_t n, std::size_t n_b) {
    KELVARA_DISPATCH(jaccard_b8, a, b, n, n_b);
}

} // namespace kelvara
