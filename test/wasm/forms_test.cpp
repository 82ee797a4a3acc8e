// The SIMD128 forms of the kernels against their baseline forms and the
// straightforward forms of test/kernels/reference.h, bit for bit (NaN-ness
// where the result is NaN), as test/kernels/dispatch_test.cpp holds the x86
// forms: every length to 300 and longer ones around the block sizes, every
// start offset to 15 bytes that the element type allows, random, extreme
// and special values. The bytes around each vector are poison, so a form
// that reads outside a[0..n) or b[0..n) and lets it count differs. Also
// the cases that a sum of the wrong width or grouping gets wrong: the
// thresholds where the int8 sums wrap. Run under Node's WASI
// (test/wasm/forms.test.js); prints each failure and a summary.
#include "kernels/binary32_steps.h"
#include "kernels/dispatch.h"
#include "kernels/kelvara.h"
#include "kernels/lanes.h"
#include "test/kernels/reference.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <tuple>
#include <random>
#include <vector>

#if !KELVARA_SIMD128_FORMS
#error "build this test with -msimd128: it checks the SIMD128 forms"
#endif

namespace kelvara {
namespace {

int failures = 0;
long checks = 0;

bool same(float x, float y) {
    return (std::isnan(x) && std::isnan(y)) || std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y);
}

// A NaN result of a kernel (of either form) is the one pattern 0x7FC00000.
bool same_result(float got, float ref) {
    if (std::isnan(ref)) return std::bit_cast<std::uint32_t>(got) == 0x7FC00000u;
    return same(got, ref);
}

void check(char const* name, char const* values, std::size_t n, int offset_a, int offset_b, float simd, float base,
           float ref) {
    ++checks;
    if (same_result(simd, ref) && same_result(base, ref)) return;
    if (++failures <= 40)
        std::printf("FAIL %s %s n=%zu offsets %d,%d: simd128 %.9g (0x%08x) baseline %.9g (0x%08x) reference %.9g (0x%08x)\n",
                    name, values, n, offset_a, offset_b, double{simd}, std::bit_cast<std::uint32_t>(simd), double{base},
                    std::bit_cast<std::uint32_t>(base), double{ref}, std::bit_cast<std::uint32_t>(ref));
}

using form = distance_f32 (*)(void const*, void const*, std::size_t, std::size_t);

// A vector of n elements at `offset` bytes into poisoned room.
template <class T> struct placed {
    std::vector<unsigned char> room;
    T* data;
    placed(std::size_t n, int offset, unsigned char poison) : room(n * sizeof(T) + 64 + offset, poison) {
        data = reinterpret_cast<T*>(room.data() + 32 + offset);
    }
};

std::mt19937 random_bits(20261221);

template <class T, class G> void fill(T* p, std::size_t n, G&& generate) {
    for (std::size_t i = 0; i < n; ++i) p[i] = generate(i);
}

std::vector<std::size_t> lengths() {
    std::vector<std::size_t> out;
    for (std::size_t n = 0; n <= 300; ++n) out.push_back(n);
    for (std::size_t n : {383, 384, 385, 511, 512, 513, 767, 768, 769, 1023, 1024, 1025, 4095, 4096, 4097, 65537})
        out.push_back(n);
    return out;
}

// One kernel family's forms, over lengths, offsets and value kinds.
template <class T, class Reference, class Generate>
void run(char const* name, form simd, form base, Reference reference, char const* values, Generate generate,
         int offset_step) {
    for (std::size_t n : lengths()) {
        for (int oa = 0; oa < 16; oa += offset_step) {
            int const ob = (oa * 7 + static_cast<int>(n)) % 16 / offset_step * offset_step;
            if (n > 1100 && oa > 0) break;
            placed<T> a(n, oa, 0x7F), b(n, ob, 0xC3);
            fill(a.data, n, [&](std::size_t i) { return generate(i, 0); });
            fill(b.data, n, [&](std::size_t i) { return generate(i, 1); });
            check(name, values, n, oa, ob, simd(a.data, b.data, n, n), base(a.data, b.data, n, n),
                  reference(a.data, b.data, n));
        }
    }
}

template <class T> T any_of(std::uint32_t bits) {
    T value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void int8_forms() {
    auto anybyte = [](std::size_t, int) { return static_cast<std::int8_t>(random_bits()); };
    auto extremes = [](std::size_t, int) { return static_cast<std::int8_t>(random_bits() & 1 ? -128 : 127); };
    auto opposite = [](std::size_t, int side) { return static_cast<std::int8_t>(side ? -128 : 127); };
    for (auto [values, g] : {std::pair{"anybyte", +anybyte}, {"extremes", +extremes}, {"opposite", +opposite}}) {
        run<std::int8_t>("sqeuclidean_i8", simd128::sqeuclidean_i8, baseline::sqeuclidean_i8, reference::sqeuclidean_i8,
                         values, g, 1);
        run<std::int8_t>("cosine_i8", simd128::cosine_i8, baseline::cosine_i8, reference::cosine_i8, values, g, 1);
    }
    // The sums wrap modulo 2^32 exactly where the definition's one
    // accumulator does: a lane of 16 bits, or a saturating add, would not.
    for (auto [x, y, threshold] : {std::tuple{127, -128, 33026}, {-128, -128, 131072}, {-128, 127, 132105}})
        for (std::size_t n = threshold - 2; n <= static_cast<std::size_t>(threshold) + 2; ++n) {
            std::vector<std::int8_t> a(n, static_cast<std::int8_t>(x)), b(n, static_cast<std::int8_t>(y));
            check("sqeuclidean_i8", "wrap", n, 0, 0, simd128::sqeuclidean_i8(a.data(), b.data(), n, n),
                  baseline::sqeuclidean_i8(a.data(), b.data(), n, n), reference::sqeuclidean_i8(a.data(), b.data(), n));
            check("cosine_i8", "wrap", n, 0, 0, simd128::cosine_i8(a.data(), b.data(), n, n),
                  baseline::cosine_i8(a.data(), b.data(), n, n), reference::cosine_i8(a.data(), b.data(), n));
        }
}

void binary_forms() {
    auto anybyte = [](std::size_t, int) { return static_cast<std::uint8_t>(random_bits()); };
    auto sparse = [](std::size_t, int) {
        return static_cast<std::uint8_t>(random_bits() % 10 == 0 ? 1u << (random_bits() % 8) : 0);
    };
    auto full = [](std::size_t, int) { return std::uint8_t{0xFF}; };
    for (auto [values, g] : {std::pair{"anybyte", +anybyte}, {"sparse", +sparse}, {"full", +full}}) {
        run<std::uint8_t>("hamming_b8", simd128::hamming_b8, baseline::hamming_b8, reference::hamming_b8, values, g, 1);
        run<std::uint8_t>("jaccard_b8", simd128::jaccard_b8, baseline::jaccard_b8, reference::jaccard_b8, values, g, 1);
    }
    // Byte counts added as bytes must not overflow: every bit set, 2^20 bytes.
    std::vector<std::uint8_t> ones(1 << 20, 0xFF), zeros(1 << 20, 0);
    std::size_t const n = ones.size();
    check("hamming_b8", "1 MiB", n, 0, 0, simd128::hamming_b8(ones.data(), zeros.data(), n, n),
          baseline::hamming_b8(ones.data(), zeros.data(), n, n), reference::hamming_b8(ones.data(), zeros.data(), n));
    check("jaccard_b8", "1 MiB", n, 0, 0, simd128::jaccard_b8(ones.data(), ones.data(), n, n),
          baseline::jaccard_b8(ones.data(), ones.data(), n, n), reference::jaccard_b8(ones.data(), ones.data(), n));
}

// Divergence inputs: weights (with zeros), pairs whose ratio is near 1, and
// any bit pattern (negatives, infinities, NaNs, subnormals).
float weight(std::size_t, int) {
    return random_bits() % 7 == 0 ? 0.0f : std::ldexp(static_cast<float>(random_bits() >> 8) * 0x1p-24f, -static_cast<int>(random_bits() % 20));
}
float anybits32(std::size_t, int) { return any_of<float>(random_bits()); }

// The binary32 cosine: its three sums sequential in index order and its
// finish's steps, against the one-at-a-time steps and the reference. Values
// of every magnitude and sign, whose sums change their last bits when they
// are grouped otherwise or a product is fused into its sum; any bit pattern
// (NaNs, infinities, subnormals, signed zeros); squared norms that overflow
// to +inf or underflow to +0 in binary32; and dot products that cancel to
// +0 or -0, which give 1.
float magnitudes(std::size_t, int) {
    float const m = static_cast<float>(random_bits() >> 8) * 0x1p-24f + 0.5f;
    return (random_bits() & 1 ? -m : m) * std::ldexp(1.0f, static_cast<int>(random_bits() % 41) - 20);
}
float huge_or_tiny(std::size_t, int) {
    float const m = static_cast<float>(random_bits() >> 8) * 0x1p-24f + 0.5f;
    return random_bits() & 1 ? m * 0x1p70f : m * 0x1p-80f;
}
float cancelling(std::size_t i, int side) {
    // a = (1, 1, -1, -1, ...), b = (1, -1, ...) or signed zeros: ab sums to
    // exactly +0 or -0 at every even length.
    if (side == 0) return i % 2 == 0 ? 1.0f : -1.0f;
    return i % 4 < 2 ? 1.0f : (random_bits() & 1 ? -0.0f : -1.0f);
}

distance_f32 cosine_f32_steps(void const* a, void const* b, std::size_t n, std::size_t) {
    return canonical(cosine_steps(static_cast<float const*>(a), static_cast<float const*>(b), n));
}

void spatial_forms() {
    for (auto [values, g] : {std::pair{"magnitudes", +magnitudes}, {"anybits", +anybits32}, {"huge or tiny", +huge_or_tiny},
                             {"cancelling", +cancelling}})
        run<float>("cosine_f32", simd128::cosine_f32, cosine_f32_steps, reference::cosine_f32, values, g, 4);
    // The same vector twice, and a vector against its negation.
    for (std::size_t n : lengths()) {
        std::vector<float> a(n), minus(n);
        fill(a.data(), n, [](std::size_t i) { return magnitudes(i, 0); });
        for (std::size_t i = 0; i < n; ++i) minus[i] = -a[i];
        for (auto const* b : {&a, &minus})
            check("cosine_f32", b == &a ? "itself" : "negation", n, 0, 0, simd128::cosine_f32(a.data(), b->data(), n, n),
                  cosine_f32_steps(a.data(), b->data(), n, n), reference::cosine_f32(a.data(), b->data(), n));
    }
}

void divergence_forms() {
    std::vector<float> last;
    auto nearby = [&](std::size_t i, int side) {
        if (side == 0) {
            if (last.size() <= i) last.resize(i + 1);
            return last[i] = static_cast<float>(random_bits() >> 8) * 0x1p-24f;
        }
        return last[i] * (1.0f + (static_cast<float>(random_bits() >> 8) * 0x1p-24f - 0.5f) * std::ldexp(1.0f, -(12 + static_cast<int>(random_bits() % 14))));
    };
    auto f32_generators = {std::pair<char const*, std::function<float(std::size_t, int)>>{"weights", weight},
                           {"anybits", anybits32}, {"nearby", nearby}};
    for (auto const& entry : f32_generators) {
        char const* const values = entry.first;
        auto const& g = entry.second;
        run<float>("kullbackleibler_f32", simd128::kullbackleibler_f32, baseline::kullbackleibler_f32,
                   reference::kullbackleibler_f32, values, g, 4);
        run<float>("jensenshannon_f32", simd128::jensenshannon_f32, baseline::jensenshannon_f32,
                   reference::jensenshannon_f32, values, g, 4);
        auto widened = [&](std::size_t i, int side) { return double{g(i, side)}; };
        run<double>("kullbackleibler_f64", simd128::kullbackleibler_f64, baseline::kullbackleibler_f64,
                    reference::kullbackleibler_f64, values, widened, 8);
        run<double>("jensenshannon_f64", simd128::jensenshannon_f64, baseline::jensenshannon_f64,
                    reference::jensenshannon_f64, values, widened, 8);
    }
    // binary16 words, against the binary32 references on the decoded elements.
    auto words = [](std::size_t, int) {
        std::uint32_t const r = random_bits();
        return static_cast<std::uint16_t>(r % 3 == 0 ? r >> 16 : (r >> 16) & 0x7FFF);
    };
    auto decoded_reference = [](float (*ref)(float const*, float const*, std::size_t)) {
        return [ref](std::uint16_t const* a, std::uint16_t const* b, std::size_t n) {
            std::vector<float> x(n), y(n);
            for (std::size_t i = 0; i < n; ++i) {
                x[i] = f16_to_f32(a[i]);
                y[i] = f16_to_f32(b[i]);
            }
            return ref(x.data(), y.data(), n);
        };
    };
    run<std::uint16_t>("kullbackleibler_f16", simd128::kullbackleibler_f16, baseline::kullbackleibler_f16,
                       decoded_reference(reference::kullbackleibler_f32), "words", words, 2);
    run<std::uint16_t>("jensenshannon_f16", simd128::jensenshannon_f16, baseline::jensenshannon_f16,
                       decoded_reference(reference::jensenshannon_f32), "words", words, 2);
}

// The SIMD128 lanes' log_lanes (the divergences' and the batch forms') against log_f32: every binary32 value in [1/16, 16), where the
// divergences' ratios mostly lie, and every 4099th of all the other bit
// patterns (zeros, subnormals, infinities, NaNs and negatives among them).
void logarithm_block() {
    auto compare = [](std::uint32_t first, std::uint32_t last, std::uint32_t stride) {
        for (std::uint64_t u = first; u <= last; u += 4 * std::uint64_t{stride}) {
            float in[4], out[4];
            for (int j = 0; j < 4; ++j) in[j] = std::bit_cast<float>(static_cast<std::uint32_t>(u + j * std::uint64_t{stride}));
            simd128::lanes::store_f32(out, simd128::lanes::log_lanes(simd128::lanes::load_f32(in)));
            for (int j = 0; j < 4; ++j) {
                float const expected = log_f32(in[j]);
                ++checks;
                if (!same(out[j], expected) && ++failures <= 40)
                    std::printf("FAIL log_lanes of 0x%08x: 0x%08x, log_f32 0x%08x\n", std::bit_cast<std::uint32_t>(in[j]),
                                std::bit_cast<std::uint32_t>(out[j]), std::bit_cast<std::uint32_t>(expected));
            }
        }
    };
    compare(0x3d800000u, 0x417ffffcu, 1); // 1/16 up to 16
    compare(0u, 0xfffffff0u, 4099);
}

} // namespace
} // namespace kelvara

int main() {
    kelvara::logarithm_block();
    kelvara::int8_forms();
    kelvara::binary_forms();
    kelvara::spatial_forms();
    kelvara::divergence_forms();
    std::printf("%ld checks, %d failures\n", kelvara::checks, kelvara::failures);
    return kelvara::failures == 0 ? 0 : 1;
}
