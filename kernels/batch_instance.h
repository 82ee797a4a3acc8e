// The headers every instance of kernels/batch_generic.h needs, included
// before the instance's namespace opens. Private to the kernel library.
#ifndef KELVARA_KERNELS_BATCH_INSTANCE_H
#define KELVARA_KERNELS_BATCH_INSTANCE_H

#include "kernels/batch.h"
#include "kernels/batch_forms.h"
#include "kernels/binary32_steps.h"
#include "kernels/dispatch.h"
#include "kernels/kelvara.h"
#include "kernels/lanes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#if defined(__FAST_MATH__)
#error "the kernels are defined to the bit: build them without fast-math"
#endif
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

#endif
