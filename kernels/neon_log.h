// log_f32 on four ratios at once in aarch64's Advanced SIMD (NEON), and the
// divergences' blocks of four elements built on it. Private to the kernel
// library; binary32_steps.h includes it on aarch64, at its end, and its
// kullbackleibler_steps and jensenshannon_steps take these blocks there.
//
// Each lane takes exactly the steps of log_f32's fast path (the same table,
// the same binary64 operations in the same order, none fused: the file is
// under KELVARA_EXACT_BEGIN) and so gets the bits log_f32 gets; every lane
// that the fast path does not decide (zeros, subnormals, infinities, NaNs,
// negatives, and inputs whose binary64 result lies too near a binary32
// midpoint) is computed by log_f32 itself. The blocks form each element's
// ratios exactly as the one-at-a-time steps do (binary32_steps.h), take the
// four logarithms together, form the four products in lanes, and then add
// the terms to the running sum one at a time, in index order: every form
// gives the same bits. test/kernels/dispatch_test.cpp compares log4 with
// log_f32 over every binary32 value in [1/16, 16) and a sample of the rest,
// and the divergences' forms with the references.
#ifndef KELVARA_KERNELS_NEON_LOG_H
#define KELVARA_KERNELS_NEON_LOG_H

#include "kernels/binary32_steps.h"
#include "kernels/exact.h"
#include "kernels/kelvara.h"
#include "kernels/log_fast_path.h"

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

KELVARA_EXACT_BEGIN

namespace kelvara::neon {

// The binary64 part of the fast path on two lanes: m from the integer part,
// k the exponents, at the two pair indices; returns the two results and sets
// the lanes of *undecided that it cannot decide.
inline float32x2_t log2_binary64(float32x2_t mf, int32x2_t k, std::uint32_t const* at, uint32x2_t* undecided) {
    log_fast_path_constants const& c = log_fast_path;
    float64x2_t const m = vcvt_f64_f32(mf);
    // The pairs (invc, logc) of the two lanes, one 16-byte load each.
    float64x2_t const p0 = vld1q_f64(c.table + at[0]), p1 = vld1q_f64(c.table + at[1]);
    float64x2_t const invc = vzip1q_f64(p0, p1), logc = vzip2q_f64(p0, p1);
    float64x2_t const z = vsubq_f64(KELVARA_ROUNDED_LANES(vmulq_f64(m, invc)), vdupq_n_f64(1.0));
    float64x2_t const kd = vcvtq_f64_s64(vmovl_s32(k));
    float64x2_t const zz = KELVARA_ROUNDED_LANES(vmulq_f64(z, z));
    // Horner's scheme from the last coefficient, as log_f32 writes it.
    float64x2_t p = vdupq_n_f64(c.series[2]);
    p = vaddq_f64(vdupq_n_f64(c.series[1]), KELVARA_ROUNDED_LANES(vmulq_f64(z, p)));
    p = vaddq_f64(vdupq_n_f64(c.series[0]), KELVARA_ROUNDED_LANES(vmulq_f64(z, p)));
    p = KELVARA_ROUNDED_LANES(vmulq_f64(zz, p));
    float64x2_t const series = vaddq_f64(z, p);
    float64x2_t const y =
        vaddq_f64(vaddq_f64(KELVARA_ROUNDED_LANES(vmulq_f64(kd, vdupq_n_f64(c.ln2))), logc), series);
    // Ziv's test: undecided where the low 29 bits of y lie within slack of 2^28.
    uint64x2_t const low = vandq_u64(vreinterpretq_u64_f64(y), vdupq_n_u64(0x1fffffffu));
    uint64x2_t const from_band = vsubq_u64(low, vdupq_n_u64(0x10000000u - c.slack));
    *undecided = vorr_u32(*undecided, vmovn_u64(vcleq_u64(from_band, vdupq_n_u64(2 * c.slack))));
    return vcvt_f32_f64(y);
}

// log_f32 of each of the four lanes of x.
inline float32x4_t log4(float32x4_t x) {
    log_fast_path_constants const& c = log_fast_path;
    uint32x4_t const u = vreinterpretq_u32_f32(x);
    // The inputs the fast path does not take: (bits - 2^23) >= 0x7f000000.
    uint32x4_t const special = vcgeq_u32(vsubq_u32(u, vdupq_n_u32(0x00800000u)), vdupq_n_u32(0x7f000000u));
    uint32x4_t const t = vsubq_u32(u, vdupq_n_u32(c.offset));
    int32x4_t const k = vshrq_n_s32(vreinterpretq_s32_u32(t), 23);
    // Indices of binary64 words: 2i for invc, 2i + 1 for logc.
    uint32x4_t const index = vandq_u32(vshlq_u32(t, vdupq_n_s32(-c.index_shift)), vdupq_n_u32(c.index_mask));
    std::uint32_t at[4];
    vst1q_u32(at, vshlq_n_u32(index, 1));
    float32x4_t const mf = vreinterpretq_f32_u32(vsubq_u32(u, vandq_u32(t, vdupq_n_u32(0xff800000u))));
    uint32x2_t lo_undecided = vget_low_u32(special), hi_undecided = vget_high_u32(special);
    float32x2_t const lo = log2_binary64(vget_low_f32(mf), vget_low_s32(k), at, &lo_undecided);
    float32x2_t const hi = log2_binary64(vget_high_f32(mf), vget_high_s32(k), at + 2, &hi_undecided);
    float32x4_t result = vcombine_f32(lo, hi);
    uint32x4_t const undecided = vcombine_u32(lo_undecided, hi_undecided);
    if (vmaxvq_u32(undecided) != 0) [[unlikely]] {
        float in[4], out[4];
        std::uint32_t which[4];
        vst1q_f32(in, x);
        vst1q_f32(out, result);
        vst1q_u32(which, undecided);
        for (int j = 0; j < 4; ++j)
            if (which[j] != 0) out[j] = log_f32(in[j]);
        result = vld1q_f32(out);
    }
    return result;
}

// --- the divergences' blocks of four ----------------------------------------
// Each returns the running sum over the whole blocks from element 0, and in
// *i where they end; the kernel adds the elements after them one at a time.

template <class element> float kullbackleibler_blocks(element const* a, element const* b, std::size_t n, std::size_t* i) {
    float s = 0.0f;
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        float x[4], r[4], terms[4];
        for (int l = 0; l < 4; ++l) {
            x[l] = binary32_of(a[j + l]);
            r[l] = kullbackleibler_ratio(x[l], binary32_of(b[j + l]));
        }
        vst1q_f32(terms, KELVARA_ROUNDED_LANES(vmulq_f32(log4(vld1q_f32(r)), vld1q_f32(x))));
        for (float term : terms) s += term;
    }
    *i = j;
    return s;
}

template <class element> float jensenshannon_blocks(element const* a, element const* b, std::size_t n, std::size_t* i) {
    float s = 0.0f;
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        float x[4], y[4], rx[4], ry[4], tx[4], ty[4];
        for (int l = 0; l < 4; ++l) {
            x[l] = binary32_of(a[j + l]);
            y[l] = binary32_of(b[j + l]);
            jensenshannon_ratios(x[l], y[l], &rx[l], &ry[l]);
        }
        vst1q_f32(tx, KELVARA_ROUNDED_LANES(vmulq_f32(log4(vld1q_f32(rx)), vld1q_f32(x))));
        vst1q_f32(ty, KELVARA_ROUNDED_LANES(vmulq_f32(log4(vld1q_f32(ry)), vld1q_f32(y))));
        // The term of a enters the sum before the term of b.
        for (int l = 0; l < 4; ++l) {
            s += tx[l];
            s += ty[l];
        }
    }
    *i = j;
    return s;
}

// The binary64 kernels: ratios and sums in binary64, the logarithm of the
// narrowed ratio in binary32, widened before it is multiplied.
inline double kullbackleibler_f64_blocks(double const* a, double const* b, std::size_t n, std::size_t* i) {
    double s = 0.0;
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        float r[4];
        double terms[4];
        for (int l = 0; l < 4; ++l)
            r[l] = static_cast<float>((a[j + l] + divergence_epsilon) / (b[j + l] + divergence_epsilon));
        float32x4_t const L = log4(vld1q_f32(r));
        vst1q_f64(terms, KELVARA_ROUNDED_LANES(vmulq_f64(vcvt_f64_f32(vget_low_f32(L)), vld1q_f64(a + j))));
        vst1q_f64(terms + 2, KELVARA_ROUNDED_LANES(vmulq_f64(vcvt_high_f64_f32(L), vld1q_f64(a + j + 2))));
        for (double term : terms) s += term;
    }
    *i = j;
    return s;
}

inline double jensenshannon_f64_blocks(double const* a, double const* b, std::size_t n, std::size_t* i) {
    double s = 0.0;
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        float rx[4], ry[4];
        double tx[4], ty[4];
        for (int l = 0; l < 4; ++l) {
            double const m = rounded((a[j + l] + b[j + l]) * 0.5) + divergence_epsilon;
            rx[l] = static_cast<float>((a[j + l] + divergence_epsilon) / m);
            ry[l] = static_cast<float>((b[j + l] + divergence_epsilon) / m);
        }
        float32x4_t const Lx = log4(vld1q_f32(rx)), Ly = log4(vld1q_f32(ry));
        vst1q_f64(tx, KELVARA_ROUNDED_LANES(vmulq_f64(vcvt_f64_f32(vget_low_f32(Lx)), vld1q_f64(a + j))));
        vst1q_f64(tx + 2, KELVARA_ROUNDED_LANES(vmulq_f64(vcvt_high_f64_f32(Lx), vld1q_f64(a + j + 2))));
        vst1q_f64(ty, KELVARA_ROUNDED_LANES(vmulq_f64(vcvt_f64_f32(vget_low_f32(Ly)), vld1q_f64(b + j))));
        vst1q_f64(ty + 2, KELVARA_ROUNDED_LANES(vmulq_f64(vcvt_high_f64_f32(Ly), vld1q_f64(b + j + 2))));
        for (int l = 0; l < 4; ++l) {
            s += tx[l];
            s += ty[l];
        }
    }
    *i = j;
    return s;
}

} // namespace kelvara::neon

KELVARA_EXACT_END

#endif
