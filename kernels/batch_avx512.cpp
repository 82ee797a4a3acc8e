// The AVX-512 instance of the batch algorithms (kernels/batch_generic.h over
// kernels/lanes.h). Reached only through run_form, after the run-time check
// of the instruction-set level.
#include "kernels/batch_instance.h"

#if KELVARA_WIDE_FORMS

namespace kelvara::avx512::batch {
namespace {
using namespace kelvara::avx512::lanes;
#define KELVARA_BATCH_INLINE KELVARA_TARGET_AVX512 inline __attribute__((always_inline))
#define KELVARA_BATCH_ENTRY KELVARA_TARGET_AVX512
#define KELVARA_BATCH_SUB_ON_MULTIPLIER 1
#include "kernels/batch_generic.h"
#undef KELVARA_BATCH_INLINE
#undef KELVARA_BATCH_ENTRY
#undef KELVARA_BATCH_SUB_ON_MULTIPLIER
} // namespace
bool run(batch_detail::job const& j) { return run_job(j); }
} // namespace kelvara::avx512::batch

#endif
