// The batch forms (kernels/batch.h): the packed layout, the entry points and
// the baseline (SSE2) instance of the batch algorithms
// (kernels/batch_generic.h); the portable instance is in batch_portable.cpp,
// the wider ones in batch_avx2.cpp and batch_avx512.cpp, the WebAssembly
// one in batch_simd128.cpp and the aarch64 ones in batch_neon.cpp, so that
// they compile side by side. Each
// entry point runs the instance that running_isa_level() chooses, and falls
// back to the pairwise kernels, pair by pair, only where an instance cannot
// get its scratch memory. Every instance and the fallback give the same bits.
#include "kernels/batch_instance.h"

namespace kelvara {

namespace batch_detail {

std::size_t element_size(datatype type) {
    switch (type) {
    case datatype_f64: return 8;
    case datatype_f32: return 4;
    case datatype_f16: return 2;
    case datatype_i8:
    case datatype_b8: return 1;
    }
    return 0;
}

std::size_t group_of(datatype type) { return type == datatype_i8 || type == datatype_b8 ? 4 : 1; }

std::size_t padded_dimension(datatype type, std::size_t dimension) {
    std::size_t const g = group_of(type);
    return (dimension + g - 1) / g * g;
}

std::size_t block_bytes(datatype type, std::size_t dimension) {
    return packed_block * padded_dimension(type, dimension) * element_size(type);
}

// Element k of lane j goes to ((k / g - t0) * 16 + j) * g + k % g, in
// elements, for the group rows t0 <= k / g < t0 + tn.
void pack_piece(datatype type, unsigned char const* rows, std::size_t count, std::size_t row_stride,
                std::size_t dimension, std::size_t t0, std::size_t tn, unsigned char* piece) {
    std::size_t const s = element_size(type), g = group_of(type);
    std::memset(piece, 0, tn * packed_block * g * s);
    std::size_t const first = t0 * g, last = std::min(dimension, (t0 + tn) * g);
    for (std::size_t j = 0; j < count; ++j) {
        unsigned char const* const row = rows + j * row_stride;
        for (std::size_t k = first; k < last; ++k)
            std::memcpy(piece + ((k / g - t0) * packed_block + j) * g * s + k % g * s, row + k * s, s);
    }
}

void pack_block(datatype type, unsigned char const* rows, std::size_t count, std::size_t row_stride,
                std::size_t dimension, unsigned char* block) {
    pack_piece(type, rows, count, row_stride, dimension, 0, padded_dimension(type, dimension) / group_of(type), block);
}

bool form_runs(batch_form form) {
    switch (form) {
    case form_portable: return true;
#if defined(__x86_64__) || defined(_M_X64)
    case form_baseline: return true;
#endif
#if KELVARA_WIDE_FORMS
    case form_avx2: return detect_isa_level() >= isa_avx2;
    case form_avx512: return detect_isa_level() >= isa_avx512;
#endif
#if KELVARA_SIMD128_FORMS
    case form_simd128: return true;
#endif
#if defined(__aarch64__)
    case form_neon: return true;
#endif
#if KELVARA_ARM_DOTPROD_FORMS
    case form_neon_dotprod: return detect_isa_level() >= isa_dotprod;
#endif
    default: return false;
    }
}

bool run_form(batch_form form, job const& j) {
    switch (form) {
    case form_portable: return portable::batch::run(j);
#if defined(__x86_64__) || defined(_M_X64)
    case form_baseline: return baseline::batch::run(j);
#endif
#if KELVARA_WIDE_FORMS
    case form_avx2: return avx2::batch::run(j);
    case form_avx512: return avx512::batch::run(j);
#endif
#if KELVARA_SIMD128_FORMS
    case form_simd128: return simd128::batch::run(j);
#endif
#if defined(__aarch64__)
    case form_neon: return neon::batch::run(j);
#endif
#if KELVARA_ARM_DOTPROD_FORMS
    case form_neon_dotprod: return dotprod::batch::run(j);
#endif
    default: return false;
    }
}

batch_form running_form() {
#if KELVARA_WIDE_FORMS
    switch (running_isa_level()) {
    case isa_avx512: return form_avx512;
    case isa_avx2: return form_avx2;
    default: return form_baseline;
    }
#elif defined(__x86_64__) || defined(_M_X64)
    return form_baseline;
#elif KELVARA_SIMD128_FORMS
    return form_simd128;
#elif KELVARA_ARM_DOTPROD_FORMS
    return running_isa_level() >= isa_dotprod ? form_neon_dotprod : form_neon;
#elif defined(__aarch64__)
    return form_neon;
#else
    return form_portable;
#endif
}

} // namespace batch_detail

#if defined(__x86_64__) || defined(_M_X64)
namespace baseline::batch {
namespace {
using namespace kelvara::baseline::lanes;
#define KELVARA_BATCH_INLINE KELVARA_LANES_BASE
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
} // namespace baseline::batch
#endif

namespace batch_detail {
namespace {

float canonical(float x) { return x != x ? std::bit_cast<float>(0x7FC00000u) : x; }

metric_kernel kernel_of(metric_kind kind, datatype type) {
    metric_kernel k;
    capability_set used;
    find_kernel(kind, type, cap_portable, &k, &used);
    return k;
}

// Pair by pair through the pairwise kernel. Packed vectors are copied out
// of their block into row, which holds one vector.
void pair_by_pair(metric_kernel kernel, job const& j, unsigned char* row) {
    std::size_t const s = element_size(j.type), g = group_of(j.type), d = j.dimension;
    std::size_t const whole = j.packed ? j.n / packed_block : 0, bbytes = block_bytes(j.type, d);
    for (std::size_t v = 0; v < j.n; ++v) {
        unsigned char const* p;
        if (!j.packed) {
            p = j.vectors + v * j.v_stride;
        } else if (v / packed_block < whole) {
            unsigned char const* const blockp = j.vectors + v / packed_block * bbytes;
            std::size_t const lane = v % packed_block;
            for (std::size_t k = 0; k < d; ++k)
                std::memcpy(row + k * s, blockp + ((k / g * packed_block + lane) * g + k % g) * s, s);
            p = row;
        } else {
            p = j.vectors + whole * bbytes + (v - whole * packed_block) * d * s;
        }
        for (std::size_t i = 0; i < j.m; ++i)
            j.out[i * j.out_stride + v] = canonical(kernel(j.queries + i * j.q_stride, p, d, d));
    }
}

} // namespace

// What every form must equal, and what runs when no form can get its
// scratch memory. Plain rows need no memory; a packed vector is copied out
// of its block into one vector's worth, and if even that cannot be had
// nothing is computed (the whole blocks would be skipped).
bool pairwise(job const& j) {
    metric_kernel const kernel = kernel_of(j.kind, j.type);
    if (kernel == nullptr) return false;
    if (!j.packed) {
        pair_by_pair(kernel, j, nullptr);
        return true;
    }
    auto* const row = static_cast<unsigned char*>(std::malloc(j.dimension * element_size(j.type) + 1));
    if (row == nullptr) return false;
    pair_by_pair(kernel, j, row);
    std::free(row);
    return true;
}

} // namespace batch_detail

namespace {

using namespace batch_detail;

bool run(job const& j) {
    if (kernel_of(j.kind, j.type) == nullptr) return false;
    if (j.m == 0 || j.n == 0) return true;
#if KELVARA_SIMD128_FORMS
    if (simd128::batch::pairwise_faster(j)) return pairwise(j);
#endif
    if (run_form(running_form(), j)) return true;
    return pairwise(j);
}

} // namespace

bool many_to_many(metric_kind kind, datatype type, void const* a, std::size_t m, std::size_t a_stride, void const* b,
                  std::size_t n, std::size_t b_stride, std::size_t dimension, distance_f32* out,
                  std::size_t out_stride) {
    return run({kind, type, static_cast<unsigned char const*>(a), m, a_stride, static_cast<unsigned char const*>(b), n,
                b_stride, false, dimension, out, out_stride});
}

bool one_to_many(metric_kind kind, datatype type, void const* query, void const* b, std::size_t n,
                 std::size_t b_stride, std::size_t dimension, distance_f32* out) {
    return run({kind, type, static_cast<unsigned char const*>(query), 1, 0, static_cast<unsigned char const*>(b), n,
                b_stride, false, dimension, out, 0});
}

std::size_t packed_size(datatype type, std::size_t n, std::size_t dimension) {
    if (element_size(type) == 0) return 0;
    return n / packed_block * block_bytes(type, dimension) + n % packed_block * dimension * element_size(type);
}

std::size_t packed_offset(datatype type, std::size_t first, std::size_t dimension) {
    return packed_size(type, first, dimension);
}

void pack_vectors(datatype type, void const* rows_, std::size_t n, std::size_t row_stride, std::size_t dimension,
                  void* packed_) {
    std::size_t const s = element_size(type);
    // No elements, no bytes: packed may be null then (packed_size is 0), and
    // nothing may be written through it, not even nothing by memset.
    if (s == 0 || dimension == 0) return;
    auto const* rows = static_cast<unsigned char const*>(rows_);
    auto* packed = static_cast<unsigned char*>(packed_);
    std::size_t const whole = n / packed_block, bbytes = block_bytes(type, dimension);
    // By the baseline instance's transpositions where it has them.
    for (std::size_t k = 0; k < whole; ++k)
#if defined(__x86_64__) || defined(_M_X64)
        baseline::batch::pack_whole_block(type, rows + k * packed_block * row_stride, row_stride, dimension,
                                          packed + k * bbytes);
#elif KELVARA_SIMD128_FORMS
        simd128::batch::pack_whole_block(type, rows + k * packed_block * row_stride, row_stride, dimension,
                                         packed + k * bbytes);
#elif defined(__aarch64__)
        neon::batch::pack_whole_block(type, rows + k * packed_block * row_stride, row_stride, dimension,
                                      packed + k * bbytes);
#else
        portable::batch::pack_whole_block(type, rows + k * packed_block * row_stride, row_stride, dimension,
                                          packed + k * bbytes);
#endif
    unsigned char* const tail = packed + whole * bbytes;
    if (dimension != 0)
        for (std::size_t j = whole * packed_block; j < n; ++j)
            std::memcpy(tail + (j - whole * packed_block) * dimension * s, rows + j * row_stride, dimension * s);
}

bool packed_many_to_many(metric_kind kind, datatype type, void const* queries, std::size_t m, std::size_t q_stride,
                         void const* packed, std::size_t n, std::size_t dimension, distance_f32* out,
                         std::size_t out_stride) {
    return run({kind, type, static_cast<unsigned char const*>(queries), m, q_stride,
                static_cast<unsigned char const*>(packed), n, 0, true, dimension, out, out_stride});
}

bool packed_distances(metric_kind kind, datatype type, void const* query, void const* packed, std::size_t n,
                      std::size_t dimension, distance_f32* out) {
    return packed_many_to_many(kind, type, query, 1, 0, packed, n, dimension, out, 0);
}

} // namespace kelvara
