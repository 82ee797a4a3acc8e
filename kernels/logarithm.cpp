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
// these builds, all with -ffp-contract=off: g++ 12 -O2 and -O3 (the default
// build), g++ -O3 -march=x86-64-v4, clang++ 14 -O0, -O2, and -O3 with
// -march=x86-64-v3 and with -march=x86-64-v4; and, to show that no fused
// operation matters, with -ffp-contract=fast and FMA (g++ -O2
// -march=x86-64-v3, clang++ -O2 -march=x86-64-v4), which fuse 20 and 15 of
// its operations.
// Speed (bench/logarithm_bench.cpp, one run, default build, independent
// inputs, glibc 2.36 on a 2.6 GHz x86-64): log_f32 takes 0.92 of the time of
// the C library's logf on inputs over the whole range (14.5 against 15.7 us
// per 4096 calls) and 0.85 on ratios in [0.5, 2) (14.6 against 17.1 us).
//
// Method (Tang's table-driven reduction, Ziv's rounding test). x = 2^k * m
// with m in [0.7, 1.4) by integer operations on the bits, subnormals
// normalised first by a shift. Bits 22 to 15 of (bits - 0x3f332aab) pick a
// table point c of 256; invc, 1/c rounded to 24 bits, makes z = m * invc - 1
// exact in binary64 with |z| < 2^-9 and at most 39 significant bits, and
// ln x = k ln2 - ln(invc) + ln(1 + z). The fast path evaluates that in
// binary64 with the series of ln(1 + z) to z^4. Its error is below 2^15.3
// binary64 ulps of the result y (the series' remainder just above 1, where
// |z| nears 2^-9 and y is small, dominates; measured over every input, fused
// or not: at most 25,836 ulps). Unless y lies within 2^17 ulps of a binary32
// midpoint (its low 29 bits near 2^28: 1,044,879 positive inputs, 1 in
// 2^11), rounding y gives the correctly rounded result. Otherwise the exact
// path repeats the sum in double-double arithmetic, relative error below
// about 2^-69, and rounds that: the hardest input's logarithm misses a
// midpoint by 2^-34 binary32 ulps, about 2^-58 relative.
//
// No fused operation is relied on: every product that feeds a sum in the
// exact path is exact (z is split by masking its bits), so contracting it
// would change nothing, and the fast path's error bound holds fused or not.
// Even so each product is rounded where it is written (kernels/exact.h):
// then the fast path takes the very steps that the block forms of
// kernels/log_block.h take in their lanes, under any flags, and no fused
// instruction appears in the library for a disassembly to question.
//
// The table (invc and -ln(invc) as a double-double) and the splits of ln 2
// are printed by test/logarithm/generate_table.cpp with MPFR at 256 bits.
#include "kernels/exact.h"
#include "kernels/kelvara.h"
#include "kernels/log_fast_path.h"

#include <bit>
#include <cstdint>
#include <limits>

KELVARA_EXACT_BEGIN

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
// 22 to 15 equal to i; interval 153 holds 1 and has invc = 1, logc = 0.
constexpr std::uint32_t reduction_offset = 0x3f332aabu;

constexpr reduction_entry reduction[256] = {
    {0x1.6d45ccp+0, -0x1.6bff6fbb69768p-2},
    {0x1.6c41ecp+0, -0x1.6925e477f0827p-2},
    {0x1.6b3f7ep+0, -0x1.664e63093118dp-2},
    {0x1.6a3e7ep+0, -0x1.6378e5ee164ffp-2},
    {0x1.693ee8p+0, -0x1.60a5678b9fe6ep-2},
    {0x1.6840bap+0, -0x1.5dd3e7dc267e5p-2},
    {0x1.6743f2p+0, -0x1.5b0466cff556dp-2},
    {0x1.66488ap+0, -0x1.5836d8de8ef29p-2},
    {0x1.654e82p+0, -0x1.556b438747622p-2},
    {0x1.6455d6p+0, -0x1.52a1a0d0894ebp-2},
    {0x1.635e82p+0, -0x1.4fd9eaa670ae5p-2},
    {0x1.626886p+0, -0x1.4d14266965a62p-2},
    {0x1.6173dcp+0, -0x1.4a50481d62481p-2},
    {0x1.608084p+0, -0x1.478e5509e33dap-2},
    {0x1.5f8e7ap+0, -0x1.44ce46d52df01p-2},
    {0x1.5e9dbap+0, -0x1.4210170aec418p-2},
    {0x1.5dae44p+0, -0x1.3f53cad2c87c5p-2},
    {0x1.5cc016p+0, -0x1.3c99617a5ebecp-2},
    {0x1.5bd32ap+0, -0x1.39e0ce7dd944ap-2},
    {0x1.5ae77ep+0, -0x1.372a10fd379dap-2},
    {0x1.59fd12p+0, -0x1.34752df8eb55dp-2},
    {0x1.5913e2p+0, -0x1.31c21e97ca251p-2},
    {0x1.582beap+0, -0x1.2f10dbe5ab005p-2},
    {0x1.57452ap+0, -0x1.2c616ac20354dp-2},
    {0x1.565fap+0, -0x1.29b3ca15d9c11p-2},
    {0x1.557b46p+0, -0x1.2707ecc063a67p-2},
    {0x1.54981cp+0, -0x1.245dd77fa2edep-2},
    {0x1.53b62p+0, -0x1.21b5890f03f14p-2},
    {0x1.52d55p+0, -0x1.1f0f001ea6373p-2},
    {0x1.51f5a8p+0, -0x1.1c6a3543faacap-2},
    {0x1.511726p+0, -0x1.19c7270c62157p-2},
    {0x1.5039cap+0, -0x1.1725da1120ef7p-2},
    {0x1.4f5d8ep+0, -0x1.1486409dfe1d1p-2},
    {0x1.4e8272p+0, -0x1.11e85f313727ep-2},
    {0x1.4da874p+0, -0x1.0f4c342a1f3e6p-2},
    {0x1.4ccf92p+0, -0x1.0cb1bddc69086p-2},
    {0x1.4bf7c8p+0, -0x1.0a18f464c5f1ap-2},
    {0x1.4b2116p+0, -0x1.0781dc22db03ep-2},
    {0x1.4a4b7ap+0, -0x1.04ec734735c3ap-2},
    {0x1.4976fp+0, -0x1.0258b1bf4145p-2},
    {0x1.48a376p+0, -0x1.ff8d2b2fcc279p-3},
    {0x1.47d10cp+0, -0x1.fa6c4622ff0acp-3},
    {0x1.46ffaep+0, -0x1.f54ea3d3a25dfp-3},
    {0x1.462f5ap+0, -0x1.f0344013f9081p-3},
    {0x1.45601p+0, -0x1.eb1d2334ed2e8p-3},
    {0x1.4491ccp+0, -0x1.e6093c51fbd1dp-3},
    {0x1.43c48ep+0, -0x1.e0f8939bcb992p-3},
    {0x1.42f852p+0, -0x1.dbeb17ed6e32ap-3},
    {0x1.422d18p+0, -0x1.d6e0d156f7a42p-3},
    {0x1.4162dcp+0, -0x1.d1d9ae72c0294p-3},
    {0x1.40999ep+0, -0x1.ccd5b72ffbf6ep-3},
    {0x1.3fd15cp+0, -0x1.c7d4e6b6a848cp-3},
    {0x1.3f0a12p+0, -0x1.c2d72b3f78d1ap-3},
    {0x1.3e43cp+0, -0x1.bddc8c87c5673p-3},
    {0x1.3d7e66p+0, -0x1.b8e512542285p-3},
    {0x1.3cb9fep+0, -0x1.b3f09da44f403p-3},
    {0x1.3bf68ap+0, -0x1.aeff42f9ce69bp-3},
    {0x1.3b3404p+0, -0x1.aa10e3027f95dp-3},
    {0x1.3a727p+0, -0x1.a5259f348df3ep-3},
    {0x1.39b1c8p+0, -0x1.a03d5803b45eap-3},
    {0x1.38f20ap+0, -0x1.9b5807b7d7512p-3},
    {0x1.383338p+0, -0x1.9675c2bcf4348p-3},
    {0x1.37754ep+0, -0x1.91967631bb70fp-3},
    {0x1.36b84ap+0, -0x1.8cba1c2a2af27p-3},
    {0x1.35fc2ap+0, -0x1.87e0aea0d3587p-3},
    {0x1.3540eep+0, -0x1.830a34b572badp-3},
    {0x1.348694p+0, -0x1.7e36a8478fa01p-3},
    {0x1.33cd1ap+0, -0x1.7966031d141ebp-3},
    {0x1.33147ep+0, -0x1.74983ee23e885p-3},
    {0x1.325cbep+0, -0x1.6fcd552992383p-3},
    {0x1.31a5dcp+0, -0x1.6b055a391dfdbp-3},
    {0x1.30efd2p+0, -0x1.66402cc26d2cap-3},
    {0x1.303aap+0, -0x1.617dd38123be7p-3},
    {0x1.2f8646p+0, -0x1.5cbe5536efd32p-3},
    {0x1.2ed2cp+0, -0x1.58019d9e26011p-3},
    {0x1.2e201p+0, -0x1.5347c0e3089fbp-3},
    {0x1.2d6e3p+0, -0x1.4e909cfd0effbp-3},
    {0x1.2cbd22p+0, -0x1.49dc46042d131p-3},
    {0x1.2c0ce4p+0, -0x1.452ab4e8c5aedp-3},
    {0x1.2b5d74p+0, -0x1.407be280f2615p-3},
    {0x1.2aaedp+0, -0x1.3bcfc788761fap-3},
    {0x1.2a00f8p+0, -0x1.37266a5f5abf9p-3},
    {0x1.2953eap+0, -0x1.327fc3a48e8c3p-3},
    {0x1.28a7a4p+0, -0x1.2ddbcbdc82132p-3},
    {0x1.27fc24p+0, -0x1.293a7b711b5b8p-3},
    {0x1.27516cp+0, -0x1.249be66efebadp-3},
    {0x1.26a778p+0, -0x1.1ffff7542cd34p-3},
    {0x1.25fe46p+0, -0x1.1b66a652a1189p-3},
    {0x1.2555d8p+0, -0x1.16d0076ef044ap-3},
    {0x1.24ae28p+0, -0x1.123bf6d83c2bdp-3},
    {0x1.24073ap+0, -0x1.0daa968427fc2p-3},
    {0x1.236108p+0, -0x1.091bc26421a3ap-3},
    {0x1.22bb92p+0, -0x1.048f8052ab8fbp-3},
    {0x1.2216dap+0, -0x1.0005e44dfbe66p-3},
    {0x1.2172dap+0, -0x1.f6fd93bd371bfp-4},
    {0x1.20cf94p+0, -0x1.edf489d9610b1p-4},
    {0x1.202d06p+0, -0x1.e4f09a2fe5194p-4},
    {0x1.1f8b3p+0, -0x1.dbf1d047405dp-4},
    {0x1.1eea0cp+0, -0x1.d2f7e207924bbp-4},
    {0x1.1e499ep+0, -0x1.ca0313b532063p-4},
    {0x1.1da9e4p+0, -0x1.c1135415ee1f2p-4},
    {0x1.1d0adap+0, -0x1.b82874fba2212p-4},
    {0x1.1c6c82p+0, -0x1.af429e29775c7p-4},
    {0x1.1bcedap+0, -0x1.a661bdf1252c3p-4},
    {0x1.1b31dep+0, -0x1.9d85a580320f7p-4},
    {0x1.1a9592p+0, -0x1.94ae99828a523p-4},
    {0x1.19f9fp+0, -0x1.8bdc4dea6b87bp-4},
    {0x1.195efap+0, -0x1.830eea685161p-4},
    {0x1.18c4aep+0, -0x1.7a465c9ae1b14p-4},
    {0x1.182b0cp+0, -0x1.7182af26d9455p-4},
    {0x1.17921p+0, -0x1.68c3b21ef897p-4},
    {0x1.16f9bcp+0, -0x1.60098d369bc0fp-4},
    {0x1.16620cp+0, -0x1.57541021a7868p-4},
    {0x1.15cb02p+0, -0x1.4ea3629476fep-4},
    {0x1.15349cp+0, -0x1.45f771711e569p-4},
    {0x1.149ed6p+0, -0x1.3d500bc4ae2a9p-4},
    {0x1.1409b4p+0, -0x1.34ad76d9cc4cap-4},
    {0x1.137532p+0, -0x1.2c0f818df7032p-4},
    {0x1.12e14ep+0, -0x1.237618141e6d2p-4},
    {0x1.124e0ap+0, -0x1.1ae16221e869cp-4},
    {0x1.11bb64p+0, -0x1.12514bda49d2dp-4},
    {0x1.112958p+0, -0x1.09c5a32acafc8p-4},
    {0x1.1097eap+0, -0x1.013eadbe21885p-4},
    {0x1.100716p+0, -0x1.f17872a2e99c5p-5},
    {0x1.0f76dap+0, -0x1.e07c62adf095fp-5},
    {0x1.0ee738p+0, -0x1.cf897b0660f15p-5},
    {0x1.0e582ep+0, -0x1.be9f926f1a98ap-5},
    {0x1.0dc9bap+0, -0x1.adbe7f3a09d75p-5},
    {0x1.0d3bdcp+0, -0x1.9ce65422b246fp-5},
    {0x1.0cae92p+0, -0x1.8c16e6f8ba1ap-5},
    {0x1.0c21dep+0, -0x1.7b50874fcb37p-5},
    {0x1.0b95bcp+0, -0x1.6a92cd9a1eep-5},
    {0x1.0b0a2cp+0, -0x1.59ddcc0db4eafp-5},
    {0x1.0a7f2cp+0, -0x1.49315774356edp-5},
    {0x1.09f4bep+0, -0x1.388dbf5ad346p-5},
    {0x1.096aep+0, -0x1.27f2d86783817p-5},
    {0x1.08e19p+0, -0x1.176076ce35c08p-5},
    {0x1.0858cep+0, -0x1.06d6ac4b62095p-5},
    {0x1.07d098p+0, -0x1.ecaa991d2d6c7p-6},
    {0x1.0748eep+0, -0x1.cbb8d21f62f41p-6},
    {0x1.06c1dp+0, -0x1.aad826a831d6bp-6},
    {0x1.063b3ep+0, -0x1.8a08b9dd40dc4p-6},
    {0x1.05b534p+0, -0x1.6949b4942e9f4p-6},
    {0x1.052fb2p+0, -0x1.489b38a7b176p-6},
    {0x1.04aab8p+0, -0x1.27fd680cb613p-6},
    {0x1.042646p+0, -0x1.077064d22adeep-6},
    {0x1.03a25ap+0, -0x1.cde7a5d6e9bf7p-7},
    {0x1.031ef4p+0, -0x1.8d0fa7b5ce418p-7},
    {0x1.029c12p+0, -0x1.4c58150dc6a9ep-7},
    {0x1.0219b6p+0, -0x1.0bc22db34f8ebp-7},
    {0x1.0197dap+0, -0x1.969674046bc4ep-8},
    {0x1.011682p+0, -0x1.15eaee3a6c83p-8},
    {0x1.0095acp+0, -0x1.2b00a06104effp-9},
    {0x1p+0, -0x0p+0},
    {0x1.fe56b6p-1, 0x1.a9fb03bf463e4p-9},
    {0x1.fc5cp-1, 0x1.d3aa2776a35e7p-8},
    {0x1.fa6536p-1, 0x1.68acca74d55e6p-7},
    {0x1.f87248p-1, 0x1.e707fc934effdp-7},
    {0x1.f6833p-1, 0x1.3273214cb2896p-6},
    {0x1.f497dep-1, 0x1.7124e365aff34p-6},
    {0x1.f2b04ap-1, 0x1.af99597d17e56p-6},
    {0x1.f0cc68p-1, 0x1.edd11f072113cp-6},
    {0x1.eeec2ep-1, 0x1.15e648f487e05p-5},
    {0x1.ed0f9p-1, 0x1.34c62b148b47fp-5},
    {0x1.eb3686p-1, 0x1.53884789b9685p-5},
    {0x1.e96102p-1, 0x1.722d15c50e24cp-5},
    {0x1.e78efep-1, 0x1.90b489aa2d8c6p-5},
    {0x1.e5c06ep-1, 0x1.af1efd2c79a1dp-5},
    {0x1.e3f548p-1, 0x1.cd6caac6c65adp-5},
    {0x1.e22d84p-1, 0x1.eb9dacddad836p-5},
    {0x1.e06916p-1, 0x1.04d931b8ebf4ap-4},
    {0x1.dea7f6p-1, 0x1.13d5763bc84ep-4},
    {0x1.dcea1cp-1, 0x1.22c3b3a72714cp-4},
    {0x1.db2f7cp-1, 0x1.31a41cdc18cb7p-4},
    {0x1.d9780ep-1, 0x1.4076c358bd839p-4},
    {0x1.d7c3ccp-1, 0x1.4f3ba7f6a4feap-4},
    {0x1.d612aap-1, 0x1.5df300512a56dp-4},
    {0x1.d464ap-1, 0x1.6c9ce043ca6acp-4},
    {0x1.d2b9a8p-1, 0x1.7b394ad8760d2p-4},
    {0x1.d111b6p-1, 0x1.89c8786ddfc88p-4},
    {0x1.cf6cc4p-1, 0x1.984a6d986f8e5p-4},
    {0x1.cdcac8p-1, 0x1.a6bf52e5dd1a7p-4},
    {0x1.cc2bbcp-1, 0x1.b5272e48c5e8cp-4},
    {0x1.ca8f98p-1, 0x1.c3821811947eap-4},
    {0x1.c8f654p-1, 0x1.d1d029520e4e8p-4},
    {0x1.c75fe8p-1, 0x1.e0117bde32f4ep-4},
    {0x1.c5cc4cp-1, 0x1.ee462a4d17975p-4},
    {0x1.c43b78p-1, 0x1.fc6e4ff9be80ep-4},
    {0x1.c2ad66p-1, 0x1.0544fb6b4ad3bp-3},
    {0x1.c1221p-1, 0x1.0c4c94adce1d5p-3},
    {0x1.bf996cp-1, 0x1.134e0b90ed12p-3},
    {0x1.be1374p-1, 0x1.1a49660769d67p-3},
    {0x1.bc9022p-1, 0x1.213eaa47fd046p-3},
    {0x1.bb0f6ep-1, 0x1.282de80c6191p-3},
    {0x1.b99152p-1, 0x1.2f17262c5f007p-3},
    {0x1.b815c6p-1, 0x1.35fa75137cb8fp-3},
    {0x1.b69cc4p-1, 0x1.3cd7dc3c090e5p-3},
    {0x1.b52646p-1, 0x1.43af63661ec5bp-3},
    {0x1.b3b246p-1, 0x1.4a811297fe6a6p-3},
    {0x1.b240bep-1, 0x1.514cf21e662ddp-3},
    {0x1.b0d1a4p-1, 0x1.58131d7a3da48p-3},
    {0x1.af64f6p-1, 0x1.5ed38ab8eaacdp-3},
    {0x1.adfaaep-1, 0x1.658e42fca516cp-3},
    {0x1.ac92c2p-1, 0x1.6c4362ccc8e2fp-3},
    {0x1.ab2d3p-1, 0x1.72f2e0de26fb2p-3},
    {0x1.a9c9fp-1, 0x1.799cd0c9ff953p-3},
    {0x1.a868fep-1, 0x1.80413344fafebp-3},
    {0x1.a70a54p-1, 0x1.86e012db76b8ep-3},
    {0x1.a5adeap-1, 0x1.8d798419d12b7p-3},
    {0x1.a453bcp-1, 0x1.940d8878b42cbp-3},
    {0x1.a2fbc4p-1, 0x1.9a9c2b615e63bp-3},
    {0x1.a1a5fep-1, 0x1.a1256eb896141p-3},
    {0x1.a05264p-1, 0x1.a7a95e64458a1p-3},
    {0x1.9f00f2p-1, 0x1.ae27fcb66ba05p-3},
    {0x1.9db19ep-1, 0x1.b4a169e00b4b4p-3},
    {0x1.9c6468p-1, 0x1.bb1594f419cfp-3},
    {0x1.9b194ap-1, 0x1.c1848ad516e7dp-3},
    {0x1.99d03ep-1, 0x1.c7ee58b14e592p-3},
    {0x1.98893ep-1, 0x1.ce530c031876p-3},
    {0x1.974446p-1, 0x1.d4b2a8826f14p-3},
    {0x1.960152p-1, 0x1.db0d3213d6cb9p-3},
    {0x1.94c05cp-1, 0x1.e162b6e747459p-3},
    {0x1.93816p-1, 0x1.e7b33b53128d5p-3},
    {0x1.92445ap-1, 0x1.edfec3dacb7ap-3},
    {0x1.910944p-1, 0x1.f4455f662b342p-3},
    {0x1.8fd01ap-1, 0x1.fa8712ebf5c2dp-3},
    {0x1.8e98d8p-1, 0x1.0061f1c86ee35p-2},
    {0x1.8d637ap-1, 0x1.037deb53de54ap-2},
    {0x1.8c2ffap-1, 0x1.06977e043a4ecp-2},
    {0x1.8afe54p-1, 0x1.09aeacbd68e0cp-2},
    {0x1.89ce84p-1, 0x1.0cc37a7ab53e2p-2},
    {0x1.88a086p-1, 0x1.0fd5ea4eea2ccp-2},
    {0x1.877456p-1, 0x1.12e5ff646c0e9p-2},
    {0x1.8649fp-1, 0x1.15f3bcfd5288cp-2},
    {0x1.85215p-1, 0x1.18ff267381c97p-2},
    {0x1.83fa7p-1, 0x1.1c08448018c3ep-2},
    {0x1.82d55p-1, 0x1.1f0f102234574p-2},
    {0x1.81b1e8p-1, 0x1.2213978e5ce17p-2},
    {0x1.809036p-1, 0x1.2515d93748a7ap-2},
    {0x1.7f7036p-1, 0x1.2815d8ef48aabp-2},
    {0x1.7e51e4p-1, 0x1.2b139aa10a6e3p-2},
    {0x1.7d353cp-1, 0x1.2e0f224faec13p-2},
    {0x1.7c1a3ap-1, 0x1.31087416e0327p-2},
    {0x1.7b00dcp-1, 0x1.33ff8ec393d75p-2},
    {0x1.79e91ep-1, 0x1.36f47696c9cb3p-2},
    {0x1.78d2fap-1, 0x1.39e73559a2ae1p-2},
    {0x1.77be7p-1, 0x1.3cd7c4a41f71dp-2},
    {0x1.76ab7ap-1, 0x1.3fc62e6d36501p-2},
    {0x1.759a16p-1, 0x1.42b271de3ca37p-2},
    {0x1.748a3ep-1, 0x1.459c99285093p-2},
    {0x1.737bf2p-1, 0x1.48849e1bc25cp-2},
    {0x1.726f2ep-1, 0x1.4b6a8590d2c2dp-2},
    {0x1.7163ecp-1, 0x1.4e4e5a0471264p-2},
    {0x1.705a2ap-1, 0x1.51301afe4eac6p-2},
    {0x1.6f51e8p-1, 0x1.540fc27c4676fp-2},
    {0x1.6e4b1ep-1, 0x1.56ed60d31b026p-2},
};

// -ln(invc) - logc, nearest binary64: the second word of the double-double.
constexpr double logc_tail[256] = {
    -0x1.0d1269744a519p-57, 0x1.2783b5bd56de6p-56, 0x1.67d616967ac19p-57, -0x1.61052566852cap-56,
    -0x1.deb0475958d9bp-58, -0x1.20e728a5983d6p-59, 0x1.34b1be93a7ec9p-56, -0x1.06ed986b76813p-56,
    -0x1.9facdf817a2bap-57, -0x1.d8413216dc908p-57, 0x1.252fa1088ccabp-59, 0x1.6101d676a24b3p-57,
    -0x1.b66138fc23a15p-62, 0x1.968657cf268a4p-56, -0x1.1ca5aa5b7074ap-56, -0x1.01b44d48828f9p-56,
    -0x1.fb9c0a881f687p-56, 0x1.1e2e4902f6eaap-56, -0x1.687b23ee00a47p-56, -0x1.7a0b8eb0adf96p-56,
    -0x1.4ee356caaa8aep-57, -0x1.61b4c6b3394f1p-56, 0x1.94dba792b792fp-56, 0x1.63fc69c2175d9p-57,
    -0x1.8b0e84ede748fp-56, 0x1.2c5019820e17ep-58, 0x1.690b2324d4d2fp-58, -0x1.ae6165d258be3p-56,
    -0x1.5ddff3146f218p-60, 0x1.ab38da8bd5d32p-56, -0x1.5a13a4d863effp-56, 0x1.76a9ae0b91ea7p-57,
    0x1.8689d29652c4bp-57, 0x1.1334af0867824p-56, -0x1.30512f9229691p-56, 0x1.75d04e4ebb641p-59,
    0x1.95bfc1ad9ef1dp-56, -0x1.4fd54c8e2967bp-56, -0x1.816525d97d3f4p-56, 0x1.e70812320f9ecp-59,
    -0x1.72a6d3c7a84e1p-57, -0x1.a40d8bacca823p-57, 0x1.b851da6853474p-57, -0x1.2bd214263eaeep-59,
    0x1.2e7f8d71383fcp-58, -0x1.a200ebae35c16p-57, 0x1.44583924557fdp-58, -0x1.93bdc5e892847p-60,
    -0x1.3e2b50e57edbcp-58, -0x1.fb6bd43621725p-57, 0x1.5f7fe052268eep-58, -0x1.60ffec4fa6aa7p-57,
    -0x1.37a7440e37017p-58, -0x1.e7615a5300daap-57, -0x1.84c238bf009f6p-60, -0x1.d068c78987d93p-57,
    0x1.90ef11fe5df91p-57, -0x1.f46092a767164p-57, -0x1.0aee49df0f3cdp-58, -0x1.a3f7073076841p-57,
    -0x1.1fbb64b630872p-57, -0x1.2957ca04615bfp-57, 0x1.171d342cf0766p-58, -0x1.87d6efa53eb16p-57,
    0x1.e0a2410b6993dp-57, 0x1.90ca8f77d7a0bp-57, 0x1.eeb1b797ea073p-57, -0x1.0e310216deefap-57,
    0x1.e85974e73295bp-57, 0x1.c331c35b01a7ap-58, 0x1.e6d40dab9951dp-57, 0x1.f0ae2c1d5d1b1p-58,
    0x1.98e3e4bde86d9p-57, 0x1.4357b3b4f263cp-58, 0x1.fee8018d0f961p-57, -0x1.dab998ace3051p-59,
    0x1.9451c5db090adp-61, 0x1.2b73a85f7635dp-57, 0x1.a2dfaa02c5af4p-57, -0x1.16d1c403218e6p-58,
    0x1.6a1e6bf1a2cb2p-58, -0x1.6bd9345b672a7p-57, -0x1.e97cdd04a17aep-60, 0x1.833b6061c8bacp-57,
    0x1.601b24260d59fp-59, -0x1.9b384674ca13cp-57, -0x1.043ee909e07e8p-57, -0x1.454328b1d65edp-57,
    -0x1.2d80727bd6519p-57, -0x1.cc2a1474567b1p-59, 0x1.5181bd1831b93p-58, 0x1.8f054ed040bf6p-60,
    0x1.0385f1d5def13p-57, -0x1.3f609f6824c5ep-57, 0x1.c41008a70f25cp-58, -0x1.38318f03d98fbp-59,
    -0x1.2e42882acf16cp-59, -0x1.7bef5fe88039cp-58, -0x1.b6e7874f86062p-58, -0x1.30892d0d456a2p-59,
    -0x1.63452d8f45674p-59, -0x1.9a07d35d82adp-60, -0x1.27187302c6df2p-61, 0x1.b62121786df02p-59,
    -0x1.682013274070fp-61, 0x1.64ceaad54d352p-59, -0x1.988db45190f92p-60, -0x1.eb67c7c499609p-58,
    -0x1.e6fc0d9e6c424p-60, 0x1.94cd69741d4adp-58, -0x1.deb247b169a6dp-59, -0x1.e6faca81e3ep-58,
    0x1.9245a627bd0f9p-59, 0x1.9ac4fbda96cc1p-60, -0x1.de069299995abp-58, 0x1.663990667726bp-59,
    -0x1.543d1f475035p-59, -0x1.fa0eb42a16a9ap-59, -0x1.436ff42eb99fbp-59, 0x1.89cedd12fe181p-59,
    -0x1.6bcd9678b6313p-58, -0x1.70132940137d2p-58, 0x1.8d9fb95f42459p-63, 0x1.d93f08532ec7fp-59,
    -0x1.5cd54fb9f1d8fp-60, 0x1.7bd66a41641eap-60, 0x1.020f3fbe888fcp-59, -0x1.7b9380269f908p-62,
    0x1.1f1e1c48a048ap-61, -0x1.71e70659ffc0cp-60, 0x1.7fbe689cf0ce6p-59, -0x1.b9192796b7766p-59,
    -0x1.09931ac506ac7p-59, 0x1.5a900ae64a939p-60, 0x1.f11da44928728p-61, -0x1.0613c782bd804p-59,
    0x1.299c8e7d2889ap-60, 0x1.b9a3c3cde8c18p-59, -0x1.b02effbf9ae1p-61, -0x1.5c0be9b771d84p-61,
    -0x1.b00190e0bae1p-60, 0x1.9a90b5e203085p-62, 0x1.31baf79d0e029p-62, 0x1.83c9d175cb075p-60,
    -0x1.9c9d720a5ce6dp-60, -0x1.86337f077acd5p-60, 0x1.b4ea6856315e3p-61, -0x1.8c499f0db2f38p-61,
    0x1.2059b9f8acf66p-63, 0x1.a5c9e3da3ab74p-61, -0x1.8b9fff058b75p-63, -0x1.73197baee01d1p-62,
    -0x1.898cc9d7c2affp-64, 0x0p+0, -0x1.c40d070de9587p-63, 0x1.bbdf1d28e5f03p-62,
    -0x1.251e9ae8fa464p-62, -0x1.2bb57c69822fcp-61, 0x1.209597c044608p-64, 0x1.ca086d42ea619p-60,
    0x1.e366b00a2c74ap-60, -0x1.22d66580ba66bp-60, -0x1.9b8979c9eda44p-59, 0x1.f8838155a5a3p-59,
    -0x1.69aa9e2ed7c55p-59, 0x1.74e628a99a1e5p-59, 0x1.4cad8f1ca1854p-60, -0x1.b1c60fceba096p-60,
    -0x1.00af2caa4f4cp-59, 0x1.1ef4ad8989382p-61, 0x1.1b63ace23d372p-59, -0x1.5389b887ea545p-58,
    -0x1.ea4451d52fc4bp-66, -0x1.06767f179a49ep-59, -0x1.8f023367ba046p-59, 0x1.c0fbb6518b378p-59,
    -0x1.f9cdb4c2c5cf4p-58, 0x1.e5b14a274afc7p-58, 0x1.f2ba562562f5p-58, 0x1.022da18ac9eb2p-58,
    0x1.24e08d64d31dap-60, -0x1.ec7ede33f5cfbp-59, 0x1.1c5083590447ep-60, -0x1.a7e712e5c6751p-58,
    -0x1.8b42f6df52189p-59, 0x1.05404e8494f3cp-58, 0x1.8faa21aa0f4d3p-60, -0x1.5a8f28ec7d342p-58,
    0x1.2148a25414eafp-57, 0x1.942749b5a3768p-57, -0x1.d8a6bfe872786p-58, -0x1.59870cc9e2e7ep-57,
    -0x1.7182c1463a1e3p-58, 0x1.8cc8ef5f9555fp-60, 0x1.a7fb867901efcp-57, -0x1.3614167dc6e5fp-58,
    0x1.507cd3dc6d6e6p-57, -0x1.8446c8d79f17cp-57, 0x1.7fdeb25d61977p-57, -0x1.777967b642cadp-57,
    0x1.df5f16a8bf4d6p-57, -0x1.343b94f237fa2p-57, -0x1.28ac385202fd2p-59, 0x1.64570688ee24ep-57,
    -0x1.e1e7cf61385c1p-57, -0x1.8a0697886d43ep-60, -0x1.651af59c694dp-59, -0x1.245d01da1734cp-57,
    0x1.f8db61e7fc0e5p-57, 0x1.dbcc301a8f2b7p-57, -0x1.d288af87042acp-58, 0x1.5cafea7a8b839p-59,
    -0x1.8a7496c806285p-57, 0x1.ec3311048f47ep-62, 0x1.2ce7128211b3dp-57, -0x1.b2d2d29ce1166p-60,
    -0x1.c4106b1344f7ep-57, -0x1.b4e780c537ff1p-57, -0x1.fef0e18806df3p-57, -0x1.31caaf880fd87p-57,
    -0x1.7159f16fd9405p-57, -0x1.a04f545bad7b3p-60, 0x1.f5f36ae969c52p-57, -0x1.15dc0dd0c11fep-57,
    -0x1.ecc90ceb2f2f8p-58, 0x1.a1da6739a78cap-57, -0x1.549d124c46ee2p-56, -0x1.967b0a31ac631p-57,
    0x1.86a6097b816fp-59, -0x1.50dd98d7e610ap-57, -0x1.83a705f48c75fp-63, -0x1.b13379e00ee5ep-58,
    -0x1.8181f709da13dp-59, 0x1.7910e72def6a8p-56, 0x1.52ae362451bdcp-56, 0x1.13538a0210ca6p-58,
    -0x1.6e9e1c77ea4afp-58, -0x1.61c2aa25e7f21p-57, 0x1.d4e5680de6af5p-57, -0x1.5e26bd76fc15bp-57,
    0x1.8e4e4172e4223p-56, -0x1.dfcdbd888ce14p-56, -0x1.b79471964a3f3p-57, -0x1.4324e2e03608cp-59,
    0x1.17bf260255df3p-60, 0x1.110b6130c7b3ap-56, -0x1.8068e27aa1f12p-59, 0x1.90bfd838bace3p-58,
    -0x1.aa36dd0b33aabp-59, 0x1.61dd3c376d68ap-57, -0x1.e8a0fb7fa1748p-57, -0x1.0860cb508350bp-56,
    -0x1.3ad6f14a23478p-57, 0x1.9143229acb147p-57, 0x1.474fdfb64da27p-56, -0x1.dee0bb9c6661bp-56,
};

constexpr double ln2 = 0x1.62e42fefa39efp-1;       // nearest binary64
constexpr double ln2_head = 0x1.62e42fefa3ap-1;    // 45 bits: k * ln2_head exact for |k| < 2^8
constexpr double ln2_tail = -0x1.0ca86c3898dp-49;  // ln 2 - ln2_head, nearest binary64

// Half-width, in binary64 ulps of y, of the band around a binary32 midpoint
// where the fast path cannot decide the rounding.
constexpr std::uint64_t fast_path_slack = std::uint64_t{1} << 17;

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
    // z has at most 39 significant bits: a head of 26 and a tail of at most
    // 13 make every partial product of z * z exact.
    double const z_head = std::bit_cast<double>(std::bit_cast<std::uint64_t>(z) & ~((std::uint64_t{1} << 27) - 1));
    double const z_tail = z - z_head;
    double const sq_head = rounded(z_head * z_head);
    double const sq_mid = rounded(z_head * z_tail);
    double const sq_tail = rounded(z_tail * z_tail);
    // ln(1 + z) = z - z^2/2 + z^3 q(z), q the series 1/3 - z/4 + ... + z^6/9
    // (the remainder z^10/10 is below 2^-93).
    double const zz = rounded(z * z);
    double const q =
        0x1.5555555555555p-2 +
        rounded(z * (-0x1p-2 +
             rounded(z * (0x1.999999999999ap-3 +
                  rounded(z * (-0x1.5555555555555p-3 +
                       rounded(z * (0x1.2492492492492p-3 + rounded(z * (-0x1p-3 + rounded(z * 0x1.c71c71c71c71cp-4)))))))))));
    double const cube_term = rounded(rounded(zz * z) * q);
    double_double log1p = two_sum(z, rounded(-0.5 * sq_head));
    log1p.lo = ((log1p.lo - sq_mid) - rounded(0.5 * sq_tail)) + cube_term;

    double_double head = two_sum(rounded(k * ln2_head), reduction[i].logc);
    head.lo = head.lo + (logc_tail[i] + rounded(k * ln2_tail));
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
    std::uint32_t const i = (t >> 15) & 255;
    double const m = std::bit_cast<float>(u - (t & 0xff800000u)); // in [0.7, 1.4), normal
    double const z = rounded(m * reduction[i].invc) - 1.0;        // exact
    double const kd = static_cast<double>(k - scale);
    double const zz = rounded(z * z);
    double const series = z + rounded(zz * (-0.5 + rounded(z * (0x1.5555555555555p-2 + rounded(z * -0.25)))));
    double const y = (rounded(kd * ln2) + reduction[i].logc) + series;
    // Ziv's test: y may round differently from ln x only if it lies within
    // fast_path_slack binary64 ulps of a binary32 midpoint.
    std::uint64_t const low = std::bit_cast<std::uint64_t>(y) & 0x1fffffffu;
    if (low - (0x10000000u - fast_path_slack) <= 2 * fast_path_slack) [[unlikely]] return log_exact(kd, i, z);
    return static_cast<float>(y);
}

} // namespace kelvara

// ---------------------------------------------------------------------------
// For the divergences' block forms (kernels/log_block.h), which take the
// steps of log_f32's fast path on several ratios at once and hand every input
// that path leaves undecided to log_f32 itself. The table, the offset, ln 2
// and the slack are the ones above; the index's shift and mask and the
// series' coefficients restate log_f32's literals, so a change there is to be
// made here too (test/kernels/dispatch_test.cpp compares the block forms with
// log_f32 and fails if the two part).
namespace kelvara {
static_assert(sizeof(reduction_entry) == 2 * sizeof(double), "the block forms read the table as pairs of binary64");
log_fast_path_constants const log_fast_path = {
    &reduction[0].invc, reduction_offset, 15, 255u, ln2, fast_path_slack, {-0.5, 0x1.5555555555555p-2, -0.25}};
} // namespace kelvara

KELVARA_EXACT_END
