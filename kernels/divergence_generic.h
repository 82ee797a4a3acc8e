// The wider forms of the pairwise divergences (Kullback-Leibler and
// Jensen-Shannon of binary64, binary32 and binary16 elements), written once
// over the lane types of kernels/lanes.h. Private to the kernel library. No
// include guard: kernels/divergence.cpp includes it once per instruction set,
// inside that set's namespace (kelvara::avx2, kelvara::avx512), with
// KELVARA_DIVERGENCE_INLINE (the set's target, always inlined) and
// KELVARA_DIVERGENCE_ENTRY (the set's target) defined. It defines the forms
// that kernels/dispatch.h declares for the divergences.
//
// A block is `width` elements. Its ratios are formed in binary64 lanes (two
// halves of f64s), narrowed into one f32s, and their logarithms taken
// together by log_lanes (kernels/log_block.h: log_f32's bits in every lane);
// the products are rounded in the element's format, in lanes. Each lane
// takes exactly the steps of the one-at-a-time form (binary32_steps.h and the
// binary64 sums of divergence.cpp): binary16 words are decoded by load_f16,
// which gives binary32_of's value for every word. Then the block's terms
// enter the one running sum one at a time, in index order, a's term before
// b's in Jensen-Shannon. So every form gives the bits of the baseline. The
// elements after the last whole block go one at a time, by those same steps.
//
// The loop is software-pipelined: each iteration forms the ratios and the
// logarithms of one block while it adds the terms of the block before to the
// running sum, and those additions are spread between the logarithms rather
// than left in one run after them. The sum is a chain of dependent additions
// that retire one per addition latency; clustered, a block's worth of them
// holds up every instruction behind it (the reorder window fills), while
// spread through the next block's work they overlap it. The additions and
// their order are the same as in the one-at-a-time form, so the bits are.

namespace divergence_lanes {
namespace {

using namespace lanes;

// A block of elements as binary32 lanes.
KELVARA_DIVERGENCE_INLINE f32s load_block(float const* p) { return load_f32(p); }
KELVARA_DIVERGENCE_INLINE f32s load_block(std::uint16_t const* p) { return load_f16(p); }

KELVARA_DIVERGENCE_INLINE f64s plus_epsilon(f64s p) { return add(p, broadcast_f64(divergence_epsilon)); }

// The binary64 quotients p / q of two halves, narrowed into one register.
KELVARA_DIVERGENCE_INLINE f32s narrowed_ratios(f64s p_lo, f64s q_lo, f64s p_hi, f64s q_hi) {
    return narrow(div(p_lo, q_lo), div(p_hi, q_hi));
}

// Each kernel's block: `ratios` loads the block at element i and forms its
// `logs` registers of ratios; `terms` forms the products from their
// logarithms and stores them, the terms of a at t[0, width) and, in
// Jensen-Shannon, those of b at t[width, 2 width); `finish` takes the
// elements from i on one at a time, continuing the sum, and finishes it.

template <class element> struct kullbackleibler32 {
    using sum = float;
    static constexpr int logs = 1;
    struct block {
        f32s x;
        f32s r[1];
    };
    KELVARA_DIVERGENCE_INLINE static block ratios(element const* a, element const* b, std::size_t i) {
        f32s const x = load_block(a + i), y = load_block(b + i);
        return {x, {narrowed_ratios(plus_epsilon(widen_lo(x)), plus_epsilon(widen_lo(y)), plus_epsilon(widen_hi(x)),
                                    plus_epsilon(widen_hi(y)))}};
    }
    KELVARA_DIVERGENCE_INLINE static void terms(block const& k, f32s const* L, float* t) { store_f32(t, mul(L[0], k.x)); }
    KELVARA_DIVERGENCE_INLINE static distance_f32 finish(element const* a, element const* b, std::size_t i, std::size_t n,
                                                         float s) {
        return canonical(kullbackleibler_sum(a, b, i, n, s));
    }
};

template <class element> struct jensenshannon32 {
    using sum = float;
    static constexpr int logs = 2;
    struct block {
        f32s x, y;
        f32s r[2];
    };
    KELVARA_DIVERGENCE_INLINE static block ratios(element const* a, element const* b, std::size_t i) {
        f32s const x = load_block(a + i), y = load_block(b + i);
        // The mean's sum is binary32, rounded before it is halved.
        f32s const h = mul(add(x, y), broadcast_f32(0.5f));
        f64s const m_lo = plus_epsilon(widen_lo(h)), m_hi = plus_epsilon(widen_hi(h));
        return {x, y,
                {narrowed_ratios(plus_epsilon(widen_lo(x)), m_lo, plus_epsilon(widen_hi(x)), m_hi),
                 narrowed_ratios(plus_epsilon(widen_lo(y)), m_lo, plus_epsilon(widen_hi(y)), m_hi)}};
    }
    KELVARA_DIVERGENCE_INLINE static void terms(block const& k, f32s const* L, float* t) {
        store_f32(t, mul(L[0], k.x));
        store_f32(t + width, mul(L[1], k.y));
    }
    KELVARA_DIVERGENCE_INLINE static distance_f32 finish(element const* a, element const* b, std::size_t i, std::size_t n,
                                                         float s) {
        return canonical(jensenshannon_sum(a, b, i, n, s) * 0.5f);
    }
};

// Binary64: a block is two f64s of each vector; the logarithm is binary32,
// of the narrowed ratio, widened before it is multiplied.
struct kullbackleibler64 {
    using sum = double;
    static constexpr int logs = 1;
    struct block {
        f64s x0, x1;
        f32s r[1];
    };
    KELVARA_DIVERGENCE_INLINE static block ratios(double const* a, double const* b, std::size_t i) {
        f64s const x0 = load_f64(a + i), x1 = load_f64(a + i + width / 2);
        f64s const y0 = load_f64(b + i), y1 = load_f64(b + i + width / 2);
        return {x0, x1, {narrowed_ratios(plus_epsilon(x0), plus_epsilon(y0), plus_epsilon(x1), plus_epsilon(y1))}};
    }
    KELVARA_DIVERGENCE_INLINE static void terms(block const& k, f32s const* L, double* t) {
        store_f64(t, mul(widen_lo(L[0]), k.x0));
        store_f64(t + width / 2, mul(widen_hi(L[0]), k.x1));
    }
    KELVARA_DIVERGENCE_INLINE static distance_f32 finish(double const* a, double const* b, std::size_t i, std::size_t n,
                                                         double s) {
        return canonical(static_cast<float>(kullbackleibler_f64_sum(a, b, i, n, s)));
    }
};

struct jensenshannon64 {
    using sum = double;
    static constexpr int logs = 2;
    struct block {
        f64s x0, x1, y0, y1;
        f32s r[2];
    };
    KELVARA_DIVERGENCE_INLINE static block ratios(double const* a, double const* b, std::size_t i) {
        f64s const x0 = load_f64(a + i), x1 = load_f64(a + i + width / 2);
        f64s const y0 = load_f64(b + i), y1 = load_f64(b + i + width / 2);
        f64s const half = broadcast_f64(0.5);
        f64s const m0 = plus_epsilon(mul(add(x0, y0), half)), m1 = plus_epsilon(mul(add(x1, y1), half));
        return {x0, x1, y0, y1,
                {narrowed_ratios(plus_epsilon(x0), m0, plus_epsilon(x1), m1),
                 narrowed_ratios(plus_epsilon(y0), m0, plus_epsilon(y1), m1)}};
    }
    KELVARA_DIVERGENCE_INLINE static void terms(block const& k, f32s const* L, double* t) {
        store_f64(t, mul(widen_lo(L[0]), k.x0));
        store_f64(t + width / 2, mul(widen_hi(L[0]), k.x1));
        store_f64(t + width, mul(widen_lo(L[1]), k.y0));
        store_f64(t + width + width / 2, mul(widen_hi(L[1]), k.y1));
    }
    KELVARA_DIVERGENCE_INLINE static distance_f32 finish(double const* a, double const* b, std::size_t i, std::size_t n,
                                                         double s) {
        return jensenshannon_f64_finish(jensenshannon_f64_sum(a, b, i, n, s));
    }
};

// The terms of elements [from, to) of a stored block, in index order; in
// Jensen-Shannon each element's term of a, then its term of b.
template <int logs, int from, int to, class sum> KELVARA_DIVERGENCE_INLINE void add_terms(sum& s, sum const* t) {
    for (int j = from; j < to; ++j)
        for (int l = 0; l < logs; ++l) s += t[l * width + j];
}

// The additions of a block are cut into logs + 1 runs of near-equal length,
// one before each logarithm of the next block and one after the last; run r
// (from 1) ends at element run_end(r).
template <int logs> constexpr int run_end(int r) { return r > logs ? width : (r * width + logs) / (logs + 1); }

// The running sum over the whole blocks from element 0, and in *end where
// they end.
template <class K, class element>
KELVARA_DIVERGENCE_INLINE typename K::sum blocks(element const* a, element const* b, std::size_t n, std::size_t* end) {
    using sum = typename K::sum;
    constexpr int logs = K::logs;
    sum s = 0;
    std::size_t i = 0;
    if (n >= static_cast<std::size_t>(width)) {
        alignas(64) sum t[logs * width];
        {
            typename K::block const first = K::ratios(a, b, 0);
            f32s L[logs];
            L[0] = log_lanes(first.r[0]);
            if constexpr (logs == 2) L[1] = log_lanes(first.r[1]);
            K::terms(first, L, t);
        }
        constexpr int end1 = run_end<logs>(1), end2 = run_end<logs>(2);
        for (i = width; i + width <= n; i += width) {
            typename K::block const k = K::ratios(a, b, i);
            f32s L[logs];
            add_terms<logs, 0, end1>(s, t);
            L[0] = log_lanes(k.r[0]);
            add_terms<logs, end1, end2>(s, t);
            if constexpr (logs == 2) {
                L[1] = log_lanes(k.r[1]);
                add_terms<logs, end2, width>(s, t);
            }
            K::terms(k, L, t);
        }
        add_terms<logs, 0, width>(s, t);
    }
    *end = i;
    return s;
}

} // namespace
} // namespace divergence_lanes

// A whole kernel: the blocks, then the elements after them and the finish.
template <class K, class element>
KELVARA_DIVERGENCE_INLINE distance_f32 divergence(void const* a_, void const* b_, std::size_t n) {
    auto const a = static_cast<element const*>(a_), b = static_cast<element const*>(b_);
    std::size_t i;
    typename K::sum const s = divergence_lanes::blocks<K>(a, b, n, &i);
    return K::finish(a, b, i, n, s);
}

KELVARA_DIVERGENCE_ENTRY distance_f32 kullbackleibler_f64(void const* a, void const* b, std::size_t n, std::size_t) {
    return divergence<divergence_lanes::kullbackleibler64, double>(a, b, n);
}

KELVARA_DIVERGENCE_ENTRY distance_f32 jensenshannon_f64(void const* a, void const* b, std::size_t n, std::size_t) {
    return divergence<divergence_lanes::jensenshannon64, double>(a, b, n);
}

KELVARA_DIVERGENCE_ENTRY distance_f32 kullbackleibler_f32(void const* a, void const* b, std::size_t n, std::size_t) {
    return divergence<divergence_lanes::kullbackleibler32<float>, float>(a, b, n);
}

KELVARA_DIVERGENCE_ENTRY distance_f32 jensenshannon_f32(void const* a, void const* b, std::size_t n, std::size_t) {
    return divergence<divergence_lanes::jensenshannon32<float>, float>(a, b, n);
}

// Binary16 words take their binary32 twins' steps, decoded as they are read.
KELVARA_DIVERGENCE_ENTRY distance_f32 kullbackleibler_f16(void const* a, void const* b, std::size_t n, std::size_t) {
    return divergence<divergence_lanes::kullbackleibler32<std::uint16_t>, std::uint16_t>(a, b, n);
}

KELVARA_DIVERGENCE_ENTRY distance_f32 jensenshannon_f16(void const* a, void const* b, std::size_t n, std::size_t) {
    return divergence<divergence_lanes::jensenshannon32<std::uint16_t>, std::uint16_t>(a, b, n);
}
