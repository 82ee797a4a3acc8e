// How the hosts of the batch forms (the native addon, javascript/batch.cpp,
// and the WebAssembly module, wasm/batch_module.cpp) cut a call into tiles
// and compute one tile: the same steps in both, so that both use the same
// working memory and reach the batch forms with the same shapes. Neither the
// tiles nor which thread computes which changes a bit: every distance is the
// pairwise kernel's, and a search's result does not depend on the order its
// candidates come in.
#ifndef KELVARA_JAVASCRIPT_BATCH_TILES_H
#define KELVARA_JAVASCRIPT_BATCH_TILES_H

#include "kernels/batch.h"
#include "kernels/kelvara.h"

#include <cstddef>

namespace kelvara::tiling {

// Queries and vectors are cut into tiles: the unit that a thread takes, and
// the interval at which cancellation is looked at. The query tile is as tall
// as the kernels take queries at once, since every vector is read once per
// query tile (and each call prepares its queries again). While that leaves
// fewer tiles than wanted, the vector tile is halved first (down to
// least_vector_tile), then the query tile. Vector tiles are multiples of
// packed_block, so that a tile of a collection starts at a whole block.
constexpr std::size_t most_query_tile = 480;
constexpr std::size_t least_query_tile = 32;
constexpr std::size_t most_vector_tile = 2048;
constexpr std::size_t least_vector_tile = 256;
static_assert(least_vector_tile % packed_block == 0, "a vector tile starts at a whole packed block");

inline std::size_t element_size(datatype type) {
    switch (type) {
    case datatype_f64: return 8;
    case datatype_f32: return 4;
    case datatype_f16: return 2;
    case datatype_i8:
    case datatype_b8: return 1;
    }
    return 0;
}

struct tiles {
    std::size_t query_tile, query_tiles, vector_tile, vector_tiles;
};

// The tiles of m queries by n vectors, at least `wanted` of them where the
// smallest tiles allow (the native addon wants four per thread).
inline tiles plan(std::size_t m, std::size_t n, std::size_t wanted) {
    auto tiles_of = [](std::size_t count, std::size_t tile) { return (count + tile - 1) / tile; };
    tiles t{most_query_tile, 0, most_vector_tile, 0};
    while (t.vector_tile > least_vector_tile && tiles_of(m, t.query_tile) * tiles_of(n, t.vector_tile) < wanted)
        t.vector_tile /= 2;
    while (t.query_tile > least_query_tile && tiles_of(m, t.query_tile) * tiles_of(n, t.vector_tile) < wanted)
        t.query_tile /= 2;
    t.query_tiles = tiles_of(m, t.query_tile);
    t.vector_tiles = tiles_of(n, t.vector_tile);
    return t;
}

// Distances of queries [q0, q0 + mq) to vectors [v0, v0 + nv) into out with
// out_stride between rows: one query through the one-to-many forms, more
// through the many-to-many ones, over plain rows (w.b) or a packed
// collection (w.packed). `operands` is the host's description of the call;
// it has at least kind, type, a, b, packed, dimension and row_bytes.
template <class operands>
bool tile_distances(operands const& w, std::size_t q0, std::size_t mq, std::size_t v0, std::size_t nv,
                    distance_f32* out, std::size_t out_stride) {
    unsigned char const* queries = w.a + q0 * w.row_bytes;
    if (w.packed != nullptr) {
        unsigned char const* part = w.packed + packed_offset(w.type, v0, w.dimension);
        if (mq == 1) return packed_distances(w.kind, w.type, queries, part, nv, w.dimension, out);
        return packed_many_to_many(w.kind, w.type, queries, mq, w.row_bytes, part, nv, w.dimension, out, out_stride);
    }
    unsigned char const* vectors = w.b + v0 * w.row_bytes;
    if (mq == 1) return one_to_many(w.kind, w.type, queries, vectors, nv, w.row_bytes, w.dimension, out);
    return many_to_many(w.kind, w.type, queries, mq, w.row_bytes, vectors, nv, w.row_bytes, w.dimension, out,
                        out_stride);
}

} // namespace kelvara::tiling

#endif
