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

// The attribute of an instance's entry points compiled for the build's own
// target: GCC contracts products and sums (the NEON intrinsics' too) unless
// the function itself says not to, and the build's -ffp-contract=off may be
// absent.
#if defined(__clang__)
#define KELVARA_BATCH_BASE
#elif defined(__GNUC__)
#define KELVARA_BATCH_BASE __attribute__((optimize("fp-contract=off")))
#else
#define KELVARA_BATCH_BASE
#endif

#endif
