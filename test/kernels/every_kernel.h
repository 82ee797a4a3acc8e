// The twenty kernels by name, metric kind and datatype: what the tests and
// the benchmarks walk over. The lookup test holds find_kernel to it.
#ifndef KELVARA_TEST_EVERY_KERNEL_H
#define KELVARA_TEST_EVERY_KERNEL_H

#include "kernels/kelvara.h"

namespace kelvara::test {

struct kernel_cell {
    char const* name;
    metric_kind kind;
    datatype type;
    metric_kernel kernel;
};

// The bytes of one element (of one byte of 8 dimensions for datatype_b8).
constexpr std::size_t element_size(datatype type) {
    switch (type) {
    case datatype_f64: return 8;
    case datatype_f32: return 4;
    case datatype_f16: return 2;
    default: return 1;
    }
}

constexpr kernel_cell every_kernel[] = {
    {"sqeuclidean_f64", metric_sqeuclidean, datatype_f64, sqeuclidean_f64},
    {"inner_f64", metric_inner, datatype_f64, inner_f64},
    {"cosine_f64", metric_cosine, datatype_f64, cosine_f64},
    {"kullbackleibler_f64", metric_kullbackleibler, datatype_f64, kullbackleibler_f64},
    {"jensenshannon_f64", metric_jensenshannon, datatype_f64, jensenshannon_f64},
    {"sqeuclidean_f32", metric_sqeuclidean, datatype_f32, sqeuclidean_f32},
    {"inner_f32", metric_inner, datatype_f32, inner_f32},
    {"cosine_f32", metric_cosine, datatype_f32, cosine_f32},
    {"kullbackleibler_f32", metric_kullbackleibler, datatype_f32, kullbackleibler_f32},
    {"jensenshannon_f32", metric_jensenshannon, datatype_f32, jensenshannon_f32},
    {"sqeuclidean_f16", metric_sqeuclidean, datatype_f16, sqeuclidean_f16},
    {"inner_f16", metric_inner, datatype_f16, inner_f16},
    {"cosine_f16", metric_cosine, datatype_f16, cosine_f16},
    {"kullbackleibler_f16", metric_kullbackleibler, datatype_f16, kullbackleibler_f16},
    {"jensenshannon_f16", metric_jensenshannon, datatype_f16, jensenshannon_f16},
    {"sqeuclidean_i8", metric_sqeuclidean, datatype_i8, sqeuclidean_i8},
    {"inner_i8", metric_inner, datatype_i8, inner_i8},
    {"cosine_i8", metric_cosine, datatype_i8, cosine_i8},
    {"hamming_b8", metric_hamming, datatype_b8, hamming_b8},
    {"jaccard_b8", metric_jaccard, datatype_b8, jaccard_b8},
};

} // namespace kelvara::test

#endif
