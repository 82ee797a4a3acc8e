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
void pack_whole_block(datatype type, unsigned char const* rows, std::size_t row_stride, std::size_t dimension,
                      unsigned char* block) {
    pack_panel_block(type, rows, packed_block, row_stride, dimension, block);
}
} // namespace kelvara::simd128::batch

#endif
