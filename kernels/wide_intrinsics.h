// The intrinsics of the wider forms (AVX2, AVX-512). Private to the kernel
// library; included only where KELVARA_WIDE_FORMS is set.
#ifndef KELVARA_KERNELS_WIDE_INTRINSICS_H
#define KELVARA_KERNELS_WIDE_INTRINSICS_H

// GCC 12's AVX-512 headers fill the unused lanes of some results from
// self-initialised variables and then warn about them where they are inlined
// (GCC bug 105593). The warnings are about the headers' own lines, so they
// are silenced for those lines alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif
