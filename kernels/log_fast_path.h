// The table and constants of log_f32's fast path, for the divergences' block
// forms (kernels/log_block.h). Private to the kernel library; defined in
// kernels/logarithm.cpp beside log_f32, so that there is one copy of each.
#ifndef KELVARA_KERNELS_LOG_FAST_PATH_H
#define KELVARA_KERNELS_LOG_FAST_PATH_H

#include <cstdint>

namespace kelvara {

struct log_fast_path_constants {
    double const* table;        // pairs: invc (1/c rounded to 24 bits), logc (-ln invc, nearest binary64)
    std::uint32_t offset;       // subtracted from the input's bits: t = bits - offset
    int index_shift;            // the pair's index is (t >> index_shift) & index_mask
    std::uint32_t index_mask;
    double ln2;                 // ln 2, nearest binary64
    std::uint64_t slack;        // half-width, in binary64 ulps, of the undecided band around a midpoint
    // ln(1 + z) = z + z^2 (c[0] + z (c[1] + z c[2])), by Horner's scheme from
    // the last coefficient. A shorter series leaves trailing zeros, which
    // change no bit: z * 0 + c is c.
    double series[3];
};
extern log_fast_path_constants const log_fast_path;

} // namespace kelvara

#endif
