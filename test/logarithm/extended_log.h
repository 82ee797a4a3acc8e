// The correctly rounded binary32 ln x decided by the C library's long double
// logl, for the tests of log_f32 on a machine without MPFR.
//
// On x86-64 long double is the x87 extended format (64-bit significand) and
// glibc's logl is within about one of its ulps of ln x (the exhaustive
// checker measures it against MPFR wherever MPFR is installed, on every input
// it decides). A binary32 result has 40 bits fewer, so one binary32 ulp is
// 2^40 ulps of logl, and the input whose logarithm lies nearest a binary32
// rounding midpoint (2^-34.04 binary32 ulps from it) is still 2^5.96, about
// 62, ulps of logl away. logl(x) rounded to binary32 is therefore ln x
// correctly rounded wherever logl(x) lies more than extended_log_slack of its
// ulps from a midpoint; nearer than that the answer is "undecided", never a
// guess, and the checker fails rather than pass on it.
#ifndef KELVARA_TEST_EXTENDED_LOG_H
#define KELVARA_TEST_EXTENDED_LOG_H

#include <cmath>
#include <limits>

namespace kelvara::test {

// A long double of at least the x87 format's 64 bits is needed; where it is
// binary64 (MSVC), only MPFR can decide.
constexpr bool extended_log_usable = std::numeric_limits<long double>::digits >= 64;

// Whether long double arithmetic really carries its digits when the program
// runs: valgrind, for one, computes the x87 operations in binary64.
inline bool extended_log_works() {
    volatile long double one = 1;
    volatile long double epsilon = std::numeric_limits<long double>::epsilon();
    return extended_log_usable && one + epsilon != one;
}

// The error of logl, in its own ulps, that a decision leaves room for: eight
// times what glibc's logl is measured to make, and eight times less than the
// distance of the nearest midpoint.
constexpr double extended_log_slack = 8;

struct extended_log {
    float rounded;           // logl(x) rounded to binary32
    double from_midpoint;    // |logl(x) - the nearest binary32 midpoint|, in ulps of logl(x)
    double midpoint_in_f32;  // the same distance in binary32 ulps of rounded
    bool decided;            // from_midpoint > extended_log_slack: rounded is ln x correctly rounded
};

// For a positive finite binary32 x.
inline extended_log log_extended(float x) {
    long double const l = std::log(static_cast<long double>(x));
    float const rounded = static_cast<float>(l);
    // The midpoint on l's side of rounded; exact in long double (25 bits), and
    // so is l - midpoint, the two being this close.
    float const neighbour =
        std::nextafter(rounded, l > rounded ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity());
    long double const midpoint = (static_cast<long double>(rounded) + neighbour) / 2;
    long double const distance = std::fabs(l - midpoint);
    long double const magnitude = std::fabs(l);
    long double const ulp = std::nextafter(magnitude, std::numeric_limits<long double>::infinity()) - magnitude;
    long double const gap = std::fabs(static_cast<long double>(neighbour) - rounded);
    double const from_midpoint = static_cast<double>(distance / ulp);
    return {rounded, from_midpoint, static_cast<double>(distance / gap), from_midpoint > extended_log_slack};
}

} // namespace kelvara::test

#endif
