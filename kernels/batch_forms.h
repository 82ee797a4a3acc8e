// What the batch entry points (kernels/batch.cpp) hand to the forms of each
// instruction set (kernels/batch_generic.h). Private to the kernel library
// and its tests.
#ifndef KELVARA_KERNELS_BATCH_FORMS_H
#define KELVARA_KERNELS_BATCH_FORMS_H

#include "kernels/batch.h"
#include "kernels/dispatch.h"
#include "kernels/kelvara.h"

#include <cstddef>

namespace kelvara::batch_detail {

// m queries against n vectors. The vectors are plain rows (vectors +
// j*v_stride) or, when packed is set, a packed collection: n / packed_block
// whole blocks followed by n % packed_block plain rows.
struct job {
    metric_kind kind;
    datatype type;
    unsigned char const* queries;
    std::size_t m, q_stride;
    unsigned char const* vectors;
    std::size_t n, v_stride;
    bool packed;
    std::size_t dimension;
    distance_f32* out;
    std::size_t out_stride;
};

std::size_t element_size(datatype type);
// Elements per 32-bit lane of a block: 4 for int8 and bits, 1 otherwise.
std::size_t group_of(datatype type);
// The dimension of a whole block: rounded up to a multiple of group_of.
std::size_t padded_dimension(datatype type, std::size_t dimension);
std::size_t block_bytes(datatype type, std::size_t dimension);
// Packs count <= packed_block rows into one whole block; the lanes from
// count on and the padded elements are zeros.
void pack_block(datatype type, unsigned char const* rows, std::size_t count, std::size_t row_stride,
                std::size_t dimension, unsigned char* block);
// Group rows [t0, t0 + tn) of such a block, written as a block of tn group
// rows (tn * packed_block * group_of * element_size bytes).
void pack_piece(datatype type, unsigned char const* rows, std::size_t count, std::size_t row_stride,
                std::size_t dimension, std::size_t t0, std::size_t tn, unsigned char* piece);

// The forms. Each returns false, having written nothing, when it could not
// get its scratch memory; the caller then computes pair by pair.
enum batch_form : int {
    form_portable,
    form_baseline,
    form_avx2,
    form_avx512,
    form_simd128,
    // aarch64: Advanced SIMD, and Advanced SIMD with the dot-product instructions.
    form_neon,
    form_neon_dotprod,
    form_count
};
// Whether the form is compiled in and this processor runs it.
bool form_runs(batch_form form);
bool run_form(batch_form form, job const& j);
// The form that running_isa_level() chooses.
batch_form running_form();
// Every pair through the pairwise kernel (the same bits as every form);
// false, having written nothing, where a packed vector's copy cannot be had.
bool pairwise(job const& j);

} // namespace kelvara::batch_detail

// Each instance: run a job; and pack one whole block of 16 rows.
namespace kelvara::portable::batch {
bool run(batch_detail::job const& j);
void pack_whole_block(datatype type, unsigned char const* rows, std::size_t row_stride, std::size_t dimension,
                      unsigned char* block);
}
#if defined(__x86_64__) || defined(_M_X64)
namespace kelvara::baseline::batch {
bool run(batch_detail::job const& j);
void pack_whole_block(datatype type, unsigned char const* rows, std::size_t row_stride, std::size_t dimension,
                      unsigned char* block);
}
#endif
#if KELVARA_WIDE_FORMS
namespace kelvara::avx2::batch {
bool run(batch_detail::job const& j);
}
namespace kelvara::avx512::batch {
bool run(batch_detail::job const& j);
}
#endif
#if defined(__aarch64__)
namespace kelvara::neon::batch {
bool run(batch_detail::job const& j);
void pack_whole_block(datatype type, unsigned char const* rows, std::size_t row_stride, std::size_t dimension,
                      unsigned char* block);
}
#if KELVARA_ARM_DOTPROD_FORMS
namespace kelvara::dotprod::batch {
bool run(batch_detail::job const& j);
}
#endif
#endif
#if KELVARA_SIMD128_FORMS
namespace kelvara::simd128::batch {
bool run(batch_detail::job const& j);
// Whether the entry points compute the job pair by pair instead.
bool pairwise_faster(batch_detail::job const& j);
void pack_whole_block(datatype type, unsigned char const* rows, std::size_t row_stride, std::size_t dimension,
                      unsigned char* block);
}
#endif

#endif
