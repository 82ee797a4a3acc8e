// What every fuzz target shares: how arbitrary bytes become two vectors and a
// length, where the vectors are placed so that a read outside them is caught,
// and how results are compared.
//
// An input is a header of 6 bytes and a body:
//
//   byte 0     shape: bits 0-1 the encoding of floating-point elements (0 and
//              3: the raw bytes in host order; 1: each element a binary16 word,
//              decoded exactly; 2: the same with the sign cleared, for the
//              divergences' distributions); bit 2 set: cyclic (below);
//              bits 3 and 4 both set as well: long
//   byte 1     offset of a, in elements, from a 64-byte boundary
//   byte 2     offset of b, likewise
//   bytes 3-5  for cyclic inputs the element count, little-endian, reduced
//              modulo short_count + 1, or for long ones modulo max_count + 1
//
// The first half of the body is a's pattern, the second half b's. Without
// the cyclic bit each vector is its pattern, so n is what the half holds.
// With it, n comes from the header and each pattern repeats to fill n
// elements (zeros where a pattern is empty), so a small input can describe
// the long vectors at which integer sums wrap.
//
// Each vector gets an allocation of its own that ends exactly where the
// vector does; the bytes before it, there for the offset, are poisoned. So
// under AddressSanitizer a read one element before or after either vector
// stops the run.
#ifndef KELVARA_TEST_FUZZ_INPUT_H
#define KELVARA_TEST_FUZZ_INPUT_H

#include "kernels/kelvara.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVARA_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KELVARA_FUZZ_ASAN 1
#endif
#if defined(KELVARA_FUZZ_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace kelvara::fuzz {

// Long inputs reach the lengths at which the 32-bit sums of the signed 8-bit
// kernels wrap (from 33,026 and 131,072 elements). They cost milliseconds a
// run under the sanitizers, so they take two more header bits than the
// shorter cyclic inputs, which already pass every block and tail length of a
// wide form.
constexpr std::size_t max_count = 1u << 18;
constexpr std::size_t short_count = 4095;

enum encoding : int { encoding_raw, encoding_binary16, encoding_binary16_unsigned };

struct shape {
    encoding values;
    bool cyclic;
    unsigned offset_a, offset_b; // in elements
    std::size_t count;           // for cyclic inputs
    std::uint8_t const* pattern_a;
    std::size_t pattern_a_size; // bytes
    std::uint8_t const* pattern_b;
    std::size_t pattern_b_size;
};

constexpr std::size_t header_size = 6;

inline bool read_shape(std::uint8_t const* data, std::size_t size, shape* out) {
    if (size < header_size) return false;
    std::uint8_t const mode = data[0];
    int const code = mode & 3;
    out->values = code == 1 ? encoding_binary16 : code == 2 ? encoding_binary16_unsigned : encoding_raw;
    out->cyclic = (mode & 4) != 0;
    out->offset_a = data[1];
    out->offset_b = data[2];
    std::size_t const requested = std::size_t{data[3]} | std::size_t{data[4]} << 8 | std::size_t{data[5]} << 16;
    bool const long_input = (mode & 0x18) == 0x18;
    out->count = requested % ((long_input ? max_count : short_count) + 1);
    std::size_t const body = size - header_size;
    out->pattern_a = data + header_size;
    out->pattern_a_size = body / 2;
    out->pattern_b = data + header_size + body / 2;
    out->pattern_b_size = body / 2;
    return true;
}

// One vector in an allocation of its own: [poisoned offset][n elements], the
// allocation 64-byte aligned and ending with the last element.
struct placed {
    void* block;
    void* data;
    std::size_t bytes;
};

inline placed place(std::size_t element_size, unsigned offset, std::size_t n) {
    std::size_t const lead = (offset % (64 / element_size)) * element_size;
    std::size_t const bytes = n * element_size;
    void* block = nullptr;
    if (posix_memalign(&block, 64, lead + bytes + (lead + bytes == 0)) != 0) std::abort();
    auto* data = static_cast<unsigned char*>(block) + lead;
#if defined(KELVARA_FUZZ_ASAN)
    ASAN_POISON_MEMORY_REGION(block, lead);
    if (lead + bytes == 0) ASAN_POISON_MEMORY_REGION(block, 1);
#endif
    return {block, data, lead + bytes + (lead + bytes == 0)};
}

inline void release(placed p) {
#if defined(KELVARA_FUZZ_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(p.block, p.bytes);
#endif
    std::free(p.block);
}

// binary16 by its definition, independent of the library's bit-level decoder:
// ±f·2^-24 for exponent field 0, ±(1024 + f)·2^(e-25) otherwise, exponent
// field 31 included (the library decodes it as a finite number too).
inline float binary16_value(std::uint16_t word) {
    int const e = (word >> 10) & 31;
    int const f = word & 1023;
    float const magnitude = e == 0 ? std::ldexp(static_cast<float>(f), -24) : std::ldexp(static_cast<float>(1024 + f), e - 25);
    return (word & 0x8000) ? -magnitude : magnitude;
}

// The element count each vector gets: the pattern's whole elements, or the
// header's count for cyclic inputs.
inline std::size_t count_of(shape const& s, std::size_t stored_size) {
    if (s.cyclic) return s.count;
    std::size_t const pattern = s.pattern_a_size < s.pattern_b_size ? s.pattern_a_size : s.pattern_b_size;
    return pattern / stored_size;
}

// Element i of a pattern of whole elements, repeated; zero bytes for an
// empty pattern.
inline void element_bytes(std::uint8_t const* pattern, std::size_t pattern_size, std::size_t stored_size,
                          std::size_t i, void* out) {
    std::size_t const elements = pattern_size / stored_size;
    if (elements == 0) {
        std::memset(out, 0, stored_size);
        return;
    }
    std::memcpy(out, pattern + (i % elements) * stored_size, stored_size);
}

// Fills n elements of type T from a pattern under the shape's encoding:
// raw bytes, or binary16 words converted exactly (floating-point T only).
template <class T> void fill(shape const& s, std::uint8_t const* pattern, std::size_t pattern_size, T* out, std::size_t n) {
    bool const words = s.values != encoding_raw && std::is_floating_point_v<T>;
    std::size_t const stored = words ? 2 : sizeof(T);
    for (std::size_t i = 0; i < n; ++i) {
        if (words) {
            std::uint16_t w;
            element_bytes(pattern, pattern_size, stored, i, &w);
            if (s.values == encoding_binary16_unsigned) w &= 0x7FFF;
            out[i] = static_cast<T>(binary16_value(w));
        } else {
            element_bytes(pattern, pattern_size, stored, i, &out[i]);
        }
    }
}

// Two vectors of T described by the input, placed apart, and the count.
template <class T> struct vector_pair {
    placed a, b;
    std::size_t n;
    T const* x() const { return static_cast<T const*>(a.data); }
    T const* y() const { return static_cast<T const*>(b.data); }
};

template <class T> vector_pair<T> make_pair_of(shape const& s) {
    bool const words = s.values != encoding_raw && std::is_floating_point_v<T>;
    std::size_t const n = count_of(s, words ? 2 : sizeof(T));
    vector_pair<T> v{place(sizeof(T), s.offset_a, n), place(sizeof(T), s.offset_b, n), n};
    fill(s, s.pattern_a, s.pattern_a_size, static_cast<T*>(v.a.data), n);
    fill(s, s.pattern_b, s.pattern_b_size, static_cast<T*>(v.b.data), n);
    return v;
}

template <class T> void release(vector_pair<T> const& v) {
    release(v.a);
    release(v.b);
}

// Equal bit patterns. A kernel's NaN (got) is always the one pattern
// 0x7FC00000, whatever NaN the reference (expected) made.
inline bool same_result(float got, float expected) {
    if (std::isnan(expected)) return std::bit_cast<std::uint32_t>(got) == 0x7FC00000u;
    return std::bit_cast<std::uint32_t>(got) == std::bit_cast<std::uint32_t>(expected);
}

// Stops the run with what differed; libFuzzer then saves the input.
inline void require_same(char const* kernel, char const* form, float got, float expected, std::size_t n) {
    if (same_result(got, expected)) return;
    std::fprintf(stderr, "%s, form %s, n = %zu: got %.9g (0x%08x), the reference gives %.9g (0x%08x)\n", kernel, form, n,
                 double{got}, std::bit_cast<std::uint32_t>(got), double{expected}, std::bit_cast<std::uint32_t>(expected));
    std::abort();
}

} // namespace kelvara::fuzz

#endif
