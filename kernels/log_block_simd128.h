// log_f32 on four binary32 ratios at once in WebAssembly SIMD128, for the
// divergences' SIMD128 forms. Private to the kernel library.
//
// Each lane takes exactly the steps of log_f32's fast path (the same table,
// the same binary64 operations in the same order, none fused: WebAssembly
// has no fused multiply-add outside relaxed SIMD), the integer part in four
// 32-bit lanes and the binary64 part in two halves of two lanes; every lane
// that the fast path does not decide (zeros, subnormals, infinities, NaNs,
// negatives, and results too near a binary32 midpoint) is computed by
// log_f32 itself. So every lane gets log_f32's bits: test/wasm/forms_test.cpp
// compares the two over every binary32 value in [1/16, 16) and a sample of
// all the others, and test/wasm/log_fingerprint.cpp over all 2^32 of them.
#ifndef KELVARA_KERNELS_LOG_BLOCK_SIMD128_H
#define KELVARA_KERNELS_LOG_BLOCK_SIMD128_H

#include "kernels/dispatch.h"
#include "kernels/kelvara.h"
#include "kernels/log_fast_path.h"

#include <cstdint>

#if KELVARA_SIMD128_FORMS
#include <wasm_simd128.h>

namespace kelvara {
namespace simd128 {
namespace {

// The binary64 part of the fast path on the two lanes of m (the reduced
// argument), k (the exponent, in the low two 32-bit lanes) and the table
// indices i0 and i1. Returns the two binary64 results y and sets the 64-bit
// lanes of *undecided where Ziv's test cannot decide the rounding.
inline v128_t log2_binary64(v128_t m, v128_t k, std::uint32_t i0, std::uint32_t i1, v128_t* undecided) {
    log_fast_path_constants const& c = log_fast_path;
    v128_t const p0 = wasm_v128_load(c.table + 2 * i0); // invc, logc of lane 0
    v128_t const p1 = wasm_v128_load(c.table + 2 * i1);
    v128_t const invc = wasm_i64x2_shuffle(p0, p1, 0, 2);
    v128_t const logc = wasm_i64x2_shuffle(p0, p1, 1, 3);
    v128_t const z = wasm_f64x2_sub(wasm_f64x2_mul(m, invc), wasm_f64x2_splat(1.0));
    v128_t const kd = wasm_f64x2_convert_low_i32x4(k);
    v128_t const zz = wasm_f64x2_mul(z, z);
    // Horner's scheme from the last coefficient, as log_f32 writes it.
    v128_t p = wasm_f64x2_splat(c.series[2]);
    p = wasm_f64x2_add(wasm_f64x2_splat(c.series[1]), wasm_f64x2_mul(z, p));
    p = wasm_f64x2_add(wasm_f64x2_splat(c.series[0]), wasm_f64x2_mul(z, p));
    p = wasm_f64x2_mul(zz, p);
    v128_t const series = wasm_f64x2_add(z, p);
    v128_t const y = wasm_f64x2_add(wasm_f64x2_add(wasm_f64x2_mul(kd, wasm_f64x2_splat(c.ln2)), logc), series);
    // Ziv's test: undecided where the low 29 bits of y lie within slack of
    // 2^28. They are non-negative and below 2^29, so signed comparisons do.
    v128_t const low = wasm_v128_and(y, wasm_i64x2_splat(0x1fffffff));
    auto const from = static_cast<std::int64_t>(0x10000000u - c.slack), to = static_cast<std::int64_t>(0x10000000u + c.slack);
    *undecided = wasm_v128_and(wasm_i64x2_ge(low, wasm_i64x2_splat(from)), wasm_i64x2_le(low, wasm_i64x2_splat(to)));
    return y;
}

// log_f32 of each of the four lanes of x.
inline v128_t log4(v128_t x) {
    log_fast_path_constants const& c = log_fast_path;
    // The inputs the fast path does not take: (bits - 2^23) >= 0x7f000000 unsigned.
    v128_t const special = wasm_u32x4_ge(wasm_i32x4_sub(x, wasm_i32x4_splat(0x00800000)), wasm_i32x4_splat(0x7f000000));
    v128_t const t = wasm_i32x4_sub(x, wasm_i32x4_splat(static_cast<std::int32_t>(c.offset)));
    v128_t const k = wasm_i32x4_shr(t, 23);
    v128_t const index = wasm_v128_and(wasm_u32x4_shr(t, static_cast<std::uint32_t>(c.index_shift)),
                                       wasm_i32x4_splat(static_cast<std::int32_t>(c.index_mask)));
    v128_t const mf = wasm_i32x4_sub(x, wasm_v128_and(t, wasm_i32x4_splat(static_cast<std::int32_t>(0xff800000u))));
    v128_t lo_undecided, hi_undecided;
    v128_t const lo = log2_binary64(wasm_f64x2_promote_low_f32x4(mf), k, wasm_u32x4_extract_lane(index, 0),
                                    wasm_u32x4_extract_lane(index, 1), &lo_undecided);
    v128_t const hi = log2_binary64(wasm_f64x2_promote_low_f32x4(wasm_i32x4_shuffle(mf, mf, 2, 3, 2, 3)),
                                    wasm_i32x4_shuffle(k, k, 2, 3, 2, 3), wasm_u32x4_extract_lane(index, 2),
                                    wasm_u32x4_extract_lane(index, 3), &hi_undecided);
    v128_t result = wasm_i32x4_shuffle(wasm_f32x4_demote_f64x2_zero(lo), wasm_f32x4_demote_f64x2_zero(hi), 0, 1, 4, 5);
    v128_t const undecided = wasm_v128_or(special, wasm_i32x4_shuffle(lo_undecided, hi_undecided, 0, 2, 4, 6));
    if (wasm_v128_any_true(undecided)) [[unlikely]] {
        float in[4], out[4];
        std::uint32_t flags[4];
        wasm_v128_store(in, x);
        wasm_v128_store(out, result);
        wasm_v128_store(flags, undecided);
        for (int j = 0; j < 4; ++j)
            if (flags[j] != 0) out[j] = log_f32(in[j]);
        result = wasm_v128_load(out);
    }
    return result;
}

} // namespace
} // namespace simd128
} // namespace kelvara
#endif

#endif
