// Hamming and Jaccard distances of bit-packed vectors, n counting bytes of 8
// dimensions each. The bit counts are 32-bit integers that wrap modulo 2^32
// and are converted to binary32 once, rounding to nearest. Jaccard divides
// and subtracts in two separately rounded binary32 steps and is +0 when no
// bit is set in either vector; both distances are +0 for empty vectors.
#include "kernels/kelvara.h"

#if defined(__FAST_MATH__)
#error "the kernels are defined to the bit: build them without fast-math"
#endif

namespace kelvara {

constexpr std::array<std::uint8_t, 256> popcount_table = [] {
    std::array<std::uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i)
        for (unsigned v = i; v != 0; v >>= 1) table[i] = static_cast<std::uint8_t>(table[i] + (v & 1u));
    return table;
}();

distance_f32 hamming_b8(void const* a_, void const* b_, std::size_t n, std::size_t) {
    auto const* a = static_cast<std::uint8_t const*>(a_);
    auto const* b = static_cast<std::uint8_t const*>(b_);
    std::uint32_t differ = 0;
    for (std::size_t i = 0; i < n; ++i) differ += popcount_table[a[i] ^ b[i]];
    return static_cast<float>(static_cast<std::int32_t>(differ));
}

distance_f32 jaccard_b8(void const* a_, void const* b_, std::size_t n, std::size_t) {
    if (n == 0) return 0.0f;
    auto const* a = static_cast<std::uint8_t const*>(a_);
    auto const* b = static_cast<std::uint8_t const*>(b_);
    std::uint32_t both = 0, either = 0;
    for (std::size_t i = 0; i < n; ++i) {
        both += popcount_table[a[i] & b[i]];
        either += popcount_table[a[i] | b[i]];
    }
    if (either == 0) return 0.0f;
    // Two roundings, not one: 1 - I/U taken in binary64 and narrowed once
    // differs in the last bit for counts such as 1/3.
    float const quotient =
        static_cast<float>(static_cast<std::int32_t>(both)) / static_cast<float>(static_cast<std::int32_t>(either));
    return 1.0f - quotient;
}

} // namespace kelvara
