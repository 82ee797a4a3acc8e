// The forms of the signed 8-bit kernels with aarch64's dot-product
// instructions (UDOT, SDOT), which run only where the processor has them:
// the public kernels in kernels/int8.cpp reach them through
// KELVARA_DISPATCH_DOTPROD, after the run-time check (running_isa_level() >=
// isa_dotprod). Everything else of those kernels is in int8.cpp.
//
// They are in a file of their own, as the batch kernels' dot-product lanes
// are compiled in kernels/batch_neon.cpp alone: once GCC has compiled a
// function with a target of its own, it gives that target to the other
// functions of the file too (it marks them `.arch armv8.2-a+dotprod`), and
// so would let the compiler put dot-product instructions into the very forms
// that run on processors without them. Here nothing else shares the file;
// test:flags disassembles the kernel objects to show that no UDOT or SDOT is
// anywhere but in this file's object and the batch dot-product instance.
#include "kernels/dispatch.h"

#if KELVARA_ARM_DOTPROD_FORMS
#define KELVARA_NEON_WITH_DOTPROD 1
#include "kernels/int8_steps.h"
#include "kernels/neon.h"

#if defined(__FAST_MATH__)
#error "the kernels are defined to the bit: build them without fast-math"
#endif
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

KELVARA_EXACT_BEGIN

namespace kelvara {

// --- aarch64 with the dot-product instructions: UDOT and SDOT ---------------
namespace dotprod {

KELVARA_TARGET_DOTPROD distance_f32 sqeuclidean_i8(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const a = static_cast<elements>(a_), b = static_cast<elements>(b_);
    std::size_t i = 0;
    std::uint32_t const s = neon::sqeuclidean_blocks_dot(a, b, n, &i);
    return as_binary32(s + sqeuclidean_tail(a, b, i, n));
}

KELVARA_TARGET_DOTPROD distance_f32 cosine_i8(void const* a_, void const* b_, std::size_t n, std::size_t) {
    if (n == 0) return 1.0f;
    auto const a = static_cast<elements>(a_), b = static_cast<elements>(b_);
    std::uint32_t ab, aa, bb;
    std::size_t i = 0;
    neon::cosine_blocks_dot(a, b, n, &i, &ab, &aa, &bb);
    cosine_tail(a, b, i, n, &ab, &aa, &bb);
    return cosine_of(ab, aa, bb);
}

} // namespace dotprod

} // namespace kelvara

KELVARA_EXACT_END

#endif
