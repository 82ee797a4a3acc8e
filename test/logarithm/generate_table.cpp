// Prints the constant table of kernels/logarithm.cpp: for each of the 256
// reduction intervals the binary64 inverse of its table point and minus the
// logarithm of that inverse as two binary64 words, then the binary64 splits
// of ln 2. Every logarithm is taken with MPFR at 256 bits and rounded to
// nearest, so the words printed are the nearest binary64 values (the second
// word of a pair the nearest to what the first leaves).
//
//   build: the CMake target kelvara_logarithm_table (tests on), or
//          g++ -std=c++20 -O2 test/logarithm/generate_table.cpp -lmpfr -lgmp
//   run:   ./kelvara_logarithm_table > table.txt, paste over the table.
//
// The test logarithm.table runs it and requires every line it prints, other
// than its comments, to appear in kernels/logarithm.cpp.
//
// The reduction it serves: a positive normal binary32 x with bit pattern u is
// 2^k * m with m in [offset, 2 * offset), offset = 0x3f332aab (about 0.7);
// bits 22 to 15 of u - offset pick interval i, which holds 2^15 consecutive
// binary32 values of m. The offset puts 1 where the interval that holds it
// reaches as far below 1 as above. Its inverse invc is 1/c rounded to binary32, c the
// interval's midpoint, except for the interval that holds 1, whose invc is
// exactly 1 (so that log(x) near 1 keeps its full relative accuracy). Then
// m * invc is exact in binary64 (24 + 24 bits) and z = m * invc - 1 is exact.
#include <mpfr.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

constexpr std::uint32_t offset = 0x3f332aabu;
constexpr int table_bits = 8;
constexpr int table_size = 1 << table_bits;
constexpr std::uint32_t interval_width = 1u << (23 - table_bits);

double value_of(std::uint32_t bits) { return double{std::bit_cast<float>(bits)}; }

// The nearest binary64 to v, and the nearest binary64 to what it leaves.
void split(mpfr_t v, double* hi, double* lo) {
    mpfr_t rest;
    mpfr_init2(rest, 256);
    *hi = mpfr_get_d(v, MPFR_RNDN);
    mpfr_sub_d(rest, v, *hi, MPFR_RNDN);
    *lo = mpfr_get_d(rest, MPFR_RNDN);
    mpfr_clear(rest);
}

} // namespace

int main() {
    mpfr_t t;
    mpfr_init2(t, 256);

    std::uint32_t const one = 0x3f800000u;
    int const interval_of_one = static_cast<int>(((one - offset) >> (23 - table_bits)) & (table_size - 1));

    double widest = 0;
    std::printf("// {invc, -log(invc) rounded}, i = 0 to %d\n", table_size - 1);
    double low_words[table_size];
    for (int i = 0; i < table_size; ++i) {
        std::uint32_t const first = offset + static_cast<std::uint32_t>(i) * interval_width;
        double const a = value_of(first);
        double const b = value_of(first + interval_width); // first value past the interval
        double const invc = i == interval_of_one ? 1.0 : double{static_cast<float>(2.0 / (a + b))};
        widest = std::max({widest, std::fabs(a * invc - 1), std::fabs(b * invc - 1)});
        mpfr_set_d(t, invc, MPFR_RNDN);
        mpfr_log(t, t, MPFR_RNDN);
        mpfr_neg(t, t, MPFR_RNDN);
        double hi, lo;
        split(t, &hi, &lo);
        low_words[i] = lo;
        std::printf("    {%a, %a},\n", invc, hi);
    }
    std::printf("// the second words of -log(invc)\n");
    for (int i = 0; i < table_size; ++i)
        std::printf("%s %a,%s", i % 4 == 0 ? "   " : "", low_words[i], i % 4 == 3 ? "\n" : "");

    // ln 2: nearest binary64; and a 45-bit head (k * head is exact for |k| < 2^8) with its tail.
    mpfr_const_log2(t, MPFR_RNDN);
    double ln2, unused;
    split(t, &ln2, &unused);
    mpfr_t head;
    mpfr_init2(head, 45);
    mpfr_set(head, t, MPFR_RNDN);
    double const ln2_head = mpfr_get_d(head, MPFR_RNDN);
    mpfr_sub_d(t, t, ln2_head, MPFR_RNDN);
    double const ln2_tail = mpfr_get_d(t, MPFR_RNDN);
    std::printf("constexpr double ln2 = %a;\n", ln2);
    std::printf("constexpr double ln2_head = %a;\n", ln2_head);
    std::printf("constexpr double ln2_tail = %a;\n", ln2_tail);
    std::printf("// interval of 1: %d, largest |z| at an interval's end: %a (2^%.2f)\n", interval_of_one, widest,
                std::log2(widest));
    mpfr_clear(head);
    mpfr_clear(t);
    mpfr_free_cache();
    return 0;
}
