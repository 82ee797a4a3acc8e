// The batch forms' WebAssembly module, kelvara_batch.wasm: a few plain
// functions over the kernel library's batch forms (kernels/batch.h) and its
// exact k-nearest selection (kernels/search.h), for wasm/batch-binding.cjs,
// which takes the arguments that batch-front.js has checked, moves them into
// this module's memory and back out.
//
// The steps are those of the native half, javascript/batch.cpp, on one
// thread: the same tiles of queries and vectors, one query through the
// one-to-many forms, a tile of distances offered to each query's result in
// turn. Every distance is the pairwise kernel's to the bit and a search's
// result does not depend on the order its candidates come in, so the results
// are the native ones whatever the tiles; keeping the native steps keeps the
// working memory the same too (one tile of distances).
//
// Like kelvara.wasm it imports nothing (a plain WebAssembly.instantiate runs
// it) and is a reactor. It is a module of its own so that kelvara.wasm stays
// small for the pages that need only the seven functions. NaN results are
// the one pattern 0x7FC00000 already: the batch forms set it where the
// result is still a binary32 word, and results leave here as bytes.
//
// Sizes are 32-bit here. The JavaScript side refuses, before calling, every
// shape whose bytes do not fit the module's memory, so no product below
// wraps.
#include "javascript/batch_tiles.h"
#include "kernels/batch.h"
#include "kernels/kelvara.h"
#include "kernels/search.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#define KELVARA_WASM_EXPORT(name) extern "C" __attribute__((export_name(name), visibility("default")))

namespace kelvara {
namespace {

// What a call returns: the JavaScript side turns each into the native
// half's message.
enum status_code { status_ok = 0, status_no_kernel = 1, status_no_memory = 2, status_bad_index = 3 };

using tiling::element_size;
using tiling::tile_distances;
using tiling::tiles;

struct operands {
    metric_kind kind;
    datatype type;
    unsigned char const* a;
    std::size_t m;
    unsigned char const* b;      // n rows, or null
    unsigned char const* packed; // or n packed vectors
    std::size_t n;
    std::size_t dimension;
    std::size_t row_bytes;
};

// The native half's tiles (javascript/batch.cpp) for one thread, which
// wants four of them.
tiles plan(operands const& w) { return tiling::plan(w.m, w.n, 4); }

// Whether (kind, type) has a batch kernel: asked with no pair at all.
bool has_kernel(operands const& w) {
    distance_f32 none;
    return many_to_many(w.kind, w.type, w.a, 0, w.row_bytes, w.b, 0, w.row_bytes, w.dimension, &none, 0);
}

operands make_operands(int kind, int type, void const* a, std::size_t m, void const* b, int packed, std::size_t n,
                       std::size_t dimension) {
    operands w{};
    w.kind = static_cast<metric_kind>(kind);
    w.type = static_cast<datatype>(type);
    w.a = static_cast<unsigned char const*>(a);
    w.m = m;
    if (packed)
        w.packed = static_cast<unsigned char const*>(b);
    else
        w.b = static_cast<unsigned char const*>(b);
    w.n = n;
    w.dimension = dimension;
    w.row_bytes = dimension * element_size(w.type);
    return w;
}

// --- collections -----------------------------------------------------------------

// As in the native half, less the sharing with running jobs, which has no
// place on one thread: the packed vectors, and the raw rows of the last,
// partial block, which an append re-packs with the new rows.
struct collection {
    datatype type;
    std::size_t dimension;
    std::size_t row_bytes;
    std::size_t n;
    unsigned char* packed;
    std::size_t capacity; // bytes allocated for packed
    unsigned char* tail;
};

} // namespace
} // namespace kelvara

using namespace kelvara;

// Room in the module's memory, 16-byte aligned; 0 when the memory cannot
// grow that far. May grow the memory, which detaches every JavaScript view
// of the old buffer.
KELVARA_WASM_EXPORT("kelvara_batch_allocate") void* kelvara_batch_allocate(std::size_t bytes) {
    if (bytes > SIZE_MAX - 15) return nullptr;
    return std::aligned_alloc(16, bytes == 0 ? 16 : (bytes + 15) & ~std::size_t{15});
}

KELVARA_WASM_EXPORT("kelvara_batch_free") void kelvara_batch_free(void* p) { std::free(p); }

// m x n distances into out, row-major. b is n rows, or a collection's packed
// vectors when packed is non-zero.
KELVARA_WASM_EXPORT("kelvara_batch_cdist") int kelvara_batch_cdist(int kind, int type, void const* a, std::size_t m,
                                                                   void const* b, int packed, std::size_t n,
                                                                   std::size_t dimension, distance_f32* out) {
    operands const w = make_operands(kind, type, a, m, b, packed, n, dimension);
    if (m == 0 || n == 0) return has_kernel(w) ? status_ok : status_no_kernel;
    tiles const t = plan(w);
    for (std::size_t tile = 0; tile < t.query_tiles * t.vector_tiles; ++tile) {
        std::size_t const q0 = tile / t.vector_tiles * t.query_tile, v0 = tile % t.vector_tiles * t.vector_tile;
        std::size_t const mq = m - q0 < t.query_tile ? m - q0 : t.query_tile;
        std::size_t const nv = n - v0 < t.vector_tile ? n - v0 : t.vector_tile;
        if (!tile_distances(w, q0, mq, v0, nv, out + q0 * n + v0, n)) return status_no_kernel;
    }
    return status_ok;
}

// Each query's k nearest, indices plus offset (a whole number, passed as a
// double for its 53 bits), into m results of k slots: distances and indices
// (doubles, -1 for an empty slot).
KELVARA_WASM_EXPORT("kelvara_batch_search") int kelvara_batch_search(int kind, int type, void const* a, std::size_t m,
                                                                     void const* b, int packed, std::size_t n,
                                                                     std::size_t dimension, std::size_t k,
                                                                     double offset, distance_f32* best_distances,
                                                                     double* best_indices) {
    operands const w = make_operands(kind, type, a, m, b, packed, n, dimension);
    if (!has_kernel(w)) return status_no_kernel;
    if (m == 0 || k == 0) return status_ok;
    tiles const t = plan(w);
    std::size_t const rows = m < t.query_tile ? m : t.query_tile;
    std::size_t const columns = n < t.vector_tile ? n : t.vector_tile;
    auto* const indices = static_cast<std::int64_t*>(std::malloc(m * k * sizeof(std::int64_t) + 1));
    auto* const scratch = static_cast<distance_f32*>(std::malloc(rows * columns * sizeof(distance_f32) + 1));
    if (indices == nullptr || scratch == nullptr) {
        std::free(indices);
        std::free(scratch);
        return status_no_memory;
    }
    auto const first = static_cast<std::int64_t>(offset);
    for (std::size_t q = 0; q < m; ++q) nearest_clear(k, best_distances + q * k, indices + q * k);
    int status = status_ok;
    for (std::size_t qt = 0; qt < t.query_tiles && status == status_ok; ++qt) {
        std::size_t const q0 = qt * t.query_tile;
        std::size_t const mq = m - q0 < t.query_tile ? m - q0 : t.query_tile;
        for (std::size_t vt = 0; vt < t.vector_tiles; ++vt) {
            std::size_t const v0 = vt * t.vector_tile;
            std::size_t const nv = n - v0 < t.vector_tile ? n - v0 : t.vector_tile;
            if (!tile_distances(w, q0, mq, v0, nv, scratch, nv)) {
                status = status_no_kernel;
                break;
            }
            for (std::size_t q = 0; q < mq; ++q) {
                std::size_t const slot = (q0 + q) * k;
                nearest_add(scratch + q * nv, nv, first + static_cast<std::int64_t>(v0), k, best_distances + slot,
                            indices + slot);
            }
        }
    }
    for (std::size_t s = 0; s < m * k; ++s) best_indices[s] = static_cast<double>(indices[s]);
    std::free(indices);
    std::free(scratch);
    return status;
}

// Merges `parts` search results for m queries into m results of k slots.
// Part p has ks[p] slots per query at distances[p] and indices[p] (doubles),
// and offsets[p] is added to its indices. The indices are checked as the
// native half checks them: a whole number from 0 to 2^53 - 1 after its
// offset, or -1 for an empty slot, empty slots last; otherwise nothing is
// written.
KELVARA_WASM_EXPORT("kelvara_batch_merge") int kelvara_batch_merge(std::size_t parts,
                                                                   distance_f32 const* const* distances,
                                                                   double const* const* indices, std::size_t const* ks,
                                                                   double const* offsets, std::size_t m, std::size_t k,
                                                                   distance_f32* out_distances, double* out_indices) {
    std::size_t widest = 1;
    for (std::size_t p = 0; p < parts; ++p) widest = ks[p] > widest ? ks[p] : widest;
    for (std::size_t p = 0; p < parts; ++p)
        for (std::size_t s = 0; s < m * ks[p]; ++s) {
            double const x = indices[p][s];
            if (x == -1.0) continue;
            bool const after_empty = s % ks[p] != 0 && indices[p][s - 1] == -1.0;
            if (after_empty || !(x >= 0) || x > 9007199254740991.0 - offsets[p] ||
                x != static_cast<double>(static_cast<std::int64_t>(x)))
                return status_bad_index;
        }
    auto* const scratch = static_cast<std::int64_t*>(std::malloc((widest + k) * sizeof(std::int64_t)));
    auto* const best_d = static_cast<distance_f32*>(std::malloc(k * sizeof(distance_f32)));
    if (scratch == nullptr || best_d == nullptr) {
        std::free(scratch);
        std::free(best_d);
        return status_no_memory;
    }
    std::int64_t* const best_i = scratch + widest;
    for (std::size_t q = 0; q < m; ++q) {
        nearest_clear(k, best_d, best_i);
        for (std::size_t p = 0; p < parts; ++p) {
            std::size_t const pk = ks[p];
            for (std::size_t s = 0; s < pk; ++s) scratch[s] = static_cast<std::int64_t>(indices[p][q * pk + s]);
            nearest_merge(distances[p] + q * pk, scratch, pk, static_cast<std::int64_t>(offsets[p]), k, best_d, best_i);
        }
        std::memcpy(out_distances + q * k, best_d, k * sizeof(distance_f32));
        for (std::size_t s = 0; s < k; ++s) out_indices[q * k + s] = static_cast<double>(best_i[s]);
    }
    std::free(scratch);
    std::free(best_d);
    return status_ok;
}

// A new, empty collection with room for `capacity` vectors; 0 when the
// memory cannot hold it.
KELVARA_WASM_EXPORT("kelvara_batch_collection_create") collection* kelvara_batch_collection_create(
    int type, std::size_t dimension, std::size_t capacity) {
    datatype const t = static_cast<datatype>(type);
    std::size_t const row_bytes = dimension * element_size(t);
    auto* const c = static_cast<collection*>(std::calloc(1, sizeof(collection)));
    auto* const tail = static_cast<unsigned char*>(std::malloc(packed_block * row_bytes));
    std::size_t const bytes = packed_size(t, capacity, dimension);
    auto* const packed = static_cast<unsigned char*>(std::malloc(bytes + 1));
    if (c == nullptr || tail == nullptr || packed == nullptr) {
        std::free(c);
        std::free(tail);
        std::free(packed);
        return nullptr;
    }
    *c = collection{t, dimension, row_bytes, 0, packed, bytes, tail};
    return c;
}

KELVARA_WASM_EXPORT("kelvara_batch_collection_free") void kelvara_batch_collection_free(collection* c) {
    if (c == nullptr) return;
    std::free(c->packed);
    std::free(c->tail);
    std::free(c);
}

// Appends `count` rows, as the native half does: the storage grows to a
// little more than needed (1/1024 of the size), only the last partial block
// is re-packed, and nothing changes when an allocation fails.
KELVARA_WASM_EXPORT("kelvara_batch_collection_add") int kelvara_batch_collection_add(collection* c,
                                                                                     unsigned char const* input,
                                                                                     std::size_t count) {
    if (count == 0) return status_ok;
    std::size_t const n = c->n, total = n + count;
    std::size_t const kept = n % packed_block, first = n - kept;
    std::size_t const needed = packed_size(c->type, total, c->dimension);
    if (needed > c->capacity) {
        std::size_t const room = total + total / 1024;
        std::size_t const bytes = packed_size(c->type, room, c->dimension);
        auto* const packed = static_cast<unsigned char*>(std::realloc(c->packed, bytes + 1));
        if (packed == nullptr) return status_no_memory;
        c->packed = packed;
        c->capacity = bytes;
    }
    std::size_t const joining = count < packed_block - kept ? count : packed_block - kept;
    std::memcpy(c->tail + kept * c->row_bytes, input, joining * c->row_bytes);
    pack_vectors(c->type, c->tail, kept + joining, c->row_bytes, c->dimension,
                 c->packed + packed_offset(c->type, first, c->dimension));
    if (kept + joining == packed_block) {
        std::size_t const next = first + packed_block, rest = count - joining;
        pack_vectors(c->type, input + joining * c->row_bytes, rest, c->row_bytes, c->dimension,
                     c->packed + packed_offset(c->type, next, c->dimension));
        std::size_t const left = total % packed_block;
        std::memcpy(c->tail, input + (count - left) * c->row_bytes, left * c->row_bytes);
    }
    c->n = total;
    return status_ok;
}

KELVARA_WASM_EXPORT("kelvara_batch_collection_packed") unsigned char const* kelvara_batch_collection_packed(
    collection const* c) {
    return c->packed;
}
KELVARA_WASM_EXPORT("kelvara_batch_collection_size") std::size_t kelvara_batch_collection_size(collection const* c) {
    return c->n;
}
KELVARA_WASM_EXPORT("kelvara_batch_collection_bytes") std::size_t kelvara_batch_collection_bytes(collection const* c) {
    return c->capacity;
}
