// The batch forms (kernels/batch.h) against the pairwise kernels and the
// inexact peers, single thread, in one run. Every figure is reported as
// time per pair ("per_pair") or as bytes read per second ("bytes_per_second").
//
// m2m/batch/METRIC/m/d        many_to_many, binary32, m queries x 20,000 vectors
// m2m/pairwise/METRIC/d       the pairwise kernel in a loop over pairs (its time
//                             per pair does not depend on m, so 2 queries are run)
// m2m/sgemm/m/d               OpenBLAS cblas_sgemm of the same shapes (A·Bᵀ), where built
// m2m/faiss_ip|faiss_l2/m/d   FAISS IndexFlatIP / IndexFlatL2 search, k = 10, where built
// one/packed|rows|pairwise/cache|memory/d
//                             one query against a packed collection, plain rows,
//                             or the pairwise kernel in a loop; "cache" is a
//                             collection of about 768 KB, "memory" of about 154 MB
// one/stream/memory/d         a streaming read of the same 154 MB: the bandwidth bound
// one/stream_all/memory/384   the same read split over every CPU the process may run
//                             on (its affinity mask): the all-core bound that threads
//                             of one query against a collection from memory can reach
// m2m_int/batch|pairwise/KERNEL/d   int8 and bits, 64 x 2,000 vectors
// m2m_div/batch|pairwise/KERNEL/d   the binary32 divergences, 16 x 500 vectors
//
// bench/batch_report.mjs reads these names from the JSON output, for the
// goals and the README's table: rename one there too.
//
// KELVARA_BENCH_QUICK=1 in the environment shortens the shapes' n by 4 for a
// quick look (the ratios stay comparable within the run).
#include "kernels/batch.h"
#include "kernels/kelvara.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KELVARA_BENCH_STREAM_AVX2 1
#endif

#if defined(KELVARA_BENCH_OPENBLAS)
#include <cblas.h>
extern "C" void openblas_set_num_threads(int);
#endif
#if defined(KELVARA_BENCH_FAISS)
#include <faiss/IndexFlat.h>
#include <omp.h>
#endif

namespace {

using namespace kelvara;

bool quick() {
    char const* q = std::getenv("KELVARA_BENCH_QUICK");
    return q != nullptr && q[0] == '1';
}

std::size_t const many_n = 20000;

// Normal values, rounded to binary32; made once per size and kept.
// (A map: its elements stay where they are as others are added. A large
// one, of the from-memory shapes, replaces the large one made before, so
// that at most one such collection is held at a time; no benchmark asks
// for two.)
std::vector<float> const& normals(std::size_t count) {
    static std::map<std::size_t, std::vector<float>> made;
    constexpr std::size_t large = std::size_t{1} << 24;
    if (count >= large && made.find(count) == made.end())
        for (auto it = made.begin(); it != made.end();) it = it->first >= large ? made.erase(it) : std::next(it);
    auto [at, fresh] = made.try_emplace(count);
    if (fresh) {
        std::mt19937_64 rng(count);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        at->second.resize(count);
        for (float& x : at->second) x = normal(rng);
    }
    return at->second;
}

std::vector<unsigned char> const& bytes(std::size_t count) {
    static std::map<std::size_t, std::vector<unsigned char>> made;
    auto [at, fresh] = made.try_emplace(count);
    if (fresh) {
        std::mt19937_64 rng(count + 1);
        at->second.resize(count);
        for (auto& x : at->second) x = static_cast<unsigned char>(rng());
    }
    return at->second;
}

void per_pair(benchmark::State& state, double pairs) {
    state.counters["per_pair"] =
        benchmark::Counter(pairs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

metric_kind const metrics[] = {metric_inner, metric_sqeuclidean, metric_cosine};
char const* const metric_names[] = {"inner", "sqeuclidean", "cosine"};

metric_kernel pairwise_kernel(metric_kind kind, datatype type) {
    metric_kernel k;
    capability_set used;
    find_kernel(kind, type, cap_portable, &k, &used);
    return k;
}

// --- many to many, binary32 ----------------------------------------------------------

void m2m_batch(benchmark::State& state, metric_kind kind) {
    std::size_t const m = static_cast<std::size_t>(state.range(0)), d = static_cast<std::size_t>(state.range(1));
    std::size_t const n = quick() ? many_n / 4 : many_n;
    std::vector<float> const& b = normals(n * d);
    std::vector<float> const& a = normals(m * d + 1); // a different draw
    std::vector<float> out(m * n);
    for (auto _ : state) {
        many_to_many(kind, datatype_f32, a.data(), m, d * 4, b.data(), n, d * 4, d, out.data(), n);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    per_pair(state, static_cast<double>(m * n));
}

void m2m_pairwise(benchmark::State& state, metric_kind kind) {
    std::size_t const m = 2, d = static_cast<std::size_t>(state.range(0));
    std::size_t const n = quick() ? many_n / 4 : many_n;
    metric_kernel const k = pairwise_kernel(kind, datatype_f32);
    std::vector<float> const& b = normals(n * d);
    std::vector<float> const& a = normals(m * d + 1);
    std::vector<float> out(m * n);
    for (auto _ : state) {
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = 0; j < n; ++j) out[i * n + j] = k(a.data() + i * d, b.data() + j * d, d, d);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    per_pair(state, static_cast<double>(m * n));
}

#if defined(KELVARA_BENCH_OPENBLAS)
void m2m_sgemm(benchmark::State& state) {
    openblas_set_num_threads(1);
    std::size_t const m = static_cast<std::size_t>(state.range(0)), d = static_cast<std::size_t>(state.range(1));
    std::size_t const n = quick() ? many_n / 4 : many_n;
    std::vector<float> const& b = normals(n * d);
    std::vector<float> const& a = normals(m * d + 1);
    std::vector<float> out(m * n);
    for (auto _ : state) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m), static_cast<int>(n),
                    static_cast<int>(d), 1.0f, a.data(), static_cast<int>(d), b.data(), static_cast<int>(d), 0.0f,
                    out.data(), static_cast<int>(n));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    per_pair(state, static_cast<double>(m * n));
}
#endif

#if defined(KELVARA_BENCH_FAISS)
template <class index_type> void m2m_faiss(benchmark::State& state) {
    omp_set_num_threads(1);
    std::size_t const m = static_cast<std::size_t>(state.range(0)), d = static_cast<std::size_t>(state.range(1));
    std::size_t const n = quick() ? many_n / 4 : many_n;
    std::vector<float> const& b = normals(n * d);
    std::vector<float> const& a = normals(m * d + 1);
    index_type index(static_cast<faiss::Index::idx_t>(d));
    index.add(static_cast<faiss::Index::idx_t>(n), b.data());
    constexpr int k = 10;
    std::vector<float> distances(m * k);
    std::vector<faiss::Index::idx_t> labels(m * k);
    for (auto _ : state) {
        index.search(static_cast<faiss::Index::idx_t>(m), a.data(), k, distances.data(), labels.data());
        benchmark::DoNotOptimize(distances.data());
        benchmark::ClobberMemory();
    }
    per_pair(state, static_cast<double>(m * n));
}
#endif

// --- one query against many -----------------------------------------------------------

// About 768 KB (in cache) or 154 MB (from memory) of binary32 vectors.
std::size_t one_n(std::size_t d, bool memory) { return (memory ? 100000 * 384 : 500 * 384) / d; }

enum one_kind { one_packed, one_rows, one_pairwise };

void one_to_many_bench(benchmark::State& state, one_kind how, bool memory) {
    std::size_t const d = static_cast<std::size_t>(state.range(0)), n = one_n(d, memory);
    std::vector<float> const& b = normals(n * d);
    std::vector<float> const& q = normals(d + 1);
    std::vector<unsigned char> packed;
    if (how == one_packed) {
        packed.resize(packed_size(datatype_f32, n, d));
        pack_vectors(datatype_f32, b.data(), n, d * 4, d, packed.data());
    }
    metric_kernel const k = pairwise_kernel(metric_inner, datatype_f32);
    std::vector<float> out(n);
    for (auto _ : state) {
        switch (how) {
        case one_packed: packed_distances(metric_inner, datatype_f32, q.data(), packed.data(), n, d, out.data()); break;
        case one_rows: one_to_many(metric_inner, datatype_f32, q.data(), b.data(), n, d * 4, d, out.data()); break;
        case one_pairwise:
            for (std::size_t j = 0; j < n; ++j) out[j] = k(q.data(), b.data() + j * d, d, d);
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    per_pair(state, static_cast<double>(n));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * d * 4));
}

// The streaming read: every 8-byte word of [first, last) read once into
// independent sums, the most that one core's loads from memory do, to hold
// the one-query forms against. Four 256-bit sums where the processor has
// AVX2 (on the Zen 4 machine of our figures they read faster than eight
// scalar sums, 512-bit loads or software prefetch did); else the scalar
// sums. first and last are multiples of 16.
#if defined(KELVARA_BENCH_STREAM_AVX2)
__attribute__((target("avx2"))) std::uint64_t stream_avx2(std::uint64_t const* p, std::size_t first, std::size_t last) {
    __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
    for (std::size_t i = first; i < last; i += 16) {
        a = _mm256_add_epi64(a, _mm256_loadu_si256(reinterpret_cast<__m256i const*>(p + i)));
        b = _mm256_add_epi64(b, _mm256_loadu_si256(reinterpret_cast<__m256i const*>(p + i + 4)));
        c = _mm256_add_epi64(c, _mm256_loadu_si256(reinterpret_cast<__m256i const*>(p + i + 8)));
        d = _mm256_add_epi64(d, _mm256_loadu_si256(reinterpret_cast<__m256i const*>(p + i + 12)));
    }
    alignas(32) std::uint64_t s[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(s), _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(c, d)));
    return s[0] + s[1] + s[2] + s[3];
}
#endif

std::uint64_t stream_read(std::uint64_t const* p, std::size_t first, std::size_t last) {
#if defined(KELVARA_BENCH_STREAM_AVX2)
    static bool const avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return stream_avx2(p, first, last);
#endif
    std::uint64_t s[8] = {};
    for (std::size_t i = first; i < last; i += 8)
        for (int k = 0; k < 8; ++k) s[k] += p[i + k];
    return s[0] + s[1] + s[2] + s[3] + s[4] + s[5] + s[6] + s[7];
}

void one_stream(benchmark::State& state) {
    std::size_t const d = static_cast<std::size_t>(state.range(0)), n = one_n(d, true);
    std::vector<float> const& b = normals(n * d);
    std::size_t const words = n * d / 2 / 16 * 16;
    auto const* p = reinterpret_cast<std::uint64_t const*>(b.data());
    for (auto _ : state) {
        std::uint64_t const s = stream_read(p, 0, words);
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * words * 8));
}

// The CPUs this process may run on: under taskset, those it was given.
unsigned available_cpus() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    unsigned const n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// The streaming read above on every available CPU at once, each thread its
// own contiguous slice: the all-core read bound. The threads are started
// anew in every iteration, as a call on threads starts its work; against
// a read of 154 MB that costs a few tens of microseconds.
void one_stream_all(benchmark::State& state) {
    std::size_t const d = static_cast<std::size_t>(state.range(0)), n = one_n(d, true);
    std::vector<float> const& b = normals(n * d);
    std::size_t const words = n * d / 2 / 16 * 16;
    auto const* p = reinterpret_cast<std::uint64_t const*>(b.data());
    unsigned const threads = available_cpus();
    std::vector<std::uint64_t> sums(threads);
    for (auto _ : state) {
        std::vector<std::thread> running;
        running.reserve(threads);
        for (unsigned t = 0; t < threads; ++t) {
            running.emplace_back([&, t] {
                std::size_t const first = words * t / threads / 16 * 16, last = words * (t + 1) / threads / 16 * 16;
                sums[t] = stream_read(p, first, last);
            });
        }
        for (std::thread& r : running) r.join();
        benchmark::DoNotOptimize(sums.data());
        benchmark::ClobberMemory();
    }
    state.counters["threads"] = threads;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * words * 8));
}

// --- int8, bits and the divergences, many to many ----------------------------------------

void m2m_other(benchmark::State& state, metric_kind kind, datatype type, bool batch, std::size_t m, std::size_t n) {
    std::size_t const d = static_cast<std::size_t>(state.range(0));
    std::size_t const s = type == datatype_f32 ? 4 : 1;
    if (!batch) m = 2;
    std::vector<unsigned char> a(m * d * s), b(n * d * s);
    if (type == datatype_f32) {
        // Distributions: positive values.
        std::vector<float> const& x = normals(m * d + 7);
        std::vector<float> const& y = normals(n * d + 7);
        for (std::size_t i = 0; i < m * d; ++i) {
            float const v = x[i] < 0 ? -x[i] : x[i];
            std::memcpy(a.data() + 4 * i, &v, 4);
        }
        for (std::size_t i = 0; i < n * d; ++i) {
            float const v = y[i] < 0 ? -y[i] : y[i];
            std::memcpy(b.data() + 4 * i, &v, 4);
        }
    } else {
        std::memcpy(a.data(), bytes(m * d + 3).data(), m * d);
        std::memcpy(b.data(), bytes(n * d + 5).data(), n * d);
    }
    metric_kernel const k = pairwise_kernel(kind, type);
    std::vector<float> out(m * n);
    for (auto _ : state) {
        if (batch) {
            many_to_many(kind, type, a.data(), m, d * s, b.data(), n, d * s, d, out.data(), n);
        } else {
            for (std::size_t i = 0; i < m; ++i)
                for (std::size_t j = 0; j < n; ++j) out[i * n + j] = k(a.data() + i * d * s, b.data() + j * d * s, d, d);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    per_pair(state, static_cast<double>(m * n));
}

int register_all() {
    for (int mi = 0; mi < 3; ++mi) {
        std::string const name = metric_names[mi];
        metric_kind const kind = metrics[mi];
        benchmark::RegisterBenchmark(("m2m/batch/" + name).c_str(), m2m_batch, kind)
            ->ArgsProduct({{64, 256}, {384, 768, 1536}})
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("m2m/pairwise/" + name).c_str(), m2m_pairwise, kind)
            ->Arg(384)->Arg(768)->Arg(1536)
            ->Unit(benchmark::kMillisecond);
    }
#if defined(KELVARA_BENCH_OPENBLAS)
    benchmark::RegisterBenchmark("m2m/sgemm", m2m_sgemm)->ArgsProduct({{64, 256}, {384, 768, 1536}})->Unit(benchmark::kMillisecond);
#endif
#if defined(KELVARA_BENCH_FAISS)
    benchmark::RegisterBenchmark("m2m/faiss_ip", m2m_faiss<faiss::IndexFlatIP>)
        ->ArgsProduct({{64, 256}, {384, 768, 1536}})
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("m2m/faiss_l2", m2m_faiss<faiss::IndexFlatL2>)
        ->ArgsProduct({{64, 256}, {384, 768, 1536}})
        ->Unit(benchmark::kMillisecond);
#endif
    for (bool memory : {false, true}) {
        std::string const where = memory ? "memory" : "cache";
        benchmark::RegisterBenchmark(("one/packed/" + where).c_str(), one_to_many_bench, one_packed, memory)
            ->Arg(384)->Arg(768)->Arg(1536)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("one/rows/" + where).c_str(), one_to_many_bench, one_rows, memory)
            ->Arg(384)->Arg(768)->Arg(1536)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("one/pairwise/" + where).c_str(), one_to_many_bench, one_pairwise, memory)
            ->Arg(384)->Arg(768)->Arg(1536)->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("one/stream/memory", one_stream)->Arg(384)->Arg(768)->Arg(1536)->Unit(benchmark::kMicrosecond);
    // Wall time: the work is on other threads.
    benchmark::RegisterBenchmark("one/stream_all/memory", one_stream_all)->Arg(384)->UseRealTime()->Unit(benchmark::kMicrosecond);
    struct other {
        char const* name;
        metric_kind kind;
        datatype type;
    };
    for (other const o : {other{"inner_i8", metric_inner, datatype_i8}, other{"sqeuclidean_i8", metric_sqeuclidean, datatype_i8},
                          other{"hamming_b8", metric_hamming, datatype_b8}, other{"jaccard_b8", metric_jaccard, datatype_b8}})
        for (bool batch : {true, false})
            benchmark::RegisterBenchmark((std::string("m2m_int/") + (batch ? "batch/" : "pairwise/") + o.name).c_str(),
                                         m2m_other, o.kind, o.type, batch, std::size_t{64}, std::size_t{2000})
                ->Arg(384)->Arg(768)->Unit(benchmark::kMillisecond);
    for (other const o : {other{"kullbackleibler_f32", metric_kullbackleibler, datatype_f32},
                          other{"jensenshannon_f32", metric_jensenshannon, datatype_f32}})
        for (bool batch : {true, false})
            benchmark::RegisterBenchmark((std::string("m2m_div/") + (batch ? "batch/" : "pairwise/") + o.name).c_str(),
                                         m2m_other, o.kind, o.type, batch, std::size_t{16}, std::size_t{500})
                ->Arg(384)->Arg(768)->Unit(benchmark::kMillisecond);
    return 0;
}

int const registered = register_all();

} // namespace

BENCHMARK_MAIN();
