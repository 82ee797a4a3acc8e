// The Node-API binding of the batch forms: kelvara_batch.node, the native
// half of the package entry `kelvara/batch` (batch.js), which checks every
// argument and names it in its errors. This file trusts that entry for the
// meaning of the arguments but not for memory: every length and size that a
// read or write depends on is checked here again, and a call that fails
// writes nothing.
//
// The exports (positional arguments, typed arrays flat and row-major):
//   cdist(kind, type, a, m, b, n, dimension, out, threads)
//   search(kind, type, a, m, b, n, dimension, k, offset, distances, indices, threads)
//   cdistAsync(kind, type, a, m, b, n, dimension, threads, cancel) -> Promise<Float32Array | null>
//   searchAsync(kind, type, a, m, b, n, dimension, k, offset, threads, cancel)
//       -> Promise<[Float32Array, Float64Array] | null>
//   merge(distances[], indices[], ks[], offsets[], m, k, distances, indices)
//   collectionCreate(type, dimension, capacity) -> external
//   collectionAdd(collection, rows, count)
//   collectionInfo(collection) -> [size, allocated bytes]
// `b` is either a typed array of n rows or a collection (then n is ignored
// and the collection's size at the call is used). The promise forms resolve
// to null when the cancel word, an Int32Array over a SharedArrayBuffer, was
// set to non-zero before the work finished.
//
// Memory while work runs on other threads. The caller may transfer, detach
// or resize a buffer the moment the call returns, so the promise forms never
// read caller memory after the call except where it cannot go away:
//   - a collection's packed vectors belong to the collection; a job holds a
//     reference to the storage, and an append while jobs hold it copies the
//     storage instead of changing it (appends are rare next to searches);
//   - a typed array over a SharedArrayBuffer is read in place: such a buffer
//     cannot be detached and only ever grows, and the job holds a reference
//     to the view, so its memory stays where it is;
//   - every other input is copied at the call (the queries are usually
//     small; large collections belong in a collection or shared memory);
//   - results are written into buffers the job creates at the call and
//     hands to JavaScript only when it has finished; batch.js copies them
//     into a caller's output array then, after checking it again.
// Threads are the host's (uv_thread_create, which Node exports): the addon
// then needs no threading symbol of the C library.
#include "javascript/batch_tiles.h"
#include "kernels/batch.h"
#include "kernels/kelvara.h"
#include "kernels/search.h"

#include <node_api.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(_WIN32)
#define KELVARA_EXPORT __declspec(dllexport)
#else
#define KELVARA_EXPORT __attribute__((visibility("default")))
#endif

// The two thread functions of libuv that the host exports. uv_thread_t is
// pthread_t on POSIX systems and a HANDLE on Windows: one pointer-sized word
// either way, which is all that passes through here.
extern "C" {
using kelvara_uv_thread = std::uintptr_t;
int uv_thread_create(kelvara_uv_thread* thread, void (*entry)(void* argument), void* argument);
int uv_thread_join(kelvara_uv_thread* thread);
}

namespace kelvara {
namespace {

napi_value module_init(napi_env env, napi_value exports);

napi_module module_descriptor = {
    1,                  // nm_version
    0,                  // nm_flags
    "javascript/batch", // nm_filename
    module_init,        // nm_register_func
    "kelvara_batch",    // nm_modname
    nullptr,            // nm_priv
    {nullptr, nullptr, nullptr, nullptr},
};

// --- the work, independent of Node-API -----------------------------------------

using tiling::element_size;
using tiling::tile_distances;

constexpr unsigned most_threads = 256;

struct operands {
    metric_kind kind;
    datatype type;
    unsigned char const* a; // m query rows, row_bytes apart
    std::size_t m;
    unsigned char const* b; // n vector rows, row_bytes apart, or null
    unsigned char const* packed; // or n packed vectors
    std::size_t n;
    std::size_t dimension;
    std::size_t row_bytes;
    // cdist: m x n distances
    distance_f32* out;
    // search: m results of k slots, indices plus offset
    bool search;
    std::size_t k;
    std::int64_t offset;
    distance_f32* best_distances;
    double* best_indices;
    std::int32_t const* cancel; // a SharedArrayBuffer word, or null
    unsigned threads;
};

bool cancelled(operands const& w) {
    // The word is JavaScript's to write (Atomics.store); only ever read here.
    return w.cancel != nullptr &&
           std::atomic_ref<std::int32_t>(*const_cast<std::int32_t*>(w.cancel)).load(std::memory_order_relaxed) != 0;
}

// What the threads of one call share. Tiles are handed out by one counter, so
// a thread that finishes early takes the next; which thread computes which
// tile changes no bit, since every tile's values are the pairwise kernel's
// and every search result is the same whatever order its candidates come in.
struct plan {
    operands const* w;
    bool search;
    std::size_t query_tile;
    std::size_t query_tiles;
    std::size_t vector_tile;
    std::size_t vector_tiles;
    // search: the vectors in `parts` runs of whole tiles, each with its own
    // result per query, merged at the end
    std::size_t parts;
    std::size_t tiles_per_part;
    distance_f32* part_distances; // parts x m x k
    std::int64_t* part_indices;
    std::atomic<std::size_t> next;
    std::atomic<bool> failed;
    std::atomic<bool> out_of_memory;
};

void run_cdist_tiles(plan& p) {
    operands const& w = *p.w;
    std::size_t const tiles = p.query_tiles * p.vector_tiles;
    for (;;) {
        std::size_t const t = p.next.fetch_add(1, std::memory_order_relaxed);
        if (t >= tiles || cancelled(w)) return;
        std::size_t const q0 = t / p.vector_tiles * p.query_tile, v0 = t % p.vector_tiles * p.vector_tile;
        std::size_t const mq = w.m - q0 < p.query_tile ? w.m - q0 : p.query_tile;
        std::size_t const nv = w.n - v0 < p.vector_tile ? w.n - v0 : p.vector_tile;
        if (!tile_distances(w, q0, mq, v0, nv, w.out + q0 * w.n + v0, w.n)) p.failed.store(true);
    }
}

void run_search_tiles(plan& p) {
    operands const& w = *p.w;
    std::size_t const items = p.query_tiles * p.parts;
    std::size_t const rows = w.m < p.query_tile ? w.m : p.query_tile;
    std::size_t const columns = w.n < p.vector_tile ? w.n : p.vector_tile;
    distance_f32* scratch = nullptr;
    for (;;) {
        std::size_t const t = p.next.fetch_add(1, std::memory_order_relaxed);
        if (t >= items || cancelled(w)) break;
        if (scratch == nullptr) {
            scratch = static_cast<distance_f32*>(std::malloc(rows * columns * sizeof(distance_f32) + 1));
            if (scratch == nullptr) {
                p.out_of_memory.store(true);
                break;
            }
        }
        std::size_t const part = t % p.parts, q0 = t / p.parts * p.query_tile;
        std::size_t const mq = w.m - q0 < p.query_tile ? w.m - q0 : p.query_tile;
        std::size_t const first_tile = part * p.tiles_per_part;
        std::size_t const end_tile =
            first_tile + p.tiles_per_part < p.vector_tiles ? first_tile + p.tiles_per_part : p.vector_tiles;
        for (std::size_t vt = first_tile; vt < end_tile; ++vt) {
            if (cancelled(w)) break;
            std::size_t const v0 = vt * p.vector_tile;
            std::size_t const nv = w.n - v0 < p.vector_tile ? w.n - v0 : p.vector_tile;
            if (!tile_distances(w, q0, mq, v0, nv, scratch, nv)) {
                p.failed.store(true);
                break;
            }
            for (std::size_t q = 0; q < mq; ++q) {
                std::size_t const slot = (part * w.m + q0 + q) * w.k;
                nearest_add(scratch + q * nv, nv, w.offset + static_cast<std::int64_t>(v0), w.k,
                            p.part_distances + slot, p.part_indices + slot);
            }
        }
    }
    std::free(scratch);
}

void run_tiles(void* argument) {
    plan& p = *static_cast<plan*>(argument);
    if (p.search)
        run_search_tiles(p);
    else
        run_cdist_tiles(p);
}

// Runs the plan on `threads` threads: this one and threads - 1 of the host's.
// If a thread cannot be started its share is simply taken by the others.
void run_on_threads(plan& p, unsigned threads) {
    kelvara_uv_thread helpers[most_threads];
    unsigned started = 0;
    for (unsigned t = 1; t < threads; ++t)
        if (uv_thread_create(&helpers[started], run_tiles, &p) == 0) ++started;
    run_tiles(&p);
    for (unsigned t = 0; t < started; ++t) uv_thread_join(&helpers[t]);
}

enum run_status { run_ok, run_no_kernel, run_no_memory };

// The whole computation of one call, on whatever thread calls it.
run_status run(operands const& w) {
    plan p{};
    p.w = &w;
    p.search = w.search;
    unsigned const threads = w.threads < 1 ? 1 : w.threads > most_threads ? most_threads : w.threads;
    // Four tiles per thread, so that a thread that finishes early takes more.
    tiling::tiles const t = tiling::plan(w.m, w.n, std::size_t{4} * threads);
    p.query_tile = t.query_tile;
    p.query_tiles = t.query_tiles;
    p.vector_tile = t.vector_tile;
    p.vector_tiles = t.vector_tiles;
    if (!p.search) {
        if (w.m == 0 || w.n == 0) {
            // No pair, but a metric the type has no kernel for still fails.
            distance_f32 none;
            return many_to_many(w.kind, w.type, w.a, 0, w.row_bytes, w.b, 0, w.row_bytes, w.dimension, &none, 0)
                       ? run_ok
                       : run_no_kernel;
        }
        run_on_threads(p, threads);
        return p.failed.load() ? run_no_kernel : run_ok;
    }
    std::size_t const k = w.k;
    if (w.m == 0 || k == 0) return run_ok;
    // Enough query tiles keep every thread busy on whole queries; otherwise
    // the vectors are split too, into one run of tiles per thread.
    p.parts = 1;
    if (p.query_tiles < threads && p.vector_tiles > 1) p.parts = threads < p.vector_tiles ? threads : p.vector_tiles;
    p.tiles_per_part = p.vector_tiles == 0 ? 0 : (p.vector_tiles + p.parts - 1) / p.parts;
    std::size_t const slots = p.parts * w.m * k;
    p.part_distances = static_cast<distance_f32*>(std::malloc(slots * sizeof(distance_f32)));
    p.part_indices = static_cast<std::int64_t*>(std::malloc(slots * sizeof(std::int64_t)));
    run_status status = run_ok;
    if (p.part_distances == nullptr || p.part_indices == nullptr) {
        status = run_no_memory;
    } else {
        for (std::size_t s = 0; s < p.parts * w.m; ++s) nearest_clear(k, p.part_distances + s * k, p.part_indices + s * k);
        distance_f32 none;
        if (w.n == 0) {
            if (!many_to_many(w.kind, w.type, w.a, 0, w.row_bytes, w.b, 0, w.row_bytes, w.dimension, &none, 0))
                status = run_no_kernel;
        } else {
            run_on_threads(p, threads);
            if (p.failed.load()) status = run_no_kernel;
            if (p.out_of_memory.load()) status = run_no_memory;
        }
    }
    if (status == run_ok && !cancelled(w)) {
        for (std::size_t q = 0; q < w.m; ++q) {
            distance_f32* d = p.part_distances + q * k;
            std::int64_t* i = p.part_indices + q * k;
            // Part 0's result is query q's first; the others merge into it.
            for (std::size_t part = 1; part < p.parts; ++part) {
                std::size_t const slot = (part * w.m + q) * k;
                nearest_merge(p.part_distances + slot, p.part_indices + slot, k, 0, k, d, i);
            }
            std::memcpy(w.best_distances + q * k, d, k * sizeof(distance_f32));
            for (std::size_t s = 0; s < k; ++s) w.best_indices[q * k + s] = static_cast<double>(i[s]);
        }
    }
    std::free(p.part_distances);
    std::free(p.part_indices);
    return status;
}

// --- collections -----------------------------------------------------------------

// The packed vectors of a collection. `users` counts the collection that
// holds it and every job reading it; it is only touched on the JavaScript
// thread (at the call, in the job's completion and in the finaliser).
struct storage {
    unsigned char* bytes;
    std::size_t capacity; // bytes allocated
    std::size_t users;
};

struct collection {
    datatype type;
    std::size_t dimension;
    std::size_t row_bytes;
    std::size_t n;
    storage* packed;
    // The rows of the last, partial block (n % packed_block of them), kept
    // raw because an append re-packs that block with the new rows.
    unsigned char* tail;
};

void release(storage* s) {
    if (s != nullptr && --s->users == 0) {
        std::free(s->bytes);
        std::free(s);
    }
}

// --- Node-API helpers --------------------------------------------------------------

napi_value fail_type(napi_env env, char const* message) {
    napi_throw_type_error(env, nullptr, message);
    return nullptr;
}

napi_value fail_range(napi_env env, char const* message) {
    napi_throw_range_error(env, nullptr, message);
    return nullptr;
}

napi_value fail(napi_env env, char const* message) {
    napi_throw_error(env, nullptr, message);
    return nullptr;
}

napi_value undefined_value(napi_env env) {
    napi_value u;
    napi_get_undefined(env, &u);
    return u;
}

bool get_size(napi_env env, napi_value value, std::size_t* out) {
    double d;
    if (napi_get_value_double(env, value, &d) != napi_ok) return false;
    if (!(d >= 0) || d > 9007199254740991.0 || d != static_cast<double>(static_cast<std::uint64_t>(d))) return false;
    *out = static_cast<std::size_t>(d);
    return true;
}

bool get_int(napi_env env, napi_value value, std::int64_t* out) {
    double d;
    if (napi_get_value_double(env, value, &d) != napi_ok) return false;
    if (!(d >= -9007199254740991.0 && d <= 9007199254740991.0) || d != static_cast<double>(static_cast<std::int64_t>(d)))
        return false;
    *out = static_cast<std::int64_t>(d);
    return true;
}

bool typed_array_of(datatype type, napi_typedarray_type t) {
    switch (type) {
    case datatype_f64: return t == napi_float64_array;
    case datatype_f32: return t == napi_float32_array;
    case datatype_f16: return t == napi_uint16_array;
    case datatype_i8: return t == napi_int8_array;
    case datatype_b8: return t == napi_uint8_array;
    }
    return false;
}

struct view {
    napi_typedarray_type type;
    std::size_t length;
    void* data;
    bool shared; // over a SharedArrayBuffer
};

bool get_view(napi_env env, napi_value value, view* v) {
    napi_value buffer;
    std::size_t offset;
    bool is_typed = false;
    if (napi_is_typedarray(env, value, &is_typed) != napi_ok || !is_typed) return false;
    if (napi_get_typedarray_info(env, value, &v->type, &v->length, &v->data, &buffer, &offset) != napi_ok) return false;
    // A typed array's buffer is an ArrayBuffer or a SharedArrayBuffer.
    bool plain = true;
    if (napi_is_arraybuffer(env, buffer, &plain) != napi_ok) return false;
    v->shared = !plain;
    return true;
}

// n rows of `dimension` elements of `type` in a typed array of exactly that
// many elements (m * dimension without overflow).
bool rows_fit(std::size_t rows, std::size_t dimension, std::size_t length) {
    if (dimension != 0 && rows > std::numeric_limits<std::size_t>::max() / dimension) return false;
    return rows * dimension == length;
}

void finalize_collection(napi_env, void* data, void*) {
    collection* c = static_cast<collection*>(data);
    release(c->packed);
    std::free(c->tail);
    std::free(c);
}

// The tag of the externals that collectionCreate makes, so that no other
// external is ever taken for a collection.
constexpr napi_type_tag collection_tag = {0x6b656c766172615full, 0x636f6c6c65637431ull};

bool get_collection(napi_env env, napi_value value, collection** out) {
    napi_valuetype t;
    if (napi_typeof(env, value, &t) != napi_ok || t != napi_external) return false;
    bool tagged = false;
    if (napi_check_object_type_tag(env, value, &collection_tag, &tagged) != napi_ok || !tagged) return false;
    void* data;
    if (napi_get_value_external(env, value, &data) != napi_ok || data == nullptr) return false;
    *out = static_cast<collection*>(data);
    return true;
}

// The common arguments (kind, type, a, m, b, n, dimension) of the four
// computing functions, checked; b may be a collection.
struct inputs {
    operands w;
    view a, b;
    collection* c;
};

napi_value read_inputs(napi_env env, napi_value const* args, inputs* in) {
    std::int64_t kind, type;
    std::size_t m, n, dimension;
    if (!get_int(env, args[0], &kind) || !get_int(env, args[1], &type) || type < datatype_f64 || type > datatype_b8)
        return fail_type(env, "kelvara_batch: bad metric or type code");
    if (!get_size(env, args[3], &m) || !get_size(env, args[5], &n) || !get_size(env, args[6], &dimension))
        return fail_range(env, "kelvara_batch: bad count or dimension");
    operands& w = in->w;
    w = operands{};
    w.kind = static_cast<metric_kind>(kind);
    w.type = static_cast<datatype>(type);
    w.dimension = dimension;
    w.row_bytes = dimension * element_size(w.type);
    if (dimension != 0 && w.row_bytes / element_size(w.type) != dimension)
        return fail_range(env, "kelvara_batch: dimension too large");
    if (!get_view(env, args[2], &in->a) || !typed_array_of(w.type, in->a.type))
        return fail_type(env, "kelvara_batch: queries of the wrong type");
    if (!rows_fit(m, dimension, in->a.length)) return fail_range(env, "kelvara_batch: queries of the wrong length");
    w.a = static_cast<unsigned char const*>(in->a.data);
    w.m = m;
    in->c = nullptr;
    if (get_collection(env, args[4], &in->c)) {
        if (in->c->type != w.type || in->c->dimension != dimension)
            return fail_type(env, "kelvara_batch: collection of another type or dimension");
        w.packed = in->c->packed->bytes;
        w.n = in->c->n;
        in->b = view{};
    } else {
        if (!get_view(env, args[4], &in->b) || !typed_array_of(w.type, in->b.type))
            return fail_type(env, "kelvara_batch: vectors of the wrong type");
        if (!rows_fit(n, dimension, in->b.length)) return fail_range(env, "kelvara_batch: vectors of the wrong length");
        w.b = static_cast<unsigned char const*>(in->b.data);
        w.n = n;
    }
    return undefined_value(env);
}

bool get_threads(napi_env env, napi_value value, unsigned* out) {
    std::size_t t;
    if (!get_size(env, value, &t) || t < 1 || t > most_threads) return false;
    *out = static_cast<unsigned>(t);
    return true;
}

bool product_fits(std::size_t x, std::size_t y, std::size_t element, std::size_t limit) {
    if (x == 0 || y == 0) return true;
    if (x > limit / y) return false;
    return x * y <= limit / element;
}

// The largest result handed to JavaScript, in bytes (V8's limit for one
// ArrayBuffer on 64-bit hosts); batch.js refuses larger ones first, with a
// message that names the shape.
constexpr std::size_t most_result_bytes = std::size_t{1} << 32;

// --- synchronous forms ------------------------------------------------------------

napi_value throw_status(napi_env env, run_status status) {
    if (status == run_no_kernel) return fail_type(env, "kelvara_batch: no kernel for this metric and type");
    return fail_range(env, "kelvara_batch: out of memory for the search's working space");
}

napi_value api_cdist(napi_env env, napi_callback_info info) {
    std::size_t argc = 9;
    napi_value args[9];
    if (napi_get_cb_info(env, info, &argc, args, nullptr, nullptr) != napi_ok || argc != 9)
        return fail_type(env, "kelvara_batch.cdist: 9 arguments");
    inputs in;
    if (read_inputs(env, args, &in) == nullptr) return nullptr;
    view out;
    if (!get_view(env, args[7], &out) || out.type != napi_float32_array)
        return fail_type(env, "kelvara_batch.cdist: out must be a Float32Array");
    if (!product_fits(in.w.m, in.w.n, 1, std::numeric_limits<std::size_t>::max()) || out.length != in.w.m * in.w.n)
        return fail_range(env, "kelvara_batch.cdist: out of the wrong length");
    if (!get_threads(env, args[8], &in.w.threads)) return fail_range(env, "kelvara_batch.cdist: bad thread count");
    in.w.out = static_cast<distance_f32*>(out.data);
    run_status const status = run(in.w);
    if (status != run_ok) return throw_status(env, status);
    return undefined_value(env);
}

bool read_search(napi_env env, napi_value const* args, operands* w) {
    return get_size(env, args[0], &w->k) && w->k >= 1 && get_int(env, args[1], &w->offset) && w->offset >= 0 &&
           (w->n == 0 || static_cast<std::uint64_t>(w->offset) + w->n <= 9007199254740992ull);
}

napi_value api_search(napi_env env, napi_callback_info info) {
    std::size_t argc = 12;
    napi_value args[12];
    if (napi_get_cb_info(env, info, &argc, args, nullptr, nullptr) != napi_ok || argc != 12)
        return fail_type(env, "kelvara_batch.search: 12 arguments");
    inputs in;
    if (read_inputs(env, args, &in) == nullptr) return nullptr;
    if (!read_search(env, args + 7, &in.w)) return fail_range(env, "kelvara_batch.search: bad k or offset");
    view d, i;
    if (!get_view(env, args[9], &d) || d.type != napi_float32_array || !get_view(env, args[10], &i) ||
        i.type != napi_float64_array)
        return fail_type(env, "kelvara_batch.search: results must be a Float32Array and a Float64Array");
    if (!product_fits(in.w.m, in.w.k, 12, std::numeric_limits<std::size_t>::max()) || d.length != in.w.m * in.w.k ||
        i.length != in.w.m * in.w.k)
        return fail_range(env, "kelvara_batch.search: results of the wrong length");
    if (!get_threads(env, args[11], &in.w.threads)) return fail_range(env, "kelvara_batch.search: bad thread count");
    in.w.search = true;
    in.w.best_distances = static_cast<distance_f32*>(d.data);
    in.w.best_indices = static_cast<double*>(i.data);
    run_status const status = run(in.w);
    if (status != run_ok) return throw_status(env, status);
    return undefined_value(env);
}

// --- promise forms ----------------------------------------------------------------

struct job {
    napi_async_work work;
    napi_deferred deferred;
    operands w;
    run_status status;
    void* a_copy;
    void* b_copy;
    storage* packed;
    // Kept alive until the completion: shared inputs read in place, the
    // cancel word, and the result arrays.
    napi_ref keep[5];
    int kept;
};

void execute_job(napi_env, void* data) {
    job* j = static_cast<job*>(data);
    j->status = run(j->w);
}

void free_job(napi_env env, job* j) {
    for (int r = 0; r < j->kept; ++r) napi_delete_reference(env, j->keep[r]);
    std::free(j->a_copy);
    std::free(j->b_copy);
    release(j->packed);
    if (j->work != nullptr) napi_delete_async_work(env, j->work);
    std::free(j);
}

napi_value reference_value(napi_env env, napi_ref ref) {
    napi_value v = nullptr;
    napi_get_reference_value(env, ref, &v);
    return v;
}

void complete_job(napi_env env, napi_status status, void* data) {
    job* j = static_cast<job*>(data);
    napi_value result = nullptr;
    if (status != napi_ok) {
        napi_value message, error;
        napi_create_string_utf8(env, "kelvara_batch: the work was cancelled by the host", NAPI_AUTO_LENGTH, &message);
        napi_create_error(env, nullptr, message, &error);
        napi_reject_deferred(env, j->deferred, error);
    } else if (j->status != run_ok) {
        napi_value message, error;
        char const* text = j->status == run_no_kernel ? "kelvara_batch: no kernel for this metric and type"
                                                      : "kelvara_batch: out of memory for the search's working space";
        napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &message);
        if (j->status == run_no_kernel)
            napi_create_type_error(env, nullptr, message, &error);
        else
            napi_create_range_error(env, nullptr, message, &error);
        napi_reject_deferred(env, j->deferred, error);
    } else if (cancelled(j->w)) {
        napi_get_null(env, &result);
        napi_resolve_deferred(env, j->deferred, result);
    } else {
        // keep[0] is the first result array; a search's second is keep[1].
        if (j->w.search) {
            napi_create_array_with_length(env, 2, &result);
            napi_set_element(env, result, 0, reference_value(env, j->keep[0]));
            napi_set_element(env, result, 1, reference_value(env, j->keep[1]));
        } else {
            result = reference_value(env, j->keep[0]);
        }
        napi_resolve_deferred(env, j->deferred, result);
    }
    free_job(env, j);
}

// A new typed array of `length` elements over a new ArrayBuffer that only
// this job can reach until it resolves.
bool new_result(napi_env env, napi_typedarray_type type, std::size_t length, std::size_t element, job* j,
                void** data) {
    napi_value buffer, array;
    if (napi_create_arraybuffer(env, length * element, data, &buffer) != napi_ok) return false;
    if (napi_create_typedarray(env, type, length, buffer, 0, &array) != napi_ok) return false;
    return napi_create_reference(env, array, 1, &j->keep[j->kept++]) == napi_ok;
}

// Holds a shared input in place, or copies it.
bool capture(napi_env env, napi_value value, view const& v, std::size_t bytes, job* j, unsigned char const** data,
             void** copy) {
    if (v.shared) {
        *data = static_cast<unsigned char const*>(v.data);
        return napi_create_reference(env, value, 1, &j->keep[j->kept++]) == napi_ok;
    }
    *copy = std::malloc(bytes + 1);
    if (*copy == nullptr) return false;
    if (bytes != 0) std::memcpy(*copy, v.data, bytes);
    *data = static_cast<unsigned char const*>(*copy);
    return true;
}

napi_value start_job(napi_env env, napi_value const* args, inputs& in, napi_value cancel_value, bool search) {
    view cancel;
    if (!get_view(env, cancel_value, &cancel) || cancel.type != napi_int32_array || cancel.length < 1 || !cancel.shared)
        return fail_type(env, "kelvara_batch: cancel must be an Int32Array over a SharedArrayBuffer");
    std::size_t const result_length = search ? in.w.m * in.w.k : in.w.m * in.w.n;
    job* j = static_cast<job*>(std::calloc(1, sizeof(job)));
    if (j == nullptr) return fail_range(env, "kelvara_batch: out of memory");
    j->w = in.w;
    j->w.search = search;
    bool ok = true;
    if (search) {
        void* d;
        void* i;
        ok = new_result(env, napi_float32_array, result_length, 4, j, &d) &&
             new_result(env, napi_float64_array, result_length, 8, j, &i);
        if (ok) {
            j->w.best_distances = static_cast<distance_f32*>(d);
            j->w.best_indices = static_cast<double*>(i);
        }
    } else {
        void* d;
        ok = new_result(env, napi_float32_array, result_length, 4, j, &d);
        if (ok) j->w.out = static_cast<distance_f32*>(d);
    }
    ok = ok && capture(env, args[2], in.a, in.w.m * in.w.row_bytes, j, &j->w.a, &j->a_copy);
    if (ok && in.c != nullptr) {
        j->packed = in.c->packed;
        ++j->packed->users;
        j->w.packed = j->packed->bytes;
    } else if (ok) {
        ok = capture(env, args[4], in.b, in.w.n * in.w.row_bytes, j, &j->w.b, &j->b_copy);
    }
    ok = ok && napi_create_reference(env, cancel_value, 1, &j->keep[j->kept++]) == napi_ok;
    j->w.cancel = static_cast<std::int32_t const*>(cancel.data);
    napi_value promise = nullptr, name;
    ok = ok && napi_create_promise(env, &j->deferred, &promise) == napi_ok &&
         napi_create_string_utf8(env, "kelvara_batch", NAPI_AUTO_LENGTH, &name) == napi_ok &&
         napi_create_async_work(env, nullptr, name, execute_job, complete_job, j, &j->work) == napi_ok &&
         napi_queue_async_work(env, j->work) == napi_ok;
    if (!ok) {
        if (j->deferred != nullptr) {
            napi_value u = undefined_value(env);
            napi_reject_deferred(env, j->deferred, u);
        }
        free_job(env, j);
        return fail_range(env, "kelvara_batch: out of memory");
    }
    return promise;
}

napi_value api_cdist_async(napi_env env, napi_callback_info info) {
    std::size_t argc = 9;
    napi_value args[9];
    if (napi_get_cb_info(env, info, &argc, args, nullptr, nullptr) != napi_ok || argc != 9)
        return fail_type(env, "kelvara_batch.cdistAsync: 9 arguments");
    inputs in;
    if (read_inputs(env, args, &in) == nullptr) return nullptr;
    if (!get_threads(env, args[7], &in.w.threads)) return fail_range(env, "kelvara_batch.cdistAsync: bad thread count");
    if (!product_fits(in.w.m, in.w.n, 4, most_result_bytes))
        return fail_range(env, "kelvara_batch.cdistAsync: result too large");
    return start_job(env, args, in, args[8], false);
}

napi_value api_search_async(napi_env env, napi_callback_info info) {
    std::size_t argc = 11;
    napi_value args[11];
    if (napi_get_cb_info(env, info, &argc, args, nullptr, nullptr) != napi_ok || argc != 11)
        return fail_type(env, "kelvara_batch.searchAsync: 11 arguments");
    inputs in;
    if (read_inputs(env, args, &in) == nullptr) return nullptr;
    if (!read_search(env, args + 7, &in.w)) return fail_range(env, "kelvara_batch.searchAsync: bad k or offset");
    if (!get_threads(env, args[9], &in.w.threads)) return fail_range(env, "kelvara_batch.searchAsync: bad thread count");
    if (!product_fits(in.w.m, in.w.k, 8, most_result_bytes))
        return fail_range(env, "kelvara_batch.searchAsync: result too large");
    return start_job(env, args, in, args[10], true);
}

// --- merge ---------------------------------------------------------------------

// merge(distances[], indices[], ks[], offsets[], m, k, out_distances, out_indices)
napi_value api_merge(napi_env env, napi_callback_info info) {
    std::size_t argc = 8;
    napi_value args[8];
    if (napi_get_cb_info(env, info, &argc, args, nullptr, nullptr) != napi_ok || argc != 8)
        return fail_type(env, "kelvara_batch.merge: 8 arguments");
    std::uint32_t parts = 0;
    bool is_array = false;
    if (napi_is_array(env, args[0], &is_array) != napi_ok || !is_array ||
        napi_get_array_length(env, args[0], &parts) != napi_ok)
        return fail_type(env, "kelvara_batch.merge: parts");
    std::size_t m, k;
    if (!get_size(env, args[4], &m) || !get_size(env, args[5], &k) || k < 1)
        return fail_range(env, "kelvara_batch.merge: bad m or k");
    view out_d, out_i;
    if (!get_view(env, args[6], &out_d) || out_d.type != napi_float32_array || !get_view(env, args[7], &out_i) ||
        out_i.type != napi_float64_array || !product_fits(m, k, 12, std::numeric_limits<std::size_t>::max()) ||
        out_d.length != m * k || out_i.length != m * k)
        return fail_range(env, "kelvara_batch.merge: results of the wrong length");
    // Every part's views and numbers first, so that a bad one writes nothing.
    struct part {
        distance_f32 const* d;
        double const* i;
        std::size_t k;
        std::int64_t offset;
    };
    part* all = static_cast<part*>(std::malloc(parts * sizeof(part) + 1));
    std::size_t widest = 1;
    for (std::uint32_t p = 0; all != nullptr && p < parts; ++p) {
        napi_value d, i, kv, ov;
        view vd, vi;
        std::size_t pk;
        std::int64_t offset;
        if (napi_get_element(env, args[0], p, &d) != napi_ok || napi_get_element(env, args[1], p, &i) != napi_ok ||
            napi_get_element(env, args[2], p, &kv) != napi_ok || napi_get_element(env, args[3], p, &ov) != napi_ok ||
            !get_view(env, d, &vd) || vd.type != napi_float32_array || !get_view(env, i, &vi) ||
            vi.type != napi_float64_array || !get_size(env, kv, &pk) || pk < 1 || !get_int(env, ov, &offset) ||
            offset < 0 || !product_fits(m, pk, 12, std::numeric_limits<std::size_t>::max()) || vd.length != m * pk ||
            vi.length != m * pk) {
            std::free(all);
            return fail_range(env, "kelvara_batch.merge: a part of the wrong shape");
        }
        all[p] = part{static_cast<distance_f32 const*>(vd.data), static_cast<double const*>(vi.data), pk, offset};
        if (pk > widest) widest = pk;
    }
    std::int64_t* scratch = all == nullptr ? nullptr
                                           : static_cast<std::int64_t*>(std::malloc((widest + 2 * k) * sizeof(std::int64_t)));
    distance_f32* best_d = scratch == nullptr ? nullptr : static_cast<distance_f32*>(std::malloc(k * sizeof(distance_f32)));
    if (best_d == nullptr) {
        std::free(all);
        std::free(scratch);
        return fail_range(env, "kelvara_batch.merge: out of memory");
    }
    // Indices are checked as they are converted: a whole number from 0 to
    // 2^53 - 1 after its offset, or -1 for an empty slot, empty slots last.
    bool bad = false;
    for (std::uint32_t p = 0; p < parts && !bad; ++p)
        for (std::size_t s = 0; s < m * all[p].k && !bad; ++s) {
            double const x = all[p].i[s];
            bool const empty = x == -1.0;
            bool const first_slot = s % all[p].k == 0;
            bool const after_empty = !first_slot && all[p].i[s - 1] == -1.0;
            if (empty) continue;
            if (after_empty || !(x >= 0) || x > 9007199254740991.0 - static_cast<double>(all[p].offset) ||
                x != static_cast<double>(static_cast<std::int64_t>(x)))
                bad = true;
        }
    if (bad) {
        std::free(all);
        std::free(scratch);
        std::free(best_d);
        return fail_range(env, "kelvara_batch.merge: an index that is not a search result's");
    }
    std::int64_t* best_i = scratch + widest;
    for (std::size_t q = 0; q < m; ++q) {
        nearest_clear(k, best_d, best_i);
        for (std::uint32_t p = 0; p < parts; ++p) {
            std::size_t const pk = all[p].k;
            for (std::size_t s = 0; s < pk; ++s) scratch[s] = static_cast<std::int64_t>(all[p].i[q * pk + s]);
            nearest_merge(all[p].d + q * pk, scratch, pk, all[p].offset, k, best_d, best_i);
        }
        std::memcpy(static_cast<distance_f32*>(out_d.data) + q * k, best_d, k * sizeof(distance_f32));
        for (std::size_t s = 0; s < k; ++s) static_cast<double*>(out_i.data)[q * k + s] = static_cast<double>(best_i[s]);
    }
    std::free(all);
    std::free(scratch);
    std::free(best_d);
    return undefined_value(env);
}

// --- collection functions ----------------------------------------------------------

napi_value api_collection_create(napi_env env, napi_callback_info info) {
    std::size_t argc = 3;
    napi_value args[3];
    if (napi_get_cb_info(env, info, &argc, args, nullptr, nullptr) != napi_ok || argc != 3)
        return fail_type(env, "kelvara_batch.collectionCreate: 3 arguments");
    std::int64_t type;
    std::size_t dimension, capacity;
    if (!get_int(env, args[0], &type) || type < datatype_f64 || type > datatype_b8)
        return fail_type(env, "kelvara_batch.collectionCreate: bad type code");
    if (!get_size(env, args[1], &dimension) || dimension < 1 || !get_size(env, args[2], &capacity))
        return fail_range(env, "kelvara_batch.collectionCreate: bad dimension or capacity");
    datatype const t = static_cast<datatype>(type);
    std::size_t const row_bytes = dimension * element_size(t);
    if (row_bytes / element_size(t) != dimension || capacity > std::numeric_limits<std::size_t>::max() / 2 / row_bytes)
        return fail_range(env, "kelvara_batch.collectionCreate: too large");
    collection* c = static_cast<collection*>(std::calloc(1, sizeof(collection)));
    storage* s = static_cast<storage*>(std::calloc(1, sizeof(storage)));
    unsigned char* tail = static_cast<unsigned char*>(std::malloc(packed_block * row_bytes));
    std::size_t const bytes = packed_size(t, capacity, dimension);
    unsigned char* packed = static_cast<unsigned char*>(std::malloc(bytes + 1));
    napi_value external;
    if (c == nullptr || s == nullptr || tail == nullptr || packed == nullptr) {
        std::free(c);
        std::free(s);
        std::free(tail);
        std::free(packed);
        return fail_range(env, "kelvara_batch.collectionCreate: out of memory");
    }
    *s = storage{packed, bytes, 1};
    *c = collection{t, dimension, row_bytes, 0, s, tail};
    if (napi_create_external(env, c, finalize_collection, nullptr, &external) != napi_ok ||
        napi_type_tag_object(env, external, &collection_tag) != napi_ok) {
        finalize_collection(env, c, nullptr);
        return fail(env, "kelvara_batch.collectionCreate: could not create the collection");
    }
    return external;
}

// Appends `count` rows (a flat typed array of count * dimension elements).
// The packed storage grows by realloc when nothing else reads it; while a
// job reads it, the append packs into new storage and leaves the old one to
// the job. Either way nothing changes when an allocation fails.
napi_value api_collection_add(napi_env env, napi_callback_info info) {
    std::size_t argc = 3;
    napi_value args[3];
    if (napi_get_cb_info(env, info, &argc, args, nullptr, nullptr) != napi_ok || argc != 3)
        return fail_type(env, "kelvara_batch.collectionAdd: 3 arguments");
    collection* c;
    view rows;
    std::size_t count;
    if (!get_collection(env, args[0], &c)) return fail_type(env, "kelvara_batch.collectionAdd: not a collection");
    if (!get_view(env, args[1], &rows) || !typed_array_of(c->type, rows.type))
        return fail_type(env, "kelvara_batch.collectionAdd: rows of the wrong type");
    if (!get_size(env, args[2], &count) || !rows_fit(count, c->dimension, rows.length))
        return fail_range(env, "kelvara_batch.collectionAdd: rows of the wrong length");
    if (count == 0) return undefined_value(env);
    if (count > std::numeric_limits<std::size_t>::max() / 4 / c->row_bytes - c->n)
        return fail_range(env, "kelvara_batch.collectionAdd: too large");
    std::size_t const n = c->n, total = n + count;
    std::size_t const kept = n % packed_block, first = n - kept; // re-packed from `first`
    std::size_t const needed = packed_size(c->type, total, c->dimension);
    storage* s = c->packed;
    if (s->users > 1 || needed > s->capacity) {
        // Room for a little more than needed, so that appending one vector
        // at a time does not reallocate every time (and realloc of a large
        // block remaps pages rather than copying them); a collection stays
        // within 1/1024 of its packed size, so within 1.05 times the raw
        // bytes for dimensions from 64.
        std::size_t const room = total + total / 1024;
        std::size_t const bytes = packed_size(c->type, room, c->dimension);
        std::size_t const keep = packed_offset(c->type, first, c->dimension);
        if (s->users > 1) {
            storage* fresh = static_cast<storage*>(std::calloc(1, sizeof(storage)));
            unsigned char* packed = static_cast<unsigned char*>(std::malloc(bytes + 1));
            if (fresh == nullptr || packed == nullptr) {
                std::free(fresh);
                std::free(packed);
                return fail_range(env, "kelvara_batch.collectionAdd: out of memory");
            }
            std::memcpy(packed, s->bytes, keep);
            *fresh = storage{packed, bytes, 1};
            release(s);
            c->packed = s = fresh;
        } else {
            unsigned char* packed = static_cast<unsigned char*>(std::realloc(s->bytes, bytes + 1));
            if (packed == nullptr) return fail_range(env, "kelvara_batch.collectionAdd: out of memory");
            s->bytes = packed;
            s->capacity = bytes;
        }
    }
    // The partial block: its kept rows and the first new ones, packed
    // together from the tail buffer; then the remaining new rows by whole
    // blocks straight from the caller's array.
    unsigned char const* input = static_cast<unsigned char const*>(rows.data);
    std::size_t const joining = count < packed_block - kept ? count : packed_block - kept;
    std::memcpy(c->tail + kept * c->row_bytes, input, joining * c->row_bytes);
    pack_vectors(c->type, c->tail, kept + joining, c->row_bytes, c->dimension,
                 s->bytes + packed_offset(c->type, first, c->dimension));
    if (kept + joining == packed_block) {
        std::size_t const next = first + packed_block, rest = count - joining;
        pack_vectors(c->type, input + joining * c->row_bytes, rest, c->row_bytes, c->dimension,
                     s->bytes + packed_offset(c->type, next, c->dimension));
        std::size_t const left = total % packed_block;
        std::memcpy(c->tail, input + (count - left) * c->row_bytes, left * c->row_bytes);
    }
    c->n = total;
    return undefined_value(env);
}

napi_value api_collection_info(napi_env env, napi_callback_info info) {
    std::size_t argc = 1;
    napi_value args[1];
    collection* c;
    if (napi_get_cb_info(env, info, &argc, args, nullptr, nullptr) != napi_ok || argc != 1 ||
        !get_collection(env, args[0], &c))
        return fail_type(env, "kelvara_batch.collectionInfo: not a collection");
    napi_value result, size, bytes;
    napi_create_array_with_length(env, 2, &result);
    napi_create_double(env, static_cast<double>(c->n), &size);
    napi_create_double(env, static_cast<double>(c->packed->capacity), &bytes);
    napi_set_element(env, result, 0, size);
    napi_set_element(env, result, 1, bytes);
    return result;
}

napi_value module_init(napi_env env, napi_value exports) {
    napi_property_descriptor const properties[] = {
        {"cdist", nullptr, api_cdist, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"search", nullptr, api_search, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"cdistAsync", nullptr, api_cdist_async, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"searchAsync", nullptr, api_search_async, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"merge", nullptr, api_merge, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"collectionCreate", nullptr, api_collection_create, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"collectionAdd", nullptr, api_collection_add, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"collectionInfo", nullptr, api_collection_info, nullptr, nullptr, nullptr, napi_default, nullptr},
    };
    napi_define_properties(env, exports, sizeof properties / sizeof properties[0], properties);
    // The batch kernels dispatch on the processor themselves; the lookup's
    // word is set as kelvara.node sets it, for whichever loads first.
    process_capabilities.store(detect_capabilities(), std::memory_order_relaxed);
    return exports;
}

void register_module() { napi_module_register(&module_descriptor); }

} // namespace
} // namespace kelvara

// As in lib.cpp: the one exported symbol is a data pointer to
// register_module that is also the library's static-initialiser entry.
extern "C" {
#if defined(_WIN32)
__attribute__((used, section(".CRT$XCU")))
#else
__attribute__((used, section(".init_array")))
#endif
KELVARA_EXPORT void (*_register_kelvara_batch_)(void) = kelvara::register_module;
}

// On Windows, Node-API and the two libuv thread functions are delayed
// imports from "node.exe", bound to the hosting executable as in lib.cpp.
#include "javascript/host_binding.h"
