// Prints a fingerprint of log_f32 over the binary32 bit patterns first,
// first + stride, ... below 2^32 (at most count of them): how many inputs,
// and a 64-bit hash of the results' bits in input order, once exactly and
// once with every NaN result counted as one NaN. The same source runs as a
// native program and under WebAssembly; equal fingerprints mean equal
// results on every input taken, without writing 16 GiB of them out. Built
// with SIMD128, it also takes the same inputs four at a time through the
// SIMD128 lanes' log_lanes, the divergences' block logarithm, and counts the lanes whose bits differ
// from log_f32's (the last number; natively always 0).
//
//   log_fingerprint first stride count
#include "kernels/dispatch.h"
#include "kernels/kelvara.h"
#if KELVARA_SIMD128_FORMS
#include "kernels/lanes.h"
#endif

#include <bit>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: log_fingerprint first stride count\n");
        return 2;
    }
    std::uint64_t const first = std::strtoull(argv[1], nullptr, 0);
    std::uint64_t const stride = std::strtoull(argv[2], nullptr, 0);
    std::uint64_t const count = std::strtoull(argv[3], nullptr, 0);
    // FNV-1a over the four bytes of each result, in two flavours.
    std::uint64_t exact = 0xcbf29ce484222325u, by_nan = exact, taken = 0, nans = 0;
    auto mix = [](std::uint64_t h, std::uint32_t word) {
        for (int i = 0; i < 4; ++i) h = (h ^ ((word >> (8 * i)) & 0xFFu)) * 0x100000001b3u;
        return h;
    };
    std::uint64_t block_mismatches = 0;
    std::uint32_t in[4], out[4];
    int lanes = 0;
    auto check_block = [&] {
#if KELVARA_SIMD128_FORMS
        float x[4] = {}, y[4];
        for (int j = 0; j < lanes; ++j) x[j] = std::bit_cast<float>(in[j]);
        kelvara::simd128::lanes::store_f32(y, kelvara::simd128::lanes::log_lanes(kelvara::simd128::lanes::load_f32(x)));
        for (int j = 0; j < lanes; ++j) block_mismatches += std::bit_cast<std::uint32_t>(y[j]) != out[j];
#endif
        lanes = 0;
    };
    for (std::uint64_t u = first; u < (std::uint64_t{1} << 32) && taken < count; u += stride, ++taken) {
        std::uint32_t const r = std::bit_cast<std::uint32_t>(kelvara::log_f32(std::bit_cast<float>(static_cast<std::uint32_t>(u))));
        bool const nan = (r & 0x7FFFFFFFu) > 0x7F800000u;
        nans += nan;
        exact = mix(exact, r);
        by_nan = mix(by_nan, nan ? 0x7FC00000u : r);
        in[lanes] = static_cast<std::uint32_t>(u);
        out[lanes] = r;
        if (++lanes == 4) check_block();
    }
    if (lanes != 0) check_block();
    std::printf("%" PRIu64 " %" PRIu64 " %016" PRIx64 " %016" PRIx64 " %" PRIu64 "\n", taken, nans, exact, by_nan,
                block_mismatches);
    return 0;
}
