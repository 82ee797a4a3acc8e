// Computes two distances through the installed kernel library, one found by
// the lookup and one called directly, and checks their bits: exit status 0
// when both are what the library defines.
#include <batch.h>
#include <kelvara.h>
#include <search.h>

#include <bit>
#include <cstdint>
#include <cstdio>

int main() {
    float const a[] = {1.0f, 1.0f};
    float const b[] = {1.0f, 2.0f};
    kelvara::metric_kernel kernel = nullptr;
    kelvara::capability_set used = 0;
    kelvara::find_kernel(kelvara::metric_cosine, kelvara::datatype_f32, kelvara::detect_capabilities(), &kernel,
                         &used);
    if (kernel == nullptr) {
        std::puts("consumer: find_kernel found no cosine kernel for binary32");
        return 1;
    }
    // 1 - (3/sqrt(2))/sqrt(5) in the library's binary32 steps.
    float const cosine = kernel(a, b, 2, 2);
    std::uint8_t const x[] = {0xff, 0x00};
    std::uint8_t const y[] = {0x0f, 0x00};
    float const hamming = kelvara::hamming_b8(x, y, 2, 2);
    std::printf("consumer: cosine %.9g (bits %08x), hamming %g\n", cosine, std::bit_cast<std::uint32_t>(cosine),
                hamming);
    // The batch header installs beside kelvara.h: the same pair through it.
    float batch = 0.0f;
    bool const found = kelvara::many_to_many(kelvara::metric_cosine, kelvara::datatype_f32, a, 1, sizeof a, b, 1,
                                             sizeof b, 2, &batch, 1);
    if (!found || std::bit_cast<std::uint32_t>(batch) != std::bit_cast<std::uint32_t>(cosine)) {
        std::puts("consumer: many_to_many differs from the pairwise cosine");
        return 1;
    }
    // And the k-nearest selection: the two smallest of three, ties to the
    // lower index.
    float const candidates[] = {2.0f, 1.0f, 1.0f};
    float best[2];
    std::int64_t index[2];
    kelvara::select_nearest(candidates, 3, 0, 2, best, index);
    if (index[0] != 1 || index[1] != 2 || best[0] != 1.0f) {
        std::puts("consumer: select_nearest gave the wrong neighbours");
        return 1;
    }
    return std::bit_cast<std::uint32_t>(cosine) == 0x3d523180u && hamming == 4.0f ? 0 : 1;
}
