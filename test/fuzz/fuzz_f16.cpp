// Differential fuzzing of the binary16 kernels. Each must give, bit for bit,
// its binary32 twin's reference result on the decoded elements; the decoding
// here is binary16's definition (fuzz_input.h), not the library's bit-level
// decoder, so a faster form that decodes with the processor's conversion
// instruction (exponent-31 words become infinities and NaNs) or that buffers
// and reorders is caught along with a wrong decoder.
#include "test/fuzz/forms.h"
#include "test/kernels/reference.h"

#include <vector>

using namespace kelvara;
using namespace kelvara::fuzz;

// Which forms each kernel is held against the reference in, for the log.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    describe_forms(metric_sqeuclidean, datatype_f16, "sqeuclidean_f16");
    describe_forms(metric_inner, datatype_f16, "inner_f16");
    describe_forms(metric_cosine, datatype_f16, "cosine_f16");
    describe_forms(metric_kullbackleibler, datatype_f16, "kullbackleibler_f16");
    describe_forms(metric_jensenshannon, datatype_f16, "jensenshannon_f16");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    shape s;
    if (!read_shape(data, size, &s)) return 0;
    vector_pair<std::uint16_t> const v = make_pair_of<std::uint16_t>(s);
    std::size_t const n = v.n;
    std::vector<float> x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = binary16_value(v.x()[i]);
        y[i] = binary16_value(v.y()[i]);
    }
    check(metric_sqeuclidean, datatype_f16, "sqeuclidean_f16", v.x(), v.y(), n,
          reference::sqeuclidean_f32(x.data(), y.data(), n));
    check(metric_inner, datatype_f16, "inner_f16", v.x(), v.y(), n, reference::inner_f32(x.data(), y.data(), n));
    check(metric_cosine, datatype_f16, "cosine_f16", v.x(), v.y(), n, reference::cosine_f32(x.data(), y.data(), n));
    check(metric_kullbackleibler, datatype_f16, "kullbackleibler_f16", v.x(), v.y(), n,
          reference::kullbackleibler_f32(x.data(), y.data(), n));
    check(metric_jensenshannon, datatype_f16, "jensenshannon_f16", v.x(), v.y(), n,
          reference::jensenshannon_f32(x.data(), y.data(), n));
    release(v);
    return 0;
}
