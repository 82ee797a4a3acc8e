// Differential fuzzing of the signed 8-bit kernels. Their sums are exact
// 32-bit integers that wrap modulo 2^32, so every grouping and lane width must
// give the reference's bits; what a faster form can get wrong is sign
// extension, a lane that saturates or widens too little, and the tail. Cyclic
// inputs reach the lengths at which the sums wrap (33,026 and 131,072).
#include "test/fuzz/forms.h"
#include "test/kernels/reference.h"

using namespace kelvara;
using namespace kelvara::fuzz;

// Which forms each kernel is held against the reference in, for the log.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    describe_forms(metric_sqeuclidean, datatype_i8, "sqeuclidean_i8");
    describe_forms(metric_inner, datatype_i8, "inner_i8");
    describe_forms(metric_cosine, datatype_i8, "cosine_i8");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    shape s;
    if (!read_shape(data, size, &s)) return 0;
    vector_pair<std::int8_t> const v = make_pair_of<std::int8_t>(s);
    std::int8_t const* a = v.x();
    std::int8_t const* b = v.y();
    std::size_t const n = v.n;
    check(metric_sqeuclidean, datatype_i8, "sqeuclidean_i8", a, b, n, reference::sqeuclidean_i8(a, b, n));
    float const cosine = reference::cosine_i8(a, b, n);
    check(metric_cosine, datatype_i8, "cosine_i8", a, b, n, cosine);
    // "inner" of signed 8-bit vectors is the cosine distance.
    check(metric_inner, datatype_i8, "inner_i8", a, b, n, cosine);
    check(metric_cosine, datatype_i8, "cosine_i8", a, a, n, reference::cosine_i8(a, a, n));
    release(v);
    return 0;
}
