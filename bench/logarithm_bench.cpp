// log_f32 against the C library's logf, on independent inputs: each call's
// input is read from an array and its result stored, so calls overlap and the
// time per item is the throughput a kernel loop sees. Two input sets:
// - wide: positive normal binary32 values with uniformly random bit patterns,
//   so their exponents spread over the whole range;
// - ratios: values in [0.5, 2), what the divergences mostly take the
//   logarithm of.
// Quote ratios between the two functions from one run; the machine is shared.
// The first benchmark of a process tends to run slow, so interleave:
//   kelvara_logarithm_bench --benchmark_repetitions=10
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// (one command line)
#include "kernels/kelvara.h"

#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr std::size_t input_count = 4096;

std::vector<float> wide_inputs() {
    std::mt19937 random(20240501);
    std::uniform_int_distribution<std::uint32_t> bits(0x00800000u, 0x7f7fffffu);
    std::vector<float> v(input_count);
    for (auto& x : v) x = std::bit_cast<float>(bits(random));
    return v;
}

std::vector<float> ratio_inputs() {
    std::mt19937 random(20240502);
    std::uniform_real_distribution<float> ratio(0.5f, 2.0f);
    std::vector<float> v(input_count);
    for (auto& x : v) x = ratio(random);
    return v;
}

float library_logf(float x) { return ::logf(x); }

template <float (*log_function)(float)>
void run(benchmark::State& state, std::vector<float> const& inputs) {
    std::vector<float> out(inputs.size());
    for (auto _ : state) {
        for (std::size_t j = 0; j < inputs.size(); ++j) out[j] = log_function(inputs[j]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * inputs.size()));
}

std::vector<float> const wide = wide_inputs();
std::vector<float> const ratios = ratio_inputs();

void log_f32_wide(benchmark::State& s) { run<kelvara::log_f32>(s, wide); }
void logf_wide(benchmark::State& s) { run<library_logf>(s, wide); }
void log_f32_ratios(benchmark::State& s) { run<kelvara::log_f32>(s, ratios); }
void logf_ratios(benchmark::State& s) { run<library_logf>(s, ratios); }

// A warm-up lets the clock settle before the first measurement.
BENCHMARK(log_f32_wide)->MinWarmUpTime(0.2);
BENCHMARK(logf_wide)->MinWarmUpTime(0.2);
BENCHMARK(log_f32_ratios)->MinWarmUpTime(0.2);
BENCHMARK(logf_ratios)->MinWarmUpTime(0.2);

} // namespace

BENCHMARK_MAIN();
