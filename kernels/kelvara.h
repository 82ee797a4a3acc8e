// kelvara kernel library: distances and divergences between two vectors,
// defined to the last bit.
//
// Every kernel has the metric_kernel signature: a and b point at the first
// elements of two read-only vectors of the kernel's element type, n is the
// element count of each (for datatype_b8 the byte count, 8 dimensions per
// byte), and n_b, the count of b, is passed equal to n and never read. A
// kernel reads a[0..n) and b[0..n) and nothing else, writes nothing, keeps no
// state and allocates nothing; any number of threads may call kernels at once.
//
// The result is one binary32 value. Floating-point sums are strictly
// sequential in index order, every product is rounded before it is added (no
// fused multiply-add), integer sums are 32-bit and wrap modulo 2^32. So the
// same inputs give the same bits with every compiler and instruction set,
// and under whatever flags the sources are compiled with (fast-math is
// refused). Every NaN result is the one pattern 0x7FC00000 (positive, quiet,
// no payload), whichever NaN the processor's arithmetic made on the way.
#ifndef KELVARA_KERNELS_KELVARA_H
#define KELVARA_KERNELS_KELVARA_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kelvara {

// ASCII letter codes, so a kind reads the same in a debugger as in a table.
enum metric_kind : int {
    metric_inner = 'i',
    metric_sqeuclidean = 'e',
    metric_cosine = 'c',
    metric_hamming = 'b',
    metric_jaccard = 'j',
    metric_kullbackleibler = 'k',
    metric_jensenshannon = 's',
};

// Element datatypes. Every value outside 1 to 5 names no datatype.
enum datatype : int {
    datatype_f64 = 1, // IEEE binary64
    datatype_f32 = 2, // IEEE binary32
    datatype_f16 = 3, // IEEE binary16, one 16-bit word each (host byte order)
    datatype_i8 = 4,  // signed 8-bit two's complement
    datatype_b8 = 5,  // bit-packed binary vector: 8 dimensions per byte, n counts bytes
};

using distance_f32 = float;
using capability_set = std::uint32_t;

// Processor capabilities. cap_portable stands for the portable scalar kernels
// and is always present; the other four are what detection reports.
constexpr capability_set cap_portable = 1u << 0;
constexpr capability_set cap_avx2 = 1u << 20;        // AVX2
constexpr capability_set cap_avx512 = 1u << 21;      // AVX-512F
constexpr capability_set cap_avx2_f16c = 1u << 22;   // AVX2 and F16C
constexpr capability_set cap_avx512_fp16 = 1u << 23; // AVX-512F and AVX512-FP16

using metric_kernel = distance_f32 (*)(void const* a, void const* b, std::size_t n, std::size_t n_b);

// The process-wide capability word: cap_portable until the first module
// initialisation stores what detection found. Every value it can hold contains
// cap_portable, so readers get the same kernels whichever value they see;
// relaxed loads and stores are enough.
extern std::atomic<capability_set> process_capabilities;

// The binary64 value nearest to 1e-7, added in binary64 to every value that
// enters a ratio of the divergences (bit pattern 0x3e7ad7f29abcaf48).
constexpr double divergence_epsilon = 0x1.ad7f29abcaf48p-24;

// Looks up the kernel for (kind, type) among those whose required capability
// lies in usable. Clears both outputs first; on success stores the kernel and
// the capability it uses (cap_portable), otherwise leaves null and 0. A
// datatype outside 1 to 5, a usable set without cap_portable and a pair with
// no kernel all find nothing. Constant time, no state.
void find_kernel(metric_kind kind, datatype type, capability_set usable, metric_kernel* kernel,
                 capability_set* used);

// The capabilities of the running processor, from CPUID leaves 1 and 7:
// always cap_portable, plus the vector capabilities it reports. No side effects.
capability_set detect_capabilities();

// Decodes one binary16 word to binary32, exactly for every finite value. A
// word whose exponent field is 31 decodes like a normal number, to a finite
// value of magnitude 65,536 to 131,008: no decoded value is infinite or NaN.
float f16_to_f32(std::uint16_t word);

// The binary32 natural logarithm that every divergence takes of its ratios.
float log_f32(float x);

// Entry i is the number of set bits of the byte value i.
extern std::array<std::uint8_t, 256> const popcount_table;

// binary64 and binary32 vectors: sums in the element's own format.
distance_f32 sqeuclidean_f64(void const* a, void const* b, std::size_t n, std::size_t n_b); // Σ(a-b)², narrowed
distance_f32 inner_f64(void const* a, void const* b, std::size_t n, std::size_t n_b);       // 1 - Σab, narrowed
distance_f32 cosine_f64(void const* a, void const* b, std::size_t n, std::size_t n_b);      // binary32 norms, binary64 products
distance_f32 sqeuclidean_f32(void const* a, void const* b, std::size_t n, std::size_t n_b); // Σ(a-b)²
distance_f32 inner_f32(void const* a, void const* b, std::size_t n, std::size_t n_b);       // 1 - Σab
distance_f32 cosine_f32(void const* a, void const* b, std::size_t n, std::size_t n_b);      // 1 - (ab/√aa)/√bb; 1 if ab = 0

// Signed 8-bit vectors: exact 32-bit integer sums, wrapping modulo 2^32.
distance_f32 sqeuclidean_i8(void const* a, void const* b, std::size_t n, std::size_t n_b); // Σ(a-b)² converted
distance_f32 inner_i8(void const* a, void const* b, std::size_t n, std::size_t n_b);       // same as cosine_i8
distance_f32 cosine_i8(void const* a, void const* b, std::size_t n, std::size_t n_b);      // binary32 finish

// Bit-packed vectors, n in bytes: 32-bit wrapping bit counts.
distance_f32 hamming_b8(void const* a, void const* b, std::size_t n, std::size_t n_b); // popcount(a ^ b)
distance_f32 jaccard_b8(void const* a, void const* b, std::size_t n, std::size_t n_b); // 1 - |a&b| / |a|b|; 0 if none set

// Divergences, in nats; nothing is validated or normalised.
distance_f32 kullbackleibler_f64(void const* a, void const* b, std::size_t n, std::size_t n_b);
distance_f32 jensenshannon_f64(void const* a, void const* b, std::size_t n, std::size_t n_b);
distance_f32 kullbackleibler_f32(void const* a, void const* b, std::size_t n, std::size_t n_b);
distance_f32 jensenshannon_f32(void const* a, void const* b, std::size_t n, std::size_t n_b);

// binary16 vectors: each kernel performs its binary32 twin's steps on the
// elements decoded by f16_to_f32 as they are read.
distance_f32 sqeuclidean_f16(void const* a, void const* b, std::size_t n, std::size_t n_b);
distance_f32 inner_f16(void const* a, void const* b, std::size_t n, std::size_t n_b);
distance_f32 cosine_f16(void const* a, void const* b, std::size_t n, std::size_t n_b);
distance_f32 kullbackleibler_f16(void const* a, void const* b, std::size_t n, std::size_t n_b);
distance_f32 jensenshannon_f16(void const* a, void const* b, std::size_t n, std::size_t n_b);

} // namespace kelvara

#endif
