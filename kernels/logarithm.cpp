// log_f32: the binary32 natural logarithm that the divergences take of their
// ratios. For now the C library's; it is to become a correctly rounded one of
// our own so that the divergences are the same bits everywhere.
#include "kernels/kelvara.h"

#include <cmath>

namespace kelvara {

float log_f32(float x) { return std::log(x); }

} // namespace kelvara
