// The WebAssembly SIMD128 instance of the batch algorithms
// (kernels/batch_generic.h over kernels/lanes.h): the form of the batch
// kernels in a build for wasm32 with SIMD128, where it always runs (an
// engine validates the module's SIMD or rejects the whole module).
#include "kernels/batch_instance.h"

#if KELVARA_SIMD128_FORMS

namespace kelvara::simd128::batch {
namespace {
using namespace kelvara::simd128::lanes;
#define KELVARA_BATCH_INLINE KELVARA_LANES_SIMD128
#define KELVARA_BATCH_ENTRY
#include "kernels/batch_generic.h"
#undef KELVARA_BATCH_INLINE
#undef KELVARA_BATCH_ENTRY
} // namespace
bool run(batch_detail::job const& j) { return run_job(j); }
// Bit counts of plain rows of 128 bytes and more are faster pair by pair
// through the pairwise SIMD128 kernel than in these lanes, with the same
// bits: one query's bit counts across four vectors cost i8x16.popcnt's byte
// shuffles on every element group, where the pairwise kernel counts once
// per eight registers (its carry-save adders start at 128 bytes). A packed
// collection stays in the lanes: pair by pair, each vector would first be
// copied out of its block. So the entry points send only those jobs pair by
// pair (run_form still runs this instance's lanes for them, for the tests).
bool pairwise_faster(batch_detail::job const& j) { return j.type == datatype_b8 && !j.packed && j.dimension >= 128; }
void pack_whole_block(datatype type, unsigned char const* rows, std::size_t row_stride, std::size_t dimension,
                      unsigned char* block) {
    pack_panel_block(type, rows, packed_block, row_stride, dimension, block);
}
} // namespace kelvara::simd128::batch

#endif
