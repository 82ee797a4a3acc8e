// Differential fuzzing of the binary64 and binary32 spatial kernels: every
// form against the straightforward reference, bit for bit, on the same input
// read once as binary64 and once as binary32 vectors. The sums are strictly
// sequential, so partial sums, lanes or a fused multiply-add in a faster form
// show up as a different last bit on inputs with rounding in them; the
// binary16-word encodings give such inputs far more often than raw bits,
// whose exponents mostly make one element swamp the rest.
#include "test/fuzz/forms.h"
#include "test/kernels/reference.h"

using namespace kelvara;
using namespace kelvara::fuzz;

namespace {

template <class T, class R>
void check_pair(vector_pair<T> const& v, metric_kind kind, datatype type, char const* name, R reference) {
    check(kind, type, name, v.x(), v.y(), v.n, reference(v.x(), v.y(), v.n));
    // The same array in both places, as the binding allows.
    check(kind, type, name, v.x(), v.x(), v.n, reference(v.x(), v.x(), v.n));
}

} // namespace

// Which forms each kernel is held against the reference in, for the log.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    describe_forms(metric_sqeuclidean, datatype_f64, "sqeuclidean_f64");
    describe_forms(metric_inner, datatype_f64, "inner_f64");
    describe_forms(metric_cosine, datatype_f64, "cosine_f64");
    describe_forms(metric_sqeuclidean, datatype_f32, "sqeuclidean_f32");
    describe_forms(metric_inner, datatype_f32, "inner_f32");
    describe_forms(metric_cosine, datatype_f32, "cosine_f32");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    shape s;
    if (!read_shape(data, size, &s)) return 0;

    vector_pair<double> const d = make_pair_of<double>(s);
    check_pair(d, metric_sqeuclidean, datatype_f64, "sqeuclidean_f64", reference::sqeuclidean_f64);
    check_pair(d, metric_inner, datatype_f64, "inner_f64", reference::inner_f64);
    check_pair(d, metric_cosine, datatype_f64, "cosine_f64", reference::cosine_f64);
    release(d);

    vector_pair<float> const f = make_pair_of<float>(s);
    check_pair(f, metric_sqeuclidean, datatype_f32, "sqeuclidean_f32", reference::sqeuclidean_f32);
    check_pair(f, metric_inner, datatype_f32, "inner_f32", reference::inner_f32);
    check_pair(f, metric_cosine, datatype_f32, "cosine_f32", reference::cosine_f32);
    release(f);
    return 0;
}
