// The blocks of the integer kernels in aarch64's Advanced SIMD (NEON), which
// every aarch64 processor has, and in its dot-product instructions (SDOT,
// UDOT), which some have and detect_isa_level() finds at run time. Private to
// the kernel library; included by binary.cpp, int8.cpp and int8_dotprod.cpp on
// aarch64 only.
//
// Every sum here is an integer sum modulo 2^32, so any grouping and lane
// width gives the same sums: bit counts by CNT (each byte's set bits),
// widened and added pairwise into 32-bit lanes; signed 8-bit terms formed
// exactly (SMULL to 16 bits, |a - b| by SABD as an unsigned byte, UMULL) and
// added pairwise into 32-bit lanes, or four at a time by SDOT/UDOT. The
// blocks cover whole 16-byte (or 64-byte) blocks from the start and say how
// far they got; the kernels count the rest one element at a time.
#ifndef KELVARA_KERNELS_NEON_H
#define KELVARA_KERNELS_NEON_H

#include "kernels/dispatch.h"

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

namespace kelvara::neon {

// The four 32-bit lanes' total, modulo 2^32.
inline std::uint32_t lane_sum(uint32x4_t lanes) { return vaddvq_u32(lanes); }
inline std::uint32_t lane_sum(int32x4_t lanes) { return vaddvq_u32(vreinterpretq_u32_s32(lanes)); }

// --- bit counts -----------------------------------------------------------

// Set bits of a ^ b over the whole 64- and 16-byte blocks; *i is where they end.
inline std::uint32_t differ_blocks(std::uint8_t const* a, std::uint8_t const* b, std::size_t n, std::size_t* i) {
    uint32x4_t total = vdupq_n_u32(0);
    std::size_t j = 0;
    // Four blocks' byte counts (at most 32 each) are added as bytes first.
    for (; j + 64 <= n; j += 64) {
        uint8x16_t c = vcntq_u8(veorq_u8(vld1q_u8(a + j), vld1q_u8(b + j)));
        c = vaddq_u8(c, vcntq_u8(veorq_u8(vld1q_u8(a + j + 16), vld1q_u8(b + j + 16))));
        c = vaddq_u8(c, vcntq_u8(veorq_u8(vld1q_u8(a + j + 32), vld1q_u8(b + j + 32))));
        c = vaddq_u8(c, vcntq_u8(veorq_u8(vld1q_u8(a + j + 48), vld1q_u8(b + j + 48))));
        total = vpadalq_u16(total, vpaddlq_u8(c));
    }
    for (; j + 16 <= n; j += 16)
        total = vpadalq_u16(total, vpaddlq_u8(vcntq_u8(veorq_u8(vld1q_u8(a + j), vld1q_u8(b + j)))));
    *i = j;
    return lane_sum(total);
}

// Set bits of a & b and of a | b over the whole 32- and 16-byte blocks.
inline void jaccard_blocks(std::uint8_t const* a, std::uint8_t const* b, std::size_t n, std::size_t* i,
                           std::uint32_t* both, std::uint32_t* either) {
    uint32x4_t both4 = vdupq_n_u32(0), either4 = both4;
    std::size_t j = 0;
    for (; j + 32 <= n; j += 32) {
        uint8x16_t const x0 = vld1q_u8(a + j), y0 = vld1q_u8(b + j);
        uint8x16_t const x1 = vld1q_u8(a + j + 16), y1 = vld1q_u8(b + j + 16);
        uint8x16_t const c_and = vaddq_u8(vcntq_u8(vandq_u8(x0, y0)), vcntq_u8(vandq_u8(x1, y1)));
        uint8x16_t const c_or = vaddq_u8(vcntq_u8(vorrq_u8(x0, y0)), vcntq_u8(vorrq_u8(x1, y1)));
        both4 = vpadalq_u16(both4, vpaddlq_u8(c_and));
        either4 = vpadalq_u16(either4, vpaddlq_u8(c_or));
    }
    for (; j + 16 <= n; j += 16) {
        uint8x16_t const x = vld1q_u8(a + j), y = vld1q_u8(b + j);
        both4 = vpadalq_u16(both4, vpaddlq_u8(vcntq_u8(vandq_u8(x, y))));
        either4 = vpadalq_u16(either4, vpaddlq_u8(vcntq_u8(vorrq_u8(x, y))));
    }
    *i = j;
    *both = lane_sum(both4);
    *either = lane_sum(either4);
}

// --- signed 8-bit sums ------------------------------------------------------

// |a - b| of 16 signed bytes as unsigned bytes (0 to 255): SABD forms the
// exact difference's magnitude and keeps its low 8 bits, which hold all of it.
inline uint8x16_t distance_bytes(int8x16_t x, int8x16_t y) { return vreinterpretq_u8_s8(vabdq_s8(x, y)); }

// Σ (a - b)² over the whole 16-byte blocks: squares of |a - b| to 16 bits
// (at most 65,025), pairs of them into 32-bit lanes.
inline std::uint32_t sqeuclidean_blocks(std::int8_t const* a, std::int8_t const* b, std::size_t n, std::size_t* i) {
    uint32x4_t s = vdupq_n_u32(0);
    std::size_t j = 0;
    for (; j + 16 <= n; j += 16) {
        uint8x16_t const d = distance_bytes(vld1q_s8(a + j), vld1q_s8(b + j));
        s = vpadalq_u16(s, vmull_u8(vget_low_u8(d), vget_low_u8(d)));
        s = vpadalq_u16(s, vmull_high_u8(d, d));
    }
    *i = j;
    return lane_sum(s);
}

// ab, aa and bb over the whole 16-byte blocks: products to 16 bits (at most
// 16,384 in magnitude), pairs of them into 32-bit lanes.
inline void cosine_blocks(std::int8_t const* a, std::int8_t const* b, std::size_t n, std::size_t* i, std::uint32_t* ab,
                          std::uint32_t* aa, std::uint32_t* bb) {
    int32x4_t ab4 = vdupq_n_s32(0), aa4 = ab4, bb4 = ab4;
    std::size_t j = 0;
    for (; j + 16 <= n; j += 16) {
        int8x16_t const x = vld1q_s8(a + j), y = vld1q_s8(b + j);
        ab4 = vpadalq_s16(vpadalq_s16(ab4, vmull_s8(vget_low_s8(x), vget_low_s8(y))), vmull_high_s8(x, y));
        aa4 = vpadalq_s16(vpadalq_s16(aa4, vmull_s8(vget_low_s8(x), vget_low_s8(x))), vmull_high_s8(x, x));
        bb4 = vpadalq_s16(vpadalq_s16(bb4, vmull_s8(vget_low_s8(y), vget_low_s8(y))), vmull_high_s8(y, y));
    }
    *i = j;
    *ab = lane_sum(ab4);
    *aa = lane_sum(aa4);
    *bb = lane_sum(bb4);
}

#if KELVARA_ARM_DOTPROD_FORMS && defined(KELVARA_NEON_WITH_DOTPROD)
// The same sums by UDOT and SDOT: each 32-bit lane adds four products at
// once (at most 4 × 65,025 and 4 × 16,384), wrapping like the lanes above.
// Only in the file that asks for them (kernels/int8_dotprod.cpp), whose
// functions all run after the run-time check of the processor.
KELVARA_TARGET_DOTPROD inline std::uint32_t sqeuclidean_blocks_dot(std::int8_t const* a, std::int8_t const* b,
                                                                  std::size_t n, std::size_t* i) {
    uint32x4_t s0 = vdupq_n_u32(0), s1 = s0;
    std::size_t j = 0;
    for (; j + 32 <= n; j += 32) {
        uint8x16_t const d0 = distance_bytes(vld1q_s8(a + j), vld1q_s8(b + j));
        uint8x16_t const d1 = distance_bytes(vld1q_s8(a + j + 16), vld1q_s8(b + j + 16));
        s0 = vdotq_u32(s0, d0, d0);
        s1 = vdotq_u32(s1, d1, d1);
    }
    for (; j + 16 <= n; j += 16) {
        uint8x16_t const d = distance_bytes(vld1q_s8(a + j), vld1q_s8(b + j));
        s0 = vdotq_u32(s0, d, d);
    }
    *i = j;
    return lane_sum(vaddq_u32(s0, s1));
}

KELVARA_TARGET_DOTPROD inline void cosine_blocks_dot(std::int8_t const* a, std::int8_t const* b, std::size_t n,
                                                    std::size_t* i, std::uint32_t* ab, std::uint32_t* aa,
                                                    std::uint32_t* bb) {
    int32x4_t ab4 = vdupq_n_s32(0), aa4 = ab4, bb4 = ab4;
    std::size_t j = 0;
    for (; j + 16 <= n; j += 16) {
        int8x16_t const x = vld1q_s8(a + j), y = vld1q_s8(b + j);
        ab4 = vdotq_s32(ab4, x, y);
        aa4 = vdotq_s32(aa4, x, x);
        bb4 = vdotq_s32(bb4, y, y);
    }
    *i = j;
    *ab = lane_sum(ab4);
    *aa = lane_sum(aa4);
    *bb = lane_sum(bb4);
}
#endif

} // namespace kelvara::neon

#endif
