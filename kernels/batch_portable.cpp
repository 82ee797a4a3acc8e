// The portable instance of the batch algorithms (kernels/batch_generic.h
// over plain arrays of four lanes): the form for every processor without
// one of its own, and a form the tests hold against the others everywhere.
#include "kernels/batch_instance.h"

namespace kelvara {

namespace portable::batch {
namespace {
using namespace kelvara::portable::lanes;
#define KELVARA_BATCH_INLINE KELVARA_LANES_PORTABLE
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
} // namespace portable::batch


} // namespace kelvara
