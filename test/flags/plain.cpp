// test/kernels/reference.h compiled with the flags under test: the loops as
// anyone would write them, with nothing that keeps a product from being
// fused with its sum. Its namespace is renamed, so these copies stay apart
// from the exact ones that check.cpp compiles.
#define reference plain_loops
#include "test/kernels/reference.h"
#undef reference
#include "test/flags/plain.h"

namespace kelvara::plain {

#define KELVARA_PLAIN(name, element)                                                                                 \
    float name(element const* a, element const* b, std::size_t n) { return plain_loops::name(a, b, n); }
KELVARA_PLAIN(sqeuclidean_f64, double)
KELVARA_PLAIN(inner_f64, double)
KELVARA_PLAIN(cosine_f64, double)
KELVARA_PLAIN(kullbackleibler_f64, double)
KELVARA_PLAIN(jensenshannon_f64, double)
KELVARA_PLAIN(sqeuclidean_f32, float)
KELVARA_PLAIN(inner_f32, float)
KELVARA_PLAIN(cosine_f32, float)
KELVARA_PLAIN(kullbackleibler_f32, float)
KELVARA_PLAIN(jensenshannon_f32, float)
KELVARA_PLAIN(sqeuclidean_i8, std::int8_t)
KELVARA_PLAIN(cosine_i8, std::int8_t)
KELVARA_PLAIN(hamming_b8, std::uint8_t)
KELVARA_PLAIN(jaccard_b8, std::uint8_t)
#undef KELVARA_PLAIN

} // namespace kelvara::plain
