// The NEON instances of the batch algorithms (kernels/batch_generic.h over
// kernels/lanes.h) for aarch64: one over Advanced SIMD, which every aarch64
// processor has and which runs wherever the dot-product instructions are
// missing, and one whose int8 products and squares take SDOT, compiled for
// that target and reached only through run_form after the run-time check of
// the processor (running_isa_level() >= isa_dotprod).
// The dot-product lanes of kernels/lanes.h are compiled in this file alone.
#define KELVARA_LANES_WITH_DOTPROD 1
#include "kernels/batch_instance.h"

#if defined(__aarch64__)

namespace kelvara {

namespace neon::batch {
namespace {
using namespace kelvara::neon::lanes;
#define KELVARA_BATCH_INLINE KELVARA_LANES_NEON
#define KELVARA_BATCH_ENTRY KELVARA_BATCH_BASE
#include "kernels/batch_generic.h"
#undef KELVARA_BATCH_INLINE
#undef KELVARA_BATCH_ENTRY
} // namespace
bool run(batch_detail::job const& j) { return run_job(j); }
void pack_whole_block(datatype type, unsigned char const* rows, std::size_t row_stride, std::size_t dimension,
                      unsigned char* block) {
    pack_panel_block(type, rows, packed_block, row_stride, dimension, block);
}
} // namespace neon::batch

#if KELVARA_ARM_DOTPROD_FORMS
namespace dotprod::batch {
namespace {
using namespace kelvara::dotprod::lanes;
#define KELVARA_BATCH_INLINE KELVARA_LANES_DOTPROD
#define KELVARA_BATCH_ENTRY KELVARA_LANES_DOTPROD_TARGET KELVARA_BATCH_BASE
#include "kernels/batch_generic.h"
#undef KELVARA_BATCH_INLINE
#undef KELVARA_BATCH_ENTRY
} // namespace
bool run(batch_detail::job const& j) { return run_job(j); }
} // namespace dotprod::batch
#endif

} // namespace kelvara

#endif
