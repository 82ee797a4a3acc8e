// Differential fuzzing of the binary64 and binary32 divergences. Their terms
// are independent, so a faster form may compute the logarithms of a block of
// elements together, but the running sum stays sequential and every ratio is
// narrowed to binary32 before its logarithm; each form must give the
// reference's bits, which use the library's own log_f32. Encoding 2 (binary16
// words without sign) gives distributions; raw bytes give the negative,
// infinite and NaN elements whose terms are NaN or infinite.
#include "test/fuzz/forms.h"
#include "test/kernels/reference.h"

using namespace kelvara;
using namespace kelvara::fuzz;

// Which forms each kernel is held against the reference in, for the log.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    describe_forms(metric_kullbackleibler, datatype_f64, "kullbackleibler_f64");
    describe_forms(metric_jensenshannon, datatype_f64, "jensenshannon_f64");
    describe_forms(metric_kullbackleibler, datatype_f32, "kullbackleibler_f32");
    describe_forms(metric_jensenshannon, datatype_f32, "jensenshannon_f32");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    shape s;
    if (!read_shape(data, size, &s)) return 0;

    vector_pair<double> const d = make_pair_of<double>(s);
    check(metric_kullbackleibler, datatype_f64, "kullbackleibler_f64", d.x(), d.y(), d.n,
          reference::kullbackleibler_f64(d.x(), d.y(), d.n));
    check(metric_jensenshannon, datatype_f64, "jensenshannon_f64", d.x(), d.y(), d.n,
          reference::jensenshannon_f64(d.x(), d.y(), d.n));
    release(d);

    vector_pair<float> const f = make_pair_of<float>(s);
    check(metric_kullbackleibler, datatype_f32, "kullbackleibler_f32", f.x(), f.y(), f.n,
          reference::kullbackleibler_f32(f.x(), f.y(), f.n));
    check(metric_jensenshannon, datatype_f32, "jensenshannon_f32", f.x(), f.y(), f.n,
          reference::jensenshannon_f32(f.x(), f.y(), f.n));
    release(f);
    return 0;
}
