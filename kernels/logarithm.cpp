// log_f32: the binary32 natural logarithm, correctly rounded. For every
// binary32 x it returns the binary32 value nearest to ln x (no tie arises:
// ln x is irrational for every binary32 x other than 1). ln(±0) = -inf,
// ln(1) = +0, ln(+inf) = +inf, ln(NaN) = a quiet NaN, ln(x < 0) = NaN.
// The result does not depend on the floating-point mode (flush-to-zero,
// denormals-are-zero), on fused multiply-add or on the compiler: a correctly
// rounded result is unique, and no subnormal value enters the arithmetic.
//
// Verified: test/logarithm/exhaustive.cpp compares all 2^32 bit patterns,
// each in the default mode and with flush-to-zero and denormals-are-zero
// set: the 2^31 - 2^23 - 1 positive finite inputs against the binary64 log
// rounded to binary32, with MPFR deciding wherever that lies near a
// midpoint, and the special values and every negative input. No mismatch on
// these builds: g++ 12 -O2 and -O3 (the default build), g++ -O3
// -march=x86-64-v4, clang++ 14 -O3 -march=x86-64-v3 and clang++ -O0, all
// with -ffp-contract=off; and, to show that no fused operation matters, with
// -ffp-contract=fast and FMA (g++ -march=x86-64-v3, clang++ -march=x86-64-v4),
// which fuse 21 and 16 of its operations.
// Speed (bench/logarithm_bench.cpp, one run, default build, independent
// inputs): 0.95 of the time of glibc 2.36's logf, on inputs over the whole
// range and on ratios in [0.5, 2) alike.
//
// Method (Tang's table-driven reduction, Ziv's rounding test). x = 2^k * m
// with m in [0.7, 1.4) by integer operations on the bits, subnormals
// normalised first by a shift. Bits 22 to 16 of (bits - 0x3f335555) pick a
// table point c of 128; invc, 1/c rounded to 24 bits, makes z = m * invc - 1
// exact in binary64 with |z| < 2^-8 and at most 40 significant bits, and
// ln x = k ln2 - ln(invc) + ln(1 + z). The fast path evaluates that in
// binary64 with the series of ln(1 + z) to z^5. Its error is below 2^11
// binary64 ulps of the result y (the series' remainder just above 1, where
// |z| nears 2^-8 and y is small, dominates; measured over every input: at
// most 1318 ulps). Unless y lies within 2^12 ulps of a binary32 midpoint
// (its low 29 bits near 2^28: 32,543 positive inputs, 1 in 2^16), rounding y
// gives the correctly rounded result. Otherwise the exact path repeats the
// sum in double-double arithmetic, relative error below about 2^-67, and
// rounds that: the hardest input's logarithm misses a midpoint by 2^-34
// binary32 ulps, about 2^-58 relative.
//
// No fused operation is relied on: every product that feeds a sum in the
// exact path is exact (z is split by masking its bits), so contracting it
// changes nothing, and the fast path's error bound holds fused or not.
//
// The table (invc and -ln(invc) as a double-double) and the splits of ln 2
// are printed by test/logarithm/generate_table.cpp with MPFR at 256 bits.
#include "kernels/kelvara.h"

#include <bit>
#include <cstdint>
#include <limits>

namespace kelvara {
namespace {

#if defined(__GNUC__)
#define KELVARA_COLD __attribute__((noinline, cold))
#elif defined(_MSC_VER)
#define KELVARA_COLD __declspec(noinline)
#else
#define KELVARA_COLD
#endif

struct reduction_entry {
    double invc; // 1/c rounded to binary32
    double logc; // -ln(invc), nearest binary64
};

// Interval i holds the binary32 m whose bits minus reduction_offset have bits
// 22 to 16 equal to i; interval 76 holds 1 and has invc = 1, logc = 0.
constexpr std::uint32_t reduction_offset = 0x3f335555u;

constexpr reduction_entry reduction[128] = {
    {0x1.6c6d24p+0, -0x1.699f5c5bc1efep-2},
    {0x1.6a693cp+0, -0x1.63f1b1e6dd0a3p-2},
    {0x1.686bp+0, -0x1.5e4c09c91b9a2p-2},
    {0x1.66725ap+0, -0x1.58ae52b650b01p-2},
    {0x1.647f3p+0, -0x1.53186ee3475b3p-2},
    {0x1.62916ep+0, -0x1.4d8a50950c17p-2},
    {0x1.60a8fcp+0, -0x1.4803dd8d99c23p-2},
    {0x1.5ec5c4p+0, -0x1.4285003de98b7p-2},
    {0x1.5ce7b2p+0, -0x1.3d0da7ec10216p-2},
    {0x1.5b0ebp+0, -0x1.379dbd0c125dfp-2},
    {0x1.593aaap+0, -0x1.32352cf371053p-2},
    {0x1.576b8cp+0, -0x1.2cd3e408c0897p-2},
    {0x1.55a14p+0, -0x1.2779c7c34c799p-2},
    {0x1.53dbb8p+0, -0x1.2226d4a2c623fp-2},
    {0x1.521adcp+0, -0x1.1cdae849a8f7dp-2},
    {0x1.505e9cp+0, -0x1.1795f77fa94e6p-2},
    {0x1.4ea6e4p+0, -0x1.1257ea182da58p-2},
    {0x1.4cf3a6p+0, -0x1.0d20b96226fc6p-2},
    {0x1.4b44cep+0, -0x1.07f04b869da8cp-2},
    {0x1.499a4ap+0, -0x1.02c68be9f216bp-2},
    {0x1.47f40cp+0, -0x1.fb46e3224d2ffp-3},
    {0x1.465202p+0, -0x1.f10dccabb99d6p-3},
    {0x1.44b41cp+0, -0x1.e6e1b3020c514p-3},
    {0x1.431a4cp+0, -0x1.dcc27fe3396edp-3},
    {0x1.41848p+0, -0x1.d2b0024ec82aep-3},
    {0x1.3ff2acp+0, -0x1.c8aa2de60ec3bp-3},
    {0x1.3e64bep+0, -0x1.beb0cea9d31dbp-3},
    {0x1.3cdaaap+0, -0x1.b4c3d597f9ee2p-3},
    {0x1.3b546p+0, -0x1.aae318a699afbp-3},
    {0x1.39d1d4p+0, -0x1.a10e86571b584p-3},
    {0x1.3852f6p+0, -0x1.9745f1debdf85p-3},
    {0x1.36d7bap+0, -0x1.8d894739d209ap-3},
    {0x1.356014p+0, -0x1.83d8714f018cp-3},
    {0x1.33ebf4p+0, -0x1.7a333f52a475bp-3},
    {0x1.327b5p+0, -0x1.7099a6f776788p-3},
    {0x1.310e1ap+0, -0x1.670b823a0334bp-3},
    {0x1.2fa446p+0, -0x1.5d88b736c85c8p-3},
    {0x1.2e3dcap+0, -0x1.5411387862f1ep-3},
    {0x1.2cda98p+0, -0x1.4aa4dc6dc739ap-3},
    {0x1.2b7aa4p+0, -0x1.414385d0832bfp-3},
    {0x1.2a1de4p+0, -0x1.37ed23f30aedp-3},
    {0x1.28c44cp+0, -0x1.2ea1977464ab5p-3},
    {0x1.276dd4p+0, -0x1.2560db8688a4p-3},
    {0x1.261a6cp+0, -0x1.1c2ab2fcca94dp-3},
    {0x1.24ca0ep+0, -0x1.12ff24f24c2a6p-3},
    {0x1.237caep+0, -0x1.09de0dedcdcbcp-3},
    {0x1.223242p+0, -0x1.00c7576587e39p-3},
    {0x1.20eacp+0, -0x1.ef75d3c0c3e07p-4},
    {0x1.1fa61cp+0, -0x1.dd713d6e639a9p-4},
    {0x1.1e645p+0, -0x1.cb80f1f15acfdp-4},
    {0x1.1d255p+0, -0x1.b9a4a0501e62bp-4},
    {0x1.1be914p+0, -0x1.a7dc2edcd908bp-4},
    {0x1.1aaf94p+0, -0x1.9627827d7c54p-4},
    {0x1.1978c4p+0, -0x1.84864473e0185p-4},
    {0x1.18449cp+0, -0x1.72f85605efa98p-4},
    {0x1.171314p+0, -0x1.617d9705e4b91p-4},
    {0x1.15e424p+0, -0x1.5015e5cfe4e75p-4},
    {0x1.14b7c2p+0, -0x1.3ec101ad017d9p-4},
    {0x1.138de8p+0, -0x1.2d7ee360ee535p-4},
    {0x1.12668cp+0, -0x1.1c4f46fd1a88ap-4},
    {0x1.1141a6p+0, -0x1.0b32048e7faf2p-4},
    {0x1.101f2ep+0, -0x1.f44de541a3f2ap-5},
    {0x1.0eff1ep+0, -0x1.d25c08ee2275bp-5},
    {0x1.0de16ep+0, -0x1.b08e1be849e37p-5},
    {0x1.0cc616p+0, -0x1.8ee3c2e706299p-5},
    {0x1.0bad0cp+0, -0x1.6d5c625918afap-5},
    {0x1.0a964ep+0, -0x1.4bf8506be43adp-5},
    {0x1.0981dp+0, -0x1.2ab6aea7a40fap-5},
    {0x1.086f9p+0, -0x1.0997cf410a805p-5},
    {0x1.075f82p+0, -0x1.d1359a809194cp-6},
    {0x1.0651a2p+0, -0x1.8f7f70bafca12p-6},
    {0x1.0545eap+0, -0x1.4e0cc0e520352p-6},
    {0x1.043c5p+0, -0x1.0cdc2a84ce18cp-6},
    {0x1.0334d2p+0, -0x1.97dc7cd6529f1p-7},
    {0x1.022f68p+0, -0x1.16842086cea26p-7},
    {0x1.012c0ap+0, -0x1.2b5ab53177bcdp-8},
    {0x1p+0, -0x0p+0},
    {0x1.fcb032p-1, 0x1.a9477beba5aefp-8},
    {0x1.f8c52ep-1, 0x1.d200c506a1763p-7},
    {0x1.f4e98p-1, 0x1.66b5f6ff0f787p-6},
    {0x1.f11cdp-1, 0x1.e3763a549ecd9p-6},
    {0x1.ed5ec2p-1, 0x1.2fa2c8a0f0e6ap-5},
    {0x1.e9af08p-1, 0x1.6d13696286e22p-5},
    {0x1.e60d4cp-1, 0x1.aa0f0e6a4d7b6p-5},
    {0x1.e2794p-1, 0x1.e6975fd34608bp-5},
    {0x1.def298p-1, 0x1.11570061d2a04p-4},
    {0x1.db790ap-1, 0x1.2f2a473ac14bcp-4},
    {0x1.d80c4cp-1, 0x1.4cc660f91e32ap-4},
    {0x1.d4ac18p-1, 0x1.6a2c1535ac423p-4},
    {0x1.d1582ap-1, 0x1.875c27187e5c3p-4},
    {0x1.ce104p-1, 0x1.a45754d861ed7p-4},
    {0x1.cad418p-1, 0x1.c11e6913d99a9p-4},
    {0x1.c7a374p-1, 0x1.ddb216f9095a7p-4},
    {0x1.c47e16p-1, 0x1.fa131d57499c1p-4},
    {0x1.c163c6p-1, 0x1.0b21080536437p-3},
    {0x1.be5446p-1, 0x1.191fe22a8a322p-3},
    {0x1.bb4f6p-1, 0x1.270668bfbd806p-3},
    {0x1.b854dcp-1, 0x1.34d4f5baae806p-3},
    {0x1.b56486p-1, 0x1.428bd5a6dec06p-3},
    {0x1.b27e2ap-1, 0x1.502b59eb9a36ap-3},
    {0x1.afa196p-1, 0x1.5db3cf59bd5c7p-3},
    {0x1.acce98p-1, 0x1.6b258773c8917p-3},
    {0x1.aa04fep-1, 0x1.7880d878447f3p-3},
    {0x1.a7449ep-1, 0x1.85c5f6b67b109p-3},
    {0x1.a48d48p-1, 0x1.92f5378587fbfp-3},
    {0x1.a1dedp-1, 0x1.a00ee13b19d73p-3},
    {0x1.9f390ap-1, 0x1.ad133e4f3bc1p-3},
    {0x1.9c9bcep-1, 0x1.ba02898a80021p-3},
    {0x1.9a06f2p-1, 0x1.c6dd0b668e594p-3},
    {0x1.977a4cp-1, 0x1.d3a3105918a49p-3},
    {0x1.94f5b8p-1, 0x1.e054ca83e3326p-3},
    {0x1.92791p-1, 0x1.ecf27981e2eep-3},
    {0x1.90042cp-1, 0x1.f97c6abec940ap-3},
    {0x1.8d96eap-1, 0x1.02f9684c7ffb6p-2},
    {0x1.8b3126p-1, 0x1.092af5770b79p-2},
    {0x1.88d2bcp-1, 0x1.0f52fe82285d1p-2},
    {0x1.867b8ep-1, 0x1.1571970ca7e51p-2},
    {0x1.842b78p-1, 0x1.1b86e3e4486edp-2},
    {0x1.81e25cp-1, 0x1.2192fba8da469p-2},
    {0x1.7fa018p-1, 0x1.27960108a20ebp-2},
    {0x1.7d649p-1, 0x1.2d900839f9c78p-2},
    {0x1.7b2fa6p-1, 0x1.33812c20dbc34p-2},
    {0x1.79013ap-1, 0x1.39698e79adbbap-2},
    {0x1.76d934p-1, 0x1.3f493cb2a215fp-2},
    {0x1.74b772p-1, 0x1.452060c25a95ep-2},
    {0x1.729bdep-1, 0x1.4aef052922c08p-2},
    {0x1.70865cp-1, 0x1.50b546076cec2p-2},
    {0x1.6e76d2p-1, 0x1.56733b3d92e8fp-2},
};

// -ln(invc) - logc, nearest binary64: the second word of the double-double.
constexpr double logc_tail[128] = {
    -0x1.407ea6236c3d1p-56, 0x1.93e245b5f598bp-56, -0x1.aa45e9428b55p-59, 0x1.34804e61d1412p-57,
    0x1.4674b1acc0438p-56, -0x1.4e0b11cdbf13dp-56, -0x1.6844d524c2128p-57, -0x1.57615ec148c7p-56,
    -0x1.957746e14dabp-57, -0x1.a8ff3e89d4f74p-57, 0x1.757ea2f267f06p-56, 0x1.298df3e9ed112p-57,
    0x1.784164cfd0522p-56, -0x1.4129f84e83362p-56, 0x1.1b22a81c862b6p-57, -0x1.5e69eccedab66p-57,
    -0x1.c48cc8dfe2d9fp-56, 0x1.24b2bedc2b452p-58, -0x1.21cdee27aaf8ap-59, -0x1.8ae73416db7e1p-58,
    -0x1.87356f2f893bdp-60, 0x1.efd11d84ff28ep-58, -0x1.913aec87b2904p-57, 0x1.a4a52e79f3218p-61,
    0x1.5252f87084813p-64, -0x1.ca2b446d6bd31p-57, 0x1.bd749a0240bc6p-57, -0x1.8712c73cace7fp-57,
    0x1.deee3fc6fe9d5p-58, -0x1.49d94ed7880b9p-60, -0x1.a00dd47ca823bp-58, -0x1.cc4290d977873p-57,
    -0x1.daaf8e5710aebp-57, 0x1.66a53f743d19dp-62, 0x1.cab02340bce71p-57, 0x1.d605f300b6fb3p-57,
    -0x1.8cd3c113a1f1fp-57, -0x1.d1522e77ac9a3p-59, -0x1.a56a0429709e9p-59, -0x1.f6de7ac9727a2p-61,
    0x1.fd50b19cc074fp-57, 0x1.c8c9a4085caabp-57, 0x1.edceb528f2e4cp-58, 0x1.19e35650f7362p-57,
    0x1.b473a561cb32ap-57, 0x1.68f9dca8f19bbp-57, 0x1.a4e30e6ca98dcp-57, 0x1.207d37ff81282p-58,
    0x1.1b3e519aeee9dp-58, 0x1.9498ea592b686p-61, -0x1.0283a83cd4918p-64, -0x1.145a4ece05c4dp-60,
    0x1.ce1a9f15ba638p-59, -0x1.67189906cca2dp-58, 0x1.02307d325affap-60, 0x1.fa14c67b7effp-58,
    -0x1.044e4dc2c8b1ap-58, 0x1.1b3d8339a530cp-59, -0x1.a354bc08b9146p-58, 0x1.eb936acb96565p-60,
    -0x1.6f4829f145436p-66, 0x1.851d3082de65fp-60, 0x1.eed5ac4a58418p-59, 0x1.5e25dc835502fp-59,
    0x1.7373c92b8e3c7p-60, 0x1.bf121bc9edf73p-61, -0x1.898e91d15572fp-59, -0x1.adbac4732cfcep-59,
    -0x1.93e92e5e58646p-60, 0x1.f9a7e6231c934p-63, 0x1.6bffb6aa0a75fp-61, 0x1.a3d603511fae4p-60,
    0x1.aaa342be0763dp-60, -0x1.b0187b651612fp-62, -0x1.878dfa4f3855cp-62, -0x1.0878a53c924c8p-62,
    0x0p+0, -0x1.94f7d6692b6fcp-62, 0x1.3810a796192f9p-64, -0x1.031c81b91e923p-67,
    -0x1.0b955f2ffe228p-63, -0x1.dbffd42fd1a21p-60, -0x1.7dbf6bd8f0b0cp-64, -0x1.827962383c30bp-59,
    0x1.fee0931c078e4p-59, 0x1.33f55a0f5d042p-58, -0x1.64502be829ebfp-58, -0x1.b0f26992bd9aap-58,
    -0x1.de5adcd4b099fp-59, -0x1.9b30d0c7f8139p-59, -0x1.88649383f53a5p-59, 0x1.c6fc487a0ce15p-58,
    0x1.f470a7284793p-58, 0x1.fdc1dc5ef77f2p-58, -0x1.23ebe351ddd96p-58, -0x1.e3314d8388466p-57,
    0x1.ee3ce2db66a5ap-57, 0x1.f54f03527c6b8p-59, -0x1.9403916106e0cp-59, -0x1.2185ac5bd107cp-57,
    -0x1.302cd6c3fc5c8p-57, -0x1.a4b7591b04c6bp-58, 0x1.2047562c3d5a6p-57, 0x1.9bba336d92ad6p-57,
    0x1.e97723dfb5994p-58, 0x1.bf7dd47642225p-58, 0x1.cff7ed9b7a68ep-58, 0x1.313afa520aaacp-59,
    -0x1.0b63475c2bfbbp-57, 0x1.a11e8db724377p-58, -0x1.4c0e4e3858114p-58, -0x1.684d2229d1867p-58,
    0x1.bbe552bd93bep-58, 0x1.970031909c881p-60, -0x1.ebb1be1c79bffp-56, 0x1.1508f3d0c7438p-58,
    0x1.f85455645b308p-56, -0x1.749722d1863bdp-56, 0x1.3f5b5cfd0e575p-56, 0x1.0cf6ef4d1a3ddp-61,
    0x1.1ec2fd6c1e77bp-56, -0x1.6f4b135fda1efp-61, -0x1.0123576f294adp-56, -0x1.2457c0839c384p-57,
    0x1.f850bbea14193p-56, -0x1.4a0193c0be19fp-57, -0x1.f8b0a5c8624ep-60, -0x1.1269724ab208bp-56,
};

constexpr double ln2 = 0x1.62e42fefa39efp-1;       // nearest binary64
constexpr double ln2_head = 0x1.62e42fefa3ap-1;    // 45 bits: k * ln2_head exact for |k| < 2^8
constexpr double ln2_tail = -0x1.0ca86c3898dp-49;  // ln 2 - ln2_head, nearest binary64

// Half-width, in binary64 ulps of y, of the band around a binary32 midpoint
// where the fast path cannot decide the rounding.
constexpr std::uint64_t fast_path_slack = 4096;

struct double_double {
    double hi;
    double lo;
};

// hi + lo = a + b exactly, hi = a + b rounded (Knuth).
inline double_double two_sum(double a, double b) {
    double const s = a + b;
    double const bb = s - a;
    double const err = (a - (s - bb)) + (b - bb);
    return {s, err};
}

// The same when |a| >= |b| or a = 0 (Dekker).
inline double_double fast_two_sum(double a, double b) {
    double const s = a + b;
    return {s, b - (s - a)};
}

// ln(2^k / invc_i * (1 + z)) in double-double, rounded to binary32.
KELVARA_COLD float log_exact(double k, std::uint32_t i, double z) {
    // z has at most 40 significant bits: a head of 26 and a tail of at most
    // 14 make every partial product of z * z exact.
    double const z_head = std::bit_cast<double>(std::bit_cast<std::uint64_t>(z) & ~((std::uint64_t{1} << 27) - 1));
    double const z_tail = z - z_head;
    double const sq_head = z_head * z_head;
    double const sq_mid = z_head * z_tail;
    double const sq_tail = z_tail * z_tail;
    // ln(1 + z) = z - z^2/2 + z^3 q(z), q the series 1/3 - z/4 + ... - z^6/9
    // (the remainder z^10/10 is below 2^-83).
    double const zz = z * z;
    double const q =
        0x1.5555555555555p-2 +
        z * (-0x1p-2 +
             z * (0x1.999999999999ap-3 +
                  z * (-0x1.5555555555555p-3 +
                       z * (0x1.2492492492492p-3 + z * (-0x1p-3 + z * 0x1.c71c71c71c71cp-4)))));
    double const cube_term = (zz * z) * q;
    double_double log1p = two_sum(z, -0.5 * sq_head);
    log1p.lo = ((log1p.lo - sq_mid) - 0.5 * sq_tail) + cube_term;

    double_double head = two_sum(k * ln2_head, reduction[i].logc);
    head.lo = head.lo + (logc_tail[i] + k * ln2_tail);
    double_double sum = two_sum(head.hi, log1p.hi);
    sum.lo = sum.lo + (head.lo + log1p.lo);
    sum = fast_two_sum(sum.hi, sum.lo);

    // Rounding hi alone is right unless hi is itself a midpoint; then the
    // sign of lo decides, so move hi one binary64 ulp towards hi + lo.
    std::uint64_t bits = std::bit_cast<std::uint64_t>(sum.hi);
    if ((bits & 0x1fffffffu) == 0x10000000u && sum.lo != 0) bits = (sum.lo > 0) == (sum.hi > 0) ? bits + 1 : bits - 1;
    return static_cast<float>(std::bit_cast<double>(bits));
}

} // namespace

float log_f32(float x) {
    std::uint32_t u = std::bit_cast<std::uint32_t>(x);
    int scale = 0; // x = (binary32 with bits u) * 2^-scale
    if (u - 0x00800000u >= 0x7f000000u) [[unlikely]] {
        // Zeros, subnormals, infinities, NaNs and negatives, told apart by
        // their bits alone.
        if ((u & 0x7fffffffu) == 0) return -std::numeric_limits<float>::infinity();
        if (u == 0x7f800000u) return x;
        if ((u & 0x7fffffffu) > 0x7f800000u) return std::bit_cast<float>(u | 0x00400000u);
        if (u >> 31) return std::numeric_limits<float>::quiet_NaN();
        // Subnormal: shift the leading bit up to bit 23, which gives the
        // normal binary32 x * 2^scale.
        scale = std::countl_zero(u) - 8;
        u <<= scale;
    }
    std::uint32_t const t = u - reduction_offset;
    int const k = static_cast<std::int32_t>(t) >> 23;
    std::uint32_t const i = (t >> 16) & 127;
    double const m = std::bit_cast<float>(u - (t & 0xff800000u)); // in [0.7, 1.4), normal
    double const z = m * reduction[i].invc - 1.0;                 // exact
    double const kd = static_cast<double>(k - scale);
    double const zz = z * z;
    double const series = z + zz * (-0.5 + z * (0x1.5555555555555p-2 + z * (-0.25 + z * 0x1.999999999999ap-3)));
    double const y = (kd * ln2 + reduction[i].logc) + series;
    // Ziv's test: y may round differently from ln x only if it lies within
    // fast_path_slack binary64 ulps of a binary32 midpoint.
    std::uint64_t const low = std::bit_cast<std::uint64_t>(y) & 0x1fffffffu;
    if (low - (0x10000000u - fast_path_slack) <= 2 * fast_path_slack) [[unlikely]] return log_exact(kd, i, z);
    return static_cast<float>(y);
}

} // namespace kelvara
