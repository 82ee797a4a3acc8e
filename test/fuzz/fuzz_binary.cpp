// Differential fuzzing of the bit-packed kernels: every form of hamming_b8
// and jaccard_b8 against the reference's bit counts, over every length (n
// counts bytes, so tails of 1 to 63 bytes matter for wide forms) and every
// alignment of each vector.
#include "test/fuzz/forms.h"
#include "test/kernels/reference.h"

using namespace kelvara;
using namespace kelvara::fuzz;

// Which forms each kernel is held against the reference in, for the log.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    describe_forms(metric_hamming, datatype_b8, "hamming_b8");
    describe_forms(metric_jaccard, datatype_b8, "jaccard_b8");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    shape s;
    if (!read_shape(data, size, &s)) return 0;
    vector_pair<std::uint8_t> const v = make_pair_of<std::uint8_t>(s);
    std::uint8_t const* a = v.x();
    std::uint8_t const* b = v.y();
    std::size_t const n = v.n;
    check(metric_hamming, datatype_b8, "hamming_b8", a, b, n, reference::hamming_b8(a, b, n));
    check(metric_jaccard, datatype_b8, "jaccard_b8", a, b, n, reference::jaccard_b8(a, b, n));
    check(metric_jaccard, datatype_b8, "jaccard_b8", a, a, n, reference::jaccard_b8(a, a, n));
    release(v);
    return 0;
}
