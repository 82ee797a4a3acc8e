// The AVX2 instance of the batch algorithms (kernels/batch_generic.h over
// kernels/lanes.h). Reached only through run_form, after the run-time check
// of the instruction-set level.
#include "kernels/batch_instance.h"

#if KELVARA_WIDE_FORMS

namespace kelvara::avx2::batch {
namespace {
using namespace kelvara::avx2::lanes;
#define KELVARA_BATCH_INLINE KELVARA_TARGET_AVX2 inline __attribute__((always_inline))
#define KELVARA_BATCH_ENTRY KELVARA_TARGET_AVX2
#include "kernels/batch_generic.h"
#undef KELVARA_BATCH_INLINE
#undef KELVARA_BATCH_ENTRY
} // namespace
bool run(batch_detail::job const& j) { return run_job(j); }
} // namespace kelvara::avx2::batch

#endif
