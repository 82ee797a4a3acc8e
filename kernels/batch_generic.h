// The batch algorithms, written once over the lane types of kernels/lanes.h.
// Private to the kernel library. No include guard: kernels/batch.cpp and
// kernels/batch_wide.cpp include it once per instruction set, inside that
// set's namespace, after `using namespace <set>::lanes;` and with
// KELVARA_BATCH_INLINE (the set's target, always inlined) and
// KELVARA_BATCH_ENTRY (the set's target) defined.
//
// How many pairs run at once. A tile is R queries by G blocks of 16 vectors;
// each (query, vector) pair owns one lane of one accumulator register, and
// the loop over the dimension adds one term to every lane per element: the
// term of element k of the pair, formed exactly as the pairwise kernel forms
// it, added after the term of element k - 1. No lane ever sees another
// pair's terms, no sum is split or regrouped, no product is fused into its
// addition. What runs in parallel is different pairs, never different
// elements of one pair. The integer sums (int8 products, bit counts) wrap
// modulo 2^32 and may be grouped freely, so there four elements share a lane
// step and identities such as Σ(a-b)² = Σa² + Σb² - 2Σab hold exactly.
//
// The vectors come as whole blocks of the packed layout (kernels/batch.h):
// group row t of a block holds element group t of its 16 vectors side by
// side, so one load gives one element of `width` vectors. Plain rows and the
// last partial block of a packing are first packed into such blocks in
// scratch memory, a panel at a time; one query takes them straight from
// where they are where the instance can (rows_direct).

constexpr std::size_t block = packed_block;

// --- the families -------------------------------------------------------------
// Each family gives: acc (one register of running sums), vec (what one load
// gives), qv (a query element broadcast), result (a lane's sum in memory),
// lanes_per_reg, regs_per_block, reg_bytes, row_bytes (one group row of a
// block), rows and blocks (the tile), zero, load, query, step, store.

// Binary32 products, from binary32 or binary16 elements: inner and cosine.
template <bool half> struct dot32 {
    using acc = f32s;
    using vec = f32s;
    using qv = f32s;
    using result = float;
    static constexpr int lanes_per_reg = width;
    static constexpr int regs_per_block = static_cast<int>(block) / width;
    static constexpr std::size_t esize = half ? 2 : 4;
    static constexpr std::size_t reg_bytes = width * esize;
    static constexpr std::size_t row_bytes = block * esize;
    static constexpr int rows = width == 4 ? 2 : 6;
    static constexpr int blocks = width == 16 ? 4 : 1;
    // With many queries, AVX-512 takes 24 of them against one block: each
    // query element is then used by one multiplication only, which takes it
    // straight from memory as a broadcast operand, where a shared broadcast
    // register costs a shuffle of the floating-point units for every
    // element of every query.
    static constexpr int tall_rows = width == 16 ? 24 : 0;
    KELVARA_BATCH_INLINE static acc zero() { return broadcast_f32(0.0f); }
    KELVARA_BATCH_INLINE static vec load(unsigned char const* p) {
        if constexpr (half) return load_f16(p);
        else return load_f32(p);
    }
    KELVARA_BATCH_INLINE static qv query(unsigned char const* q, std::size_t t) {
        float x;
        std::memcpy(&x, q + 4 * t, 4);
        return broadcast_f32(x);
    }
    KELVARA_BATCH_INLINE static void step(acc& s, qv const& x, vec const& y) { s = add(s, mul(x, y)); }
    KELVARA_BATCH_INLINE static void store(result* p, acc s) { store_f32(p, s); }
    KELVARA_BATCH_INLINE static acc reload(result const* p) { return load_f32(p); }
    static constexpr std::size_t q_group_bytes = 4;
    static constexpr std::size_t k_chunk = 256;
};

// Binary32 squared differences: d = y - x, then d·d. The pairwise kernel
// takes x - y; rounding to nearest is symmetric, so y - x is exactly its
// negation and the square is the same to the bit (NaN where it is NaN).
// The query's element is the subtrahend so that, in the tall tile, the
// subtraction takes it straight from memory as a broadcast operand.
template <bool half> struct sq32 : dot32<half> {
    using typename dot32<half>::acc;
    using typename dot32<half>::vec;
    using typename dot32<half>::qv;
    KELVARA_BATCH_INLINE static void step(acc& s, qv const& x, vec const& y) {
        f32s const d = sub(y, x);
        s = add(s, mul(d, d));
    }
#if defined(KELVARA_BATCH_SUB_ON_MULTIPLIER)
    // The same term with its subtraction on the multiply-add unit (exactly
    // rounded, see lanes.h): the tile takes every other accumulator so, and
    // each unit then does half of the three operations per term.
    static constexpr bool has_step_on_multiplier = true;
    KELVARA_BATCH_INLINE static void step_on_multiplier(acc& s, qv const& x, vec const& y) {
        f32s const d = sub_on_multiplier(y, x);
        s = add(s, mul(d, d));
    }
#endif
};

// Binary64.
struct dot64 {
    using acc = f64s;
    using vec = f64s;
    using qv = f64s;
    using result = double;
    static constexpr int lanes_per_reg = width / 2;
    static constexpr int regs_per_block = 2 * static_cast<int>(block) / width;
    static constexpr std::size_t reg_bytes = width / 2 * 8;
    static constexpr std::size_t row_bytes = block * 8;
    static constexpr int rows = width == 16 ? 6 : width == 8 ? 2 : 1;
    static constexpr int blocks = width == 16 ? 2 : 1;
    KELVARA_BATCH_INLINE static acc zero() { return broadcast_f64(0.0); }
    KELVARA_BATCH_INLINE static vec load(unsigned char const* p) { return load_f64(p); }
    KELVARA_BATCH_INLINE static qv query(unsigned char const* q, std::size_t t) {
        double x;
        std::memcpy(&x, q + 8 * t, 8);
        return broadcast_f64(x);
    }
    KELVARA_BATCH_INLINE static void step(acc& s, qv const& x, vec const& y) { s = add(s, mul(x, y)); }
    KELVARA_BATCH_INLINE static void store(result* p, acc s) { store_f64(p, s); }
    KELVARA_BATCH_INLINE static acc reload(result const* p) { return load_f64(p); }
    static constexpr std::size_t q_group_bytes = 8;
    static constexpr std::size_t k_chunk = 128;
};

struct sq64 : dot64 {
    KELVARA_BATCH_INLINE static void step(acc& s, qv const& x, vec const& y) {
        f64s const d = sub(x, y);
        s = add(s, mul(d, d));
    }
};

// Four signed bytes per lane: Σ a·b (biased by 128·Σb where the set's
// instruction takes unsigned queries).
struct dot8 {
    using acc = i32s;
    using vec = i32s;
    using qv = i8q;
    using result = std::uint32_t;
    static constexpr int lanes_per_reg = width;
    static constexpr int regs_per_block = static_cast<int>(block) / width;
    static constexpr std::size_t reg_bytes = width * 4;
    static constexpr std::size_t row_bytes = block * 4;
    // AVX-512: 8 queries by 3 blocks, 24 sums as with 6 by 4, but 64 and
    // 256 queries fill whole tiles (6 leave 4 over, taken a row at a time
    // where a lone query's few chains wait on the products' latency).
    static constexpr int rows = width == 16 ? 8 : width == 8 ? 4 : 2;
    static constexpr int blocks = width == 16 ? 3 : 1;
    KELVARA_BATCH_INLINE static acc zero() { return broadcast_i32(0); }
    KELVARA_BATCH_INLINE static vec load(unsigned char const* p) { return load_i32(p); }
    KELVARA_BATCH_INLINE static qv query(unsigned char const* q, std::size_t t) {
        std::uint32_t x;
        std::memcpy(&x, q + 4 * t, 4);
        return query_i8(x);
    }
    KELVARA_BATCH_INLINE static void step(acc& s, qv const& x, vec const& y) { s = dot_i8(s, x, y); }
    KELVARA_BATCH_INLINE static void store(result* p, acc s) { store_i32(p, s); }
    KELVARA_BATCH_INLINE static acc reload(result const* p) { return load_i32(p); }
    static constexpr std::size_t q_group_bytes = 4;
    static constexpr std::size_t k_chunk = 256;
};

// Four bytes of bits per lane: the count of a & b.
struct and8 : dot8 {
    using qv = i32s;
    KELVARA_BATCH_INLINE static qv query(unsigned char const* q, std::size_t t) {
        std::uint32_t x;
        std::memcpy(&x, q + 4 * t, 4);
        return broadcast_i32(x);
    }
    KELVARA_BATCH_INLINE static void step(acc& s, qv const& x, vec const& y) { s = add(s, popcount(and_bits(x, y))); }
};

// The divergences of binary32 (or binary16) elements: the ratio's binary64
// steps in two halves of f64 lanes, its logarithm in f32 lanes, the term and
// the running sum binary32.
struct kl_query {
    f32s x;  // the query's element
    f64s xe; // widened, plus ε
};
template <bool half> struct kl32 : dot32<half> {
    using acc = f32s;
    using vec = f32s;
    using qv = kl_query;
    static constexpr int rows = 1;
    static constexpr int blocks = 1;
    KELVARA_BATCH_INLINE static qv query(unsigned char const* q, std::size_t t) {
        float x;
        std::memcpy(&x, q + 4 * t, 4);
        return {broadcast_f32(x), broadcast_f64(double{x} + divergence_epsilon)};
    }
    KELVARA_BATCH_INLINE static void step(acc& s, qv const& q, vec const& y) {
        f64s const e = broadcast_f64(divergence_epsilon);
        f32s const r = narrow(div(q.xe, add(widen_lo(y), e)), div(q.xe, add(widen_hi(y), e)));
        s = add(s, mul(log_lanes(r), q.x));
    }
};

template <bool half> struct js32 : kl32<half> {
    using acc = f32s;
    using vec = f32s;
    using qv = kl_query;
    KELVARA_BATCH_INLINE static void step(acc& s, qv const& q, vec const& y) {
        f64s const e = broadcast_f64(divergence_epsilon);
        // The mean's sum is binary32, rounded before it is halved.
        f32s const h = mul(add(q.x, y), broadcast_f32(0.5f));
        f64s const m_lo = add(widen_lo(h), e), m_hi = add(widen_hi(h), e);
        f32s const rx = narrow(div(q.xe, m_lo), div(q.xe, m_hi));
        f32s const ry = narrow(div(add(widen_lo(y), e), m_lo), div(add(widen_hi(y), e), m_hi));
        // The term of the query enters the sum before the term of the vector.
        s = add(s, mul(log_lanes(rx), q.x));
        s = add(s, mul(log_lanes(ry), y));
    }
};

// The divergences of binary64 elements: sums and terms binary64, the
// logarithm binary32 of the narrowed ratio. One "register" is two f64s, so
// that their narrowed ratios fill one f32s for the logarithm.
struct f64_pair {
    f64s lo, hi;
};
struct kl64_query {
    f64s x, xe;
};
struct kl64 {
    using acc = f64_pair;
    using vec = f64_pair;
    using qv = kl64_query;
    using result = double;
    static constexpr int lanes_per_reg = width;
    static constexpr int regs_per_block = static_cast<int>(block) / width;
    static constexpr std::size_t reg_bytes = width * 8;
    static constexpr std::size_t row_bytes = block * 8;
    static constexpr int rows = 1;
    static constexpr int blocks = 1;
    KELVARA_BATCH_INLINE static acc zero() { return {broadcast_f64(0.0), broadcast_f64(0.0)}; }
    KELVARA_BATCH_INLINE static vec load(unsigned char const* p) { return {load_f64(p), load_f64(p + width / 2 * 8)}; }
    KELVARA_BATCH_INLINE static qv query(unsigned char const* q, std::size_t t) {
        double x;
        std::memcpy(&x, q + 8 * t, 8);
        return {broadcast_f64(x), broadcast_f64(x + divergence_epsilon)};
    }
    KELVARA_BATCH_INLINE static void step(acc& s, qv const& q, vec const& y) {
        f64s const e = broadcast_f64(divergence_epsilon);
        f32s const L = log_lanes(narrow(div(q.xe, add(y.lo, e)), div(q.xe, add(y.hi, e))));
        s.lo = add(s.lo, mul(widen_lo(L), q.x));
        s.hi = add(s.hi, mul(widen_hi(L), q.x));
    }
    KELVARA_BATCH_INLINE static void store(result* p, acc s) {
        store_f64(p, s.lo);
        store_f64(p + width / 2, s.hi);
    }
    KELVARA_BATCH_INLINE static acc reload(result const* p) { return {load_f64(p), load_f64(p + width / 2)}; }
    static constexpr std::size_t q_group_bytes = 8;
    static constexpr std::size_t k_chunk = 128;
};

struct js64 : kl64 {
    KELVARA_BATCH_INLINE static void step(acc& s, qv const& q, vec const& y) {
        f64s const e = broadcast_f64(divergence_epsilon), half = broadcast_f64(0.5);
        f64s const m_lo = add(mul(add(q.x, y.lo), half), e), m_hi = add(mul(add(q.x, y.hi), half), e);
        f32s const L1 = log_lanes(narrow(div(q.xe, m_lo), div(q.xe, m_hi)));
        s.lo = add(s.lo, mul(widen_lo(L1), q.x));
        s.hi = add(s.hi, mul(widen_hi(L1), q.x));
        f32s const L2 = log_lanes(narrow(div(add(y.lo, e), m_lo), div(add(y.hi, e), m_hi)));
        s.lo = add(s.lo, mul(widen_lo(L2), y.lo));
        s.hi = add(s.hi, mul(widen_hi(L2), y.hi));
    }
};

// --- the tile -------------------------------------------------------------------
// Whether a family has a second form of its step for the other unit.
template <class F> constexpr bool step_on_multiplier = requires { F::has_step_on_multiplier; };

// R prepared queries (q, q + q_pitch, ...) against G blocks at base, base +
// block_stride, ...; T group rows. The running sums go to acc[r * pitch +
// lane]; with resume they start from what acc holds, the sums of the group
// rows before these (stored and reloaded exactly, so a pair's sum goes on as
// if it had never paused), else from +0.
template <class F, int R, int G>
KELVARA_BATCH_INLINE void tile(unsigned char const* q, std::size_t q_pitch, unsigned char const* base,
                               std::size_t block_stride, std::size_t T, bool resume, typename F::result* acc,
                               std::size_t pitch) {
    constexpr int V = F::regs_per_block, C = G * V;
    typename F::acc s[R][C];
#pragma GCC unroll 32
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 32
        for (int c = 0; c < C; ++c)
            s[r][c] = resume ? F::reload(acc + static_cast<std::size_t>(r) * pitch + c * F::lanes_per_reg) : F::zero();
    for (std::size_t t = 0; t < T; ++t) {
        typename F::vec y[C];
#pragma GCC unroll 32
        for (int c = 0; c < C; ++c)
            y[c] = F::load(base + static_cast<std::size_t>(c / V) * block_stride + t * F::row_bytes +
                           static_cast<std::size_t>(c % V) * F::reg_bytes);
#pragma GCC unroll 32
        for (int r = 0; r < R; ++r) {
            typename F::qv const x = F::query(q + static_cast<std::size_t>(r) * q_pitch, t);
#pragma GCC unroll 32
            for (int c = 0; c < C; ++c) {
                if constexpr (step_on_multiplier<F>)
                    if ((r * C + c) % 2 == 1) {
                        F::step_on_multiplier(s[r][c], x, y[c]);
                        continue;
                    }
                F::step(s[r][c], x, y[c]);
            }
        }
    }
#pragma GCC unroll 32
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 32
        for (int c = 0; c < C; ++c) F::store(acc + static_cast<std::size_t>(r) * pitch + c * F::lanes_per_reg, s[r][c]);
}

// A tile of rr <= R queries and G blocks: the whole tile, or its rows one at
// a time (a few instances per family and G, not one per row count: the
// code size and the build time stay small); a tall tile's rows eight at a
// time first, since one row against one block is one chain of additions.
template <class F, int R, int G>
KELVARA_BATCH_INLINE void tile_rows(int rr, unsigned char const* q, std::size_t q_pitch, unsigned char const* base,
                                    std::size_t block_stride, std::size_t T, bool resume, typename F::result* acc,
                                    std::size_t pitch) {
    if (rr == R) return tile<F, R, G>(q, q_pitch, base, block_stride, T, resume, acc, pitch);
    if constexpr (R > 8)
        for (; rr >= 8; rr -= 8) {
            tile<F, 8, G>(q, q_pitch, base, block_stride, T, resume, acc, pitch);
            q += 8 * q_pitch;
            acc += 8 * pitch;
        }
    for (int r = 0; r < rr; ++r)
        tile<F, 1, G>(q + static_cast<std::size_t>(r) * q_pitch, q_pitch, base, block_stride, T, resume,
                      acc + static_cast<std::size_t>(r) * pitch, pitch);
}

// The same for g <= G blocks, by the tile of exactly g blocks: with one
// query (or a few) a lone block is one chain of additions, bound by their
// latency, where g blocks side by side run g chains at once.
template <class F, int R, int G>
KELVARA_BATCH_INLINE void tile_blocks(std::size_t g, int rr, unsigned char const* q, std::size_t q_pitch,
                                      unsigned char const* base, std::size_t block_stride, std::size_t T, bool resume,
                                      typename F::result* acc, std::size_t pitch) {
    if constexpr (G > 1)
        if (g < static_cast<std::size_t>(G))
            return tile_blocks<F, R, G - 1>(g, rr, q, q_pitch, base, block_stride, T, resume, acc, pitch);
    tile_rows<F, R, G>(rr, q, q_pitch, base, block_stride, T, resume, acc, pitch);
}

// --- one query against plain rows ------------------------------------------------------
// Whether the instance transposes 16 rows in registers (load_transposed16),
// and whether a family takes its vectors as binary32 words that way.
template <class V>
constexpr bool has_transposed_loads = requires(unsigned char const* p, std::size_t n, V* out) {
    load_transposed16(p, n, n, out);
};
template <class F>
constexpr bool rows_in_registers =
    has_transposed_loads<f32s> && (std::is_same_v<F, dot32<false>> || std::is_same_v<F, sq32<false>>);

// One query against count <= 16 plain rows (rows + j * stride) as one block:
// each 16 elements of the 16 rows transposed in registers and fed straight
// to the steps, element after element, so that lane j takes the terms of
// row j in index order, as the tile does from a packed block. For one query
// a panel would be written and read back once each, which costs more than
// the arithmetic. With norms, bb of every row too (the cosines), in the
// same order as vector_norms_f32. The elements past the last 16 go through
// transpose16_u32 into a small block on the stack. The sums go to acc + P *
// block (bb + P * block).
//
// Beside the rows, P whole packed blocks (packed + c * bbytes, c < P) take
// their steps in the same loop, their sums to acc + c * block: the rows
// after the last whole block of a packing are one block's chain of d
// dependent additions, which alone would cost their full latency; next to
// the packed blocks' chains it is one chain among several.
//
// The next block's rows (next_count of them, from rows + 16 * stride) are
// prefetched, the line of each row that this block's step reads at the
// same offset: from memory they then arrive while this block is computed.
// A hint only, inside the caller's rows.
template <class F, bool norms, int P>
KELVARA_BATCH_INLINE void rows_direct(unsigned char const* q, unsigned char const* packed, std::size_t bbytes,
                                      unsigned char const* rows, std::size_t count, std::size_t stride, std::size_t d,
                                      std::size_t next_count, float* acc, float* bb) {
    constexpr int C = P + 1; // the packed blocks' chains, then the rows'
    f32s s[C], nb[C];
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) s[c] = nb[c] = F::zero();
    unsigned char const* const next = rows + block * stride;
    std::size_t u = 0;
    if constexpr (has_transposed_loads<f32s>)
        for (; u + 16 <= d; u += 16) {
#if defined(__GNUC__)
            for (std::size_t j = 0; j < next_count; ++j) __builtin_prefetch(next + j * stride + 4 * u, 0, 2);
#endif
            typename F::vec w[16];
            load_transposed16(rows + 4 * u, count, stride, w);
#pragma GCC unroll 16
            for (int k = 0; k < 16; ++k) {
                std::size_t const t = u + static_cast<std::size_t>(k);
                typename F::qv const x = F::query(q, t);
#pragma GCC unroll 4
                for (int c = 0; c < P; ++c) {
                    f32s const y = F::load(packed + static_cast<std::size_t>(c) * bbytes + t * F::row_bytes);
                    F::step(s[c], x, y);
                    if constexpr (norms) nb[c] = add(nb[c], mul(y, y));
                }
                F::step(s[P], x, w[k]);
                if constexpr (norms) nb[P] = add(nb[P], mul(w[k], w[k]));
            }
        }
    if (u < d) {
        alignas(64) unsigned char rest[16 * 64];
        transpose16_u32(rows + 4 * u, count, stride, d - u, rest);
        for (std::size_t t = u; t < d; ++t) {
            typename F::qv const x = F::query(q, t);
#pragma GCC unroll 4
            for (int c = 0; c < C; ++c) {
                f32s const y = c < P ? F::load(packed + static_cast<std::size_t>(c) * bbytes + t * F::row_bytes)
                                     : load_f32(rest + 64 * (t - u));
                F::step(s[c], x, y);
                if constexpr (norms) nb[c] = add(nb[c], mul(y, y));
            }
        }
    }
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) {
        store_f32(acc + static_cast<std::size_t>(c) * block, s[c]);
        if constexpr (norms) store_f32(bb + static_cast<std::size_t>(c) * block, nb[c]);
    }
}

// rows_direct with the P = g whole packed blocks beside the rows, 1 <= g < G:
// run_family gives the rows at most G - 1 blocks (a last group of G leaves
// one of its blocks to them), so no instance is made for P = G, the widest
// and the slowest to compile.
template <class F, bool norms, int G>
KELVARA_BATCH_INLINE void rows_beside_blocks(std::size_t g, unsigned char const* q, unsigned char const* packed,
                                             std::size_t bbytes, unsigned char const* rows, std::size_t count,
                                             std::size_t stride, std::size_t d, float* acc, float* bb) {
    if constexpr (G > 2)
        if (g < static_cast<std::size_t>(G - 1))
            return rows_beside_blocks<F, norms, G - 1>(g, q, packed, bbytes, rows, count, stride, d, acc, bb);
    rows_direct<F, norms, G - 1>(q, packed, bbytes, rows, count, stride, d, 0, acc, bb);
}

// --- the vectors' own sums ------------------------------------------------------------
// bb of the cosines (binary32 or binary64, in index order as the pairwise
// kernel adds it), and for the byte types Σb² and Σb (int8) or the bit count
// (bits), for the g blocks at base; with resume, going on from what out holds.
template <bool half>
KELVARA_BATCH_ENTRY void vector_norms_f32(unsigned char const* base, std::size_t block_stride, std::size_t g,
                                          std::size_t T, bool resume, float* out) {
    using F = dot32<half>;
    for (std::size_t k = 0; k < g; ++k)
        for (int v = 0; v < F::regs_per_block; ++v) {
            f32s s = resume ? load_f32(out + k * block + v * width) : broadcast_f32(0.0f);
            unsigned char const* p = base + k * block_stride + v * F::reg_bytes;
            for (std::size_t t = 0; t < T; ++t) {
                f32s const y = F::load(p + t * F::row_bytes);
                s = add(s, mul(y, y));
            }
            store_f32(out + k * block + v * width, s);
        }
}

KELVARA_BATCH_ENTRY void vector_norms_f64(unsigned char const* base, std::size_t block_stride, std::size_t g,
                                          std::size_t T, bool resume, double* out) {
    using F = dot64;
    for (std::size_t k = 0; k < g; ++k)
        for (int v = 0; v < F::regs_per_block; ++v) {
            f64s s = resume ? load_f64(out + k * block + v * F::lanes_per_reg) : broadcast_f64(0.0);
            unsigned char const* p = base + k * block_stride + v * F::reg_bytes;
            for (std::size_t t = 0; t < T; ++t) {
                f64s const y = load_f64(p + t * F::row_bytes);
                s = add(s, mul(y, y));
            }
            store_f64(out + k * block + v * F::lanes_per_reg, s);
        }
}

// Σb² to squares, and Σb to sums (int8) or the bit count to squares (bits).
KELVARA_BATCH_ENTRY void vector_norms_bytes(bool bits, unsigned char const* base, std::size_t block_stride,
                                            std::size_t g, std::size_t T, bool resume, std::uint32_t* squares,
                                            std::uint32_t* sums) {
    using F = dot8;
    for (std::size_t k = 0; k < g; ++k)
        for (int v = 0; v < F::regs_per_block; ++v) {
            i32s sq = resume ? load_i32(squares + k * block + v * width) : broadcast_i32(0);
            i32s su = resume ? load_i32(sums + k * block + v * width) : broadcast_i32(0);
            unsigned char const* p = base + k * block_stride + v * F::reg_bytes;
            if (bits) {
                for (std::size_t t = 0; t < T; ++t) sq = add(sq, popcount(load_i32(p + t * F::row_bytes)));
            } else {
                for (std::size_t t = 0; t < T; ++t) {
                    i32s const y = load_i32(p + t * F::row_bytes);
                    sq = square_i8(sq, y);
                    su = sum_i8(su, y);
                }
            }
            store_i32(squares + k * block + v * width, sq);
            store_i32(sums + k * block + v * width, su);
        }
}

// --- the finishes, as the pairwise kernels finish -------------------------------------
// A row of results at a time, each kind in a loop of its own. The cosines
// take their reciprocal norms ready-made: 1/√aa depends on the query alone
// and 1/√bb on the vector alone, and each is computed by the very steps of
// the pairwise finish (binary32 root, then binary32 reciprocal), so only the
// two products and the difference remain per pair, in the pairwise order.
KELVARA_BATCH_INLINE float canonical_nan(float x) { return x != x ? std::bit_cast<float>(0x7FC00000u) : x; }

KELVARA_BATCH_INLINE float signed_binary32(std::uint32_t x) { return static_cast<float>(static_cast<std::int32_t>(x)); }

KELVARA_BATCH_INLINE float reciprocal_root(float x) {
    float const root = std::sqrt(x);
    return 1.0f / root;
}

// What each query brings to its finishes.
struct query_sums {
    std::uint32_t raw; // int8: aa; bits: |a|
    float r;           // the cosines: 1/√aa
};

KELVARA_BATCH_INLINE void finish_row_f32(metric_kind kind, std::size_t d, float const* a, float ra, float const* rb,
                                         std::size_t count, distance_f32* o) {
    switch (kind) {
    case metric_inner:
        for (std::size_t c = 0; c < count; ++c) o[c] = canonical_nan(1.0f - a[c]);
        return;
    case metric_cosine:
        for (std::size_t c = 0; c < count; ++c) {
            float const p = ra * a[c];
            float const q = rounded(p * rb[c]);
            float const v = 1.0f - q;
            // An IEEE comparison: -0 counts as zero, NaN does not.
            o[c] = d == 0 || a[c] == 0.0f ? 1.0f : canonical_nan(v);
        }
        return;
    case metric_jensenshannon:
        for (std::size_t c = 0; c < count; ++c) o[c] = canonical_nan(a[c] * 0.5f);
        return;
    default:
        for (std::size_t c = 0; c < count; ++c) o[c] = canonical_nan(a[c]);
    }
}

KELVARA_BATCH_INLINE void finish_row_f64(metric_kind kind, std::size_t d, double const* a, float ra, float const* rb,
                                         std::size_t count, distance_f32* o) {
    switch (kind) {
    case metric_inner:
        for (std::size_t c = 0; c < count; ++c) o[c] = canonical_nan(static_cast<float>(1.0 - a[c]));
        return;
    case metric_cosine:
        for (std::size_t c = 0; c < count; ++c) {
            double const p = static_cast<double>(ra) * a[c];
            double const q = rounded(p * static_cast<double>(rb[c]));
            float const v = static_cast<float>(1.0 - q);
            o[c] = d == 0 || a[c] == 0.0 ? 1.0f : canonical_nan(v);
        }
        return;
    case metric_jensenshannon:
        for (std::size_t c = 0; c < count; ++c) o[c] = canonical_nan(static_cast<float>(a[c]) * 0.5f);
        return;
    default:
        for (std::size_t c = 0; c < count; ++c) o[c] = canonical_nan(static_cast<float>(a[c]));
    }
}

// int8: ab (less 128·Σb where biased), aa and bb; sqeuclidean from the three.
KELVARA_BATCH_INLINE void finish_row_i8(metric_kind kind, std::uint32_t const* a, query_sums qs,
                                        std::uint32_t const* bb, std::uint32_t const* sum_b, float const* rb,
                                        std::size_t count, distance_f32* o) {
    for (std::size_t c = 0; c < count; ++c) {
        std::uint32_t ab = a[c];
        if constexpr (dot_i8_biased) ab -= 128u * sum_b[c];
        float v;
        if (kind == metric_sqeuclidean) {
            v = signed_binary32(qs.raw + bb[c] - 2u * ab);
        } else if (ab == 0) {
            v = 1.0f;
        } else {
            float const p = qs.r * signed_binary32(ab);
            float const q = rounded(p * rb[c]);
            v = canonical_nan(1.0f - q);
        }
        o[c] = v;
    }
}

// bits: |a & b|, |a| and |b|.
KELVARA_BATCH_INLINE void finish_row_b8(metric_kind kind, std::uint32_t const* a, std::uint32_t pa,
                                        std::uint32_t const* pb, std::size_t count, distance_f32* o) {
    if (kind == metric_hamming) {
        for (std::size_t c = 0; c < count; ++c) o[c] = signed_binary32(pa + pb[c] - 2u * a[c]);
        return;
    }
    for (std::size_t c = 0; c < count; ++c) {
        std::uint32_t const either = pa + pb[c] - a[c];
        // Two roundings, as the pairwise finish: the quotient, then 1 - it.
        // No branch and no division by zero (an empty union divides 0 by 1
        // and is then replaced by 0), so that the loop runs in lanes.
        float const quotient = signed_binary32(a[c]) / signed_binary32(either == 0 ? 1u : either);
        float const v = 1.0f - quotient;
        o[c] = either == 0 ? 0.0f : v;
    }
}

// --- the driver -------------------------------------------------------------------------
// The most blocks of 16 vectors that any family's tile takes at once.
constexpr std::size_t max_blocks = 4;

// Scratch, one allocation per call: the prepared queries (binary16 decoded
// to binary32, bytes padded to whole lanes), their own sums, and one panel
// of packed blocks for plain rows.
struct scratch_plan {
    std::size_t q_pitch, q_bytes, norms_bytes, panel_bytes;
};

// Group rows [t0, t0 + tn) of one block of the panel, from count rows:
// 32-bit words (binary32, and the byte types' groups of four where the
// dimension has only whole groups) by the set's transposition, the rest as
// batch_detail::pack_piece writes them. Lanes from count on are zeros.
KELVARA_BATCH_ENTRY void pack_panel_piece(datatype type, unsigned char const* rows, std::size_t count,
                                          std::size_t stride, std::size_t d, std::size_t t0, std::size_t tn,
                                          unsigned char* out) {
    if (type == datatype_f32 || ((type == datatype_i8 || type == datatype_b8) && d % 4 == 0)) {
        transpose16_u32(rows + 4 * t0, count, stride, tn, out);
        return;
    }
    batch_detail::pack_piece(type, rows, count, stride, d, t0, tn, out);
}

// A whole block: every group row (pack_vectors packs by the baseline's).
[[maybe_unused]] KELVARA_BATCH_ENTRY void pack_panel_block(datatype type, unsigned char const* rows, std::size_t count,
                                          std::size_t stride, std::size_t d, unsigned char* out) {
    pack_panel_piece(type, rows, count, stride, d, 0, batch_detail::padded_dimension(type, d) / batch_detail::group_of(type),
                     out);
}

// Prefetches count rows of `bytes` bytes, `stride` apart, a line at a time,
// spread over `steps` calls of step(). A hint only: no value depends on it.
struct prefetcher {
    unsigned char const* row; // the row of the next line
    std::size_t stride, row_bytes, at, rows_left, per_step;
    static prefetcher of(unsigned char const* first, std::size_t count, std::size_t stride, std::size_t bytes,
                         std::size_t steps) {
        std::size_t const lines = count * ((bytes + 63) / 64);
        return {first, stride, bytes, 0, bytes == 0 ? 0 : count, steps == 0 ? lines : (lines + steps - 1) / steps};
    }
    KELVARA_BATCH_INLINE void step() {
        for (std::size_t k = 0; k < per_step && rows_left != 0; ++k) {
#if defined(__GNUC__)
            __builtin_prefetch(row + at, 0, 2);
#endif
            at += 64;
            if (at >= row_bytes) {
                at = 0;
                row += stride;
                --rows_left;
            }
        }
    }
};

template <class F, int R = F::rows, int G = F::blocks>
KELVARA_BATCH_ENTRY void run_family(batch_detail::job const& j, unsigned char* queries, std::size_t q_pitch,
                                    void const* q_norms, unsigned char* panel, void* acc_memory) {
    using result = typename F::result;
    std::size_t const d = j.dimension, D = batch_detail::padded_dimension(j.type, d);
    std::size_t const T = D / batch_detail::group_of(j.type);
    std::size_t const bbytes = batch_detail::block_bytes(j.type, d);
    std::size_t const esize = batch_detail::element_size(j.type);
    static_assert(G <= static_cast<int>(max_blocks), "the scratch memory holds max_blocks blocks");
    constexpr std::size_t pitch = G * block;
    std::size_t const whole = j.packed ? j.n / block : 0;
    // The one-query forms (rows_direct) in the family's own tile only: the
    // tall tile runs for many queries alone (run_f32), so its instance
    // would hold them unreached.
    constexpr bool one_query = rows_in_registers<F> && R == F::rows && G == F::blocks;
    bool const rows_beside = one_query && G > 1 && j.packed && j.m == 1 && j.n % block != 0;
    auto* const accs = static_cast<result*>(acc_memory);
    bool const cosine = j.kind == metric_cosine;
    alignas(64) float nf32[G * block] = {};
    alignas(64) double nf64[G * block] = {};
    alignas(64) std::uint32_t nsq[G * block] = {}, nsum[G * block] = {};
    alignas(64) float rb[G * block];
    for (std::size_t j0 = 0; j0 < j.n;) {
        // Whole blocks of a packing are read where they are; plain rows (the
        // caller's, or the last partial block of a packing, which holds its
        // vectors as rows) are packed a piece at a time into the panel.
        bool const in_place = j0 / block < whole;
        std::size_t g, count;
        unsigned char const* rows = nullptr;
        std::size_t stride = 0;
        // One query against a packing that ends in rows: those rows join
        // the last whole blocks (one at least, so a full last group leaves
        // one of its blocks to them).
        bool beside = false;
        if (in_place) {
            std::size_t const left = whole - j0 / block;
            g = std::min<std::size_t>(G, left);
            if (rows_beside && left == static_cast<std::size_t>(G)) g = G - 1;
            count = g * block;
            if (rows_beside && g == left) {
                beside = true;
                rows = j.vectors + whole * bbytes;
                stride = d * esize;
                count = j.n - j0;
            }
        } else {
            if (j.packed) {
                rows = j.vectors + whole * bbytes + (j0 - whole * block) * d * esize;
                stride = d * esize;
            } else {
                rows = j.vectors + j0 * j.v_stride;
                stride = j.v_stride;
            }
            count = std::min<std::size_t>(G * block, j.n - j0);
            g = (count + block - 1) / block;
        }
        // One query against plain rows: block by block, transposed in
        // registers (see rows_direct), with no panel and no pieces.
        bool const direct = (one_query && !in_place && j.m == 1) || beside;
        if constexpr (one_query) {
            if (beside) {
                unsigned char const* const packed = j.vectors + j0 / block * bbytes;
                std::size_t const c = count - g * block;
                if (cosine)
                    rows_beside_blocks<F, true, G>(g, queries, packed, bbytes, rows, c, stride, d, accs, nf32);
                else
                    rows_beside_blocks<F, false, G>(g, queries, packed, bbytes, rows, c, stride, d, accs, nullptr);
            } else if (direct) {
                for (std::size_t k = 0; k < g; ++k) {
                    std::size_t const after = j0 + (k + 1) * block;
                    std::size_t const next = after < j.n ? std::min<std::size_t>(block, j.n - after) : 0;
                    unsigned char const* const r = rows + k * block * stride;
                    std::size_t const c = std::min<std::size_t>(block, count - k * block);
                    if (cosine)
                        rows_direct<F, true, 0>(queries, nullptr, 0, r, c, stride, d, next, accs + k * block,
                                                nf32 + k * block);
                    else
                        rows_direct<F, false, 0>(queries, nullptr, 0, r, c, stride, d, next, accs + k * block,
                                                 nullptr);
                }
            }
        }
        // The next panel's plain rows are fetched toward the caches while
        // this one is computed, a share at each query tile: packing them
        // then finds them near instead of waiting on memory row by row.
        // Not for a few queries, where the panel's computation is too short
        // to hide the fetches and rows in cache only pay for them.
        prefetcher ahead{};
        if (!j.packed && j.m >= static_cast<std::size_t>(R) && j0 + count < j.n) {
            std::size_t const next = std::min<std::size_t>(G * block, j.n - j0 - count);
            std::size_t const pieces = T == 0 ? 1 : (T + F::k_chunk - 1) / F::k_chunk;
            ahead = prefetcher::of(rows + count * stride, next, stride, d * esize,
                                   pieces * ((j.m + R - 1) / R));
        }
        // The dimension in pieces of k_chunk group rows, every query tile
        // through one piece before the next: the piece of the panel stays
        // in the nearer caches while all the queries pass over it. The
        // vectors' own sums go on piece by piece in the same way.
        for (std::size_t t0 = 0; !direct && (t0 < T || t0 == 0); t0 += F::k_chunk) {
            std::size_t const tn = std::min(F::k_chunk, T - t0);
            unsigned char const* part;
            std::size_t part_stride;
            if (in_place) {
                part = j.vectors + j0 / block * bbytes + t0 * F::row_bytes;
                part_stride = bbytes;
            } else {
                part_stride = tn * F::row_bytes;
                for (std::size_t k = 0; k < g; ++k)
                    pack_panel_piece(j.type, rows + k * block * stride, std::min<std::size_t>(block, count - k * block),
                                     stride, d, t0, tn, panel + k * part_stride);
                part = panel;
            }
            bool const resume = t0 != 0;
            if (j.type == datatype_f32 && cosine) vector_norms_f32<false>(part, part_stride, g, tn, resume, nf32);
            if (j.type == datatype_f16 && cosine) vector_norms_f32<true>(part, part_stride, g, tn, resume, nf32);
            if (j.type == datatype_f64 && cosine) vector_norms_f64(part, part_stride, g, tn, resume, nf64);
            if (j.type == datatype_i8 || j.type == datatype_b8)
                vector_norms_bytes(j.type == datatype_b8, part, part_stride, g, tn, resume, nsq, nsum);
            for (std::size_t i0 = 0; i0 < j.m; i0 += R) {
                ahead.step();
                int const rr = static_cast<int>(std::min<std::size_t>(R, j.m - i0));
                unsigned char const* const q = queries + i0 * q_pitch + t0 * F::q_group_bytes;
                result* const a = accs + i0 * pitch;
                tile_blocks<F, R, G>(g, rr, q, q_pitch, part, part_stride, tn, resume, a, pitch);
            }
            if (T == 0) break;
        }
        if (cosine || (j.type == datatype_i8 && j.kind == metric_inner))
            for (std::size_t c = 0; c < count; ++c)
                rb[c] = reciprocal_root(j.type == datatype_f64 ? static_cast<float>(nf64[c])
                                        : j.type == datatype_i8 ? signed_binary32(nsq[c])
                                                                : nf32[c]);
        auto const* const qs = static_cast<query_sums const*>(q_norms);
        for (std::size_t i = 0; i < j.m; ++i) {
            distance_f32* const o = j.out + i * j.out_stride + j0;
            result const* const a = accs + i * pitch;
            if constexpr (std::is_same_v<result, float>) {
                finish_row_f32(j.kind, d, a, qs[i].r, rb, count, o);
            } else if constexpr (std::is_same_v<result, double>) {
                finish_row_f64(j.kind, d, a, qs[i].r, rb, count, o);
            } else if (j.type == datatype_i8) {
                finish_row_i8(j.kind, a, qs[i], nsq, nsum, rb, count, o);
            } else {
                finish_row_b8(j.kind, a, qs[i].raw, nsq, count, o);
            }
        }
        j0 += count;
    }
}

// The queries prepared into scratch: binary32 and binary64 copied, binary16
// decoded to binary32, bytes copied and padded with zeros to whole lanes;
// and their own sums, each in index order as the pairwise kernels take them.
KELVARA_BATCH_ENTRY void prepare_queries(batch_detail::job const& j, unsigned char* out, std::size_t pitch,
                                         void* norms_) {
    std::size_t const d = j.dimension;
    auto* const norms = static_cast<query_sums*>(norms_);
    // The floating-point types need their own sum (a chain of d dependent
    // additions, as long as one pair's) for the cosines alone.
    bool const cosine = j.kind == metric_cosine;
    for (std::size_t i = 0; i < j.m; ++i) {
        unsigned char const* const src = j.queries + i * j.q_stride;
        unsigned char* const dst = out + i * pitch;
        std::memset(dst, 0, pitch);
        norms[i] = {0, 0.0f};
        switch (j.type) {
        case datatype_f16: {
            float aa = 0.0f;
            for (std::size_t k = 0; k < d; ++k) {
                std::uint16_t w;
                std::memcpy(&w, src + 2 * k, 2);
                float const x = binary32_of(w);
                std::memcpy(dst + 4 * k, &x, 4);
                if (cosine) aa += rounded(x * x);
            }
            norms[i] = {0, cosine ? reciprocal_root(aa) : 0.0f};
            break;
        }
        case datatype_f32: {
            if (d != 0) std::memcpy(dst, src, 4 * d);
            if (!cosine) break;
            float aa = 0.0f;
            for (std::size_t k = 0; k < d; ++k) {
                float x;
                std::memcpy(&x, dst + 4 * k, 4);
                aa += rounded(x * x);
            }
            norms[i] = {0, reciprocal_root(aa)};
            break;
        }
        case datatype_f64: {
            if (d != 0) std::memcpy(dst, src, 8 * d);
            if (!cosine) break;
            double aa = 0.0;
            for (std::size_t k = 0; k < d; ++k) {
                double x;
                std::memcpy(&x, dst + 8 * k, 8);
                aa += rounded(x * x);
            }
            norms[i] = {0, reciprocal_root(static_cast<float>(aa))};
            break;
        }
        case datatype_i8: {
            if (d != 0) std::memcpy(dst, src, d);
            std::uint32_t aa = 0;
            for (std::size_t k = 0; k < d; ++k) {
                std::int32_t const x = static_cast<std::int8_t>(dst[k]);
                aa += static_cast<std::uint32_t>(x * x);
            }
            norms[i] = {aa, reciprocal_root(signed_binary32(aa))};
            // The unsigned-by-signed products take the query's bytes as q + 128.
            for (std::size_t k = 0; k < d; ++k) dst[k] ^= i8_query_flip;
            break;
        }
        case datatype_b8: {
            if (d != 0) std::memcpy(dst, src, d);
            std::uint32_t pa = 0;
            for (std::size_t k = 0; k < d; ++k) pa += popcount_table[dst[k]];
            norms[i] = {pa, 0.0f};
            break;
        }
        }
    }
}

// Queries are taken this many at a time, so that the scratch memory stays
// bounded whatever m is (a multiple of every tile's rows); the vectors'
// panels and sums are formed again for each such chunk, a cost of 1/480.
constexpr std::size_t query_chunk = 480;

// The binary32 products and differences: the tall tile where there are
// queries enough to fill it.
template <class F>
KELVARA_BATCH_INLINE void run_f32(batch_detail::job const& j, unsigned char* queries, std::size_t pitch, void* norms,
                                  unsigned char* panel_at, void* accs) {
    if constexpr (F::tall_rows > 0)
        if (j.m >= static_cast<std::size_t>(F::tall_rows))
            return run_family<F, F::tall_rows, 1>(j, queries, pitch, norms, panel_at, accs);
    run_family<F>(j, queries, pitch, norms, panel_at, accs);
}

KELVARA_BATCH_ENTRY void run_chunk(batch_detail::job const& j, unsigned char* queries, std::size_t pitch, void* norms,
                                   unsigned char* panel_at, void* accs) {
    prepare_queries(j, queries, pitch, norms);
    bool const half = j.type == datatype_f16;
    switch (j.type) {
    case datatype_f32:
    case datatype_f16:
        switch (j.kind) {
        case metric_sqeuclidean:
            half ? run_f32<sq32<true>>(j, queries, pitch, norms, panel_at, accs)
                 : run_f32<sq32<false>>(j, queries, pitch, norms, panel_at, accs);
            break;
        case metric_kullbackleibler:
            half ? run_family<kl32<true>>(j, queries, pitch, norms, panel_at, accs)
                 : run_family<kl32<false>>(j, queries, pitch, norms, panel_at, accs);
            break;
        case metric_jensenshannon:
            half ? run_family<js32<true>>(j, queries, pitch, norms, panel_at, accs)
                 : run_family<js32<false>>(j, queries, pitch, norms, panel_at, accs);
            break;
        default:
            half ? run_f32<dot32<true>>(j, queries, pitch, norms, panel_at, accs)
                 : run_f32<dot32<false>>(j, queries, pitch, norms, panel_at, accs);
        }
        break;
    case datatype_f64:
        switch (j.kind) {
        case metric_sqeuclidean: run_family<sq64>(j, queries, pitch, norms, panel_at, accs); break;
        case metric_kullbackleibler: run_family<kl64>(j, queries, pitch, norms, panel_at, accs); break;
        case metric_jensenshannon: run_family<js64>(j, queries, pitch, norms, panel_at, accs); break;
        default: run_family<dot64>(j, queries, pitch, norms, panel_at, accs);
        }
        break;
    case datatype_i8: run_family<dot8>(j, queries, pitch, norms, panel_at, accs); break;
    case datatype_b8: run_family<and8>(j, queries, pitch, norms, panel_at, accs); break;
    }
}

KELVARA_BATCH_ENTRY bool run_job(batch_detail::job const& j) {
    std::size_t const d = j.dimension;
    std::size_t const D = batch_detail::padded_dimension(j.type, d);
    // Prepared query rows: binary32 for binary16; a pitch of whole 64 bytes.
    std::size_t const qsize = j.type == datatype_f16 ? 4 : batch_detail::element_size(j.type);
    std::size_t const pitch = (D * qsize + 63) / 64 * 64 + 64;
    std::size_t const chunk = std::min(j.m, query_chunk);
    // The widest tile's blocks of one piece of the dimension at most (16 KB
    // each), and only where plain rows are to be packed.
    bool const rows = !j.packed || j.n % packed_block != 0;
    std::size_t const panel =
        rows ? max_blocks * std::min<std::size_t>(batch_detail::block_bytes(j.type, d), 16384) + 64 : 0;
    // The running sums of every query of a chunk against one panel.
    std::size_t const sums = (chunk + 8) * max_blocks * packed_block * 8;
    std::size_t const total = panel + sums + chunk * pitch + chunk * 8 + 64;
    auto* const memory = static_cast<unsigned char*>(std::malloc(total));
    if (memory == nullptr) return false;
    unsigned char* const panel_at = memory + (64 - reinterpret_cast<std::uintptr_t>(memory) % 64) % 64;
    unsigned char* const accs = panel_at + panel;
    unsigned char* const queries = accs + sums;
    void* const norms = queries + chunk * pitch;
    for (std::size_t i0 = 0; i0 < j.m; i0 += chunk) {
        batch_detail::job part = j;
        part.queries = j.queries + i0 * j.q_stride;
        part.m = std::min(chunk, j.m - i0);
        part.out = j.out + i0 * j.out_stride;
        run_chunk(part, queries, pitch, norms, panel_at, accs);
    }
    std::free(memory);
    return true;
}
