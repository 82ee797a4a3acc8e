// Differential fuzzing of the batch forms (kernels/batch.h): for arbitrary
// bytes, every form this machine runs and the public entry points against
// the pairwise kernel, pair by pair and bit for bit (a NaN result must be the
// pairwise kernel's NaN-ness with the bits 0x7FC00000). What a tiled form can
// get wrong is a lane of the wrong pair, a tail block or panel edge, a
// packed offset, the bias of unsigned-by-signed products, and any read
// beyond the rows: each block of rows is its own allocation that ends where
// the last row does, so AddressSanitizer stops a read past it.
//
// An input is a header of 8 bytes and a pattern:
//   byte 0  datatype, 1 + byte % 5
//   byte 1  metric, an index into the datatype's metrics
//   byte 2  m, byte % 14          byte 3  n, byte % 72
//   byte 4  dimension, byte % 80, or with bit 7 of byte 5 set byte * 8 % 1600
//   byte 5  bits 0-2: extra bytes of stride; bits 3-5: byte offset of the rows
//   bytes 6-7  a seed that rotates the pattern between rows
// The pattern, repeated, fills the query rows and then the vector rows.
#include "kernels/batch.h"
#include "kernels/batch_forms.h"
#include "kernels/kelvara.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace kelvara;

namespace {

struct metric_choice {
    datatype type;
    metric_kind kinds[5];
    int count;
};

metric_choice const choices[] = {
    {datatype_f64, {metric_sqeuclidean, metric_inner, metric_cosine, metric_kullbackleibler, metric_jensenshannon}, 5},
    {datatype_f32, {metric_sqeuclidean, metric_inner, metric_cosine, metric_kullbackleibler, metric_jensenshannon}, 5},
    {datatype_f16, {metric_sqeuclidean, metric_inner, metric_cosine, metric_kullbackleibler, metric_jensenshannon}, 5},
    {datatype_i8, {metric_sqeuclidean, metric_inner, metric_cosine}, 3},
    {datatype_b8, {metric_hamming, metric_jaccard}, 2},
};

[[noreturn]] void report(char const* what, datatype type, metric_kind kind, std::size_t m, std::size_t n,
                         std::size_t d, std::size_t i, std::size_t j, float got, float expected) {
    std::fprintf(stderr, "%s: type %d kind '%c' m=%zu n=%zu d=%zu pair (%zu, %zu): got %.9g (0x%08x), expected %.9g (0x%08x)\n",
                 what, type, kind, m, n, d, i, j, double{got}, std::bit_cast<std::uint32_t>(got), double{expected},
                 std::bit_cast<std::uint32_t>(expected));
    std::abort();
}

void compare(char const* what, datatype type, metric_kind kind, std::size_t m, std::size_t n, std::size_t d,
             float const* got, float const* expected) {
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            float const g = got[i * n + j], e = expected[i * n + j];
            bool const ok = std::isnan(e) ? std::bit_cast<std::uint32_t>(g) == 0x7FC00000u
                                          : std::bit_cast<std::uint32_t>(g) == std::bit_cast<std::uint32_t>(e);
            if (!ok) report(what, type, kind, m, n, d, i, j, g, e);
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size < 8) return 0;
    metric_choice const& choice = choices[data[0] % 5];
    datatype const type = choice.type;
    metric_kind const kind = choice.kinds[data[1] % choice.count];
    std::size_t const m = data[2] % 14, n = data[3] % 72;
    std::size_t const d = (data[5] & 0x80) ? data[4] * 8u % 1600 : data[4] % 80u;
    std::size_t const s = batch_detail::element_size(type);
    std::size_t const stride = d * s + (data[5] & 7), offset = (data[5] >> 3) & 7;
    std::uint8_t const* const pattern = data + 8;
    std::size_t const pattern_size = size - 8;
    std::size_t const rotate = data[6] | (std::size_t{data[7]} << 8);

    // Rows end exactly where their allocation does (no stride slack after
    // the last row), so that a read beyond the last element is caught.
    auto const rows_of = [&](std::size_t count, std::size_t salt) {
        std::size_t const bytes = count == 0 ? 0 : offset + (count - 1) * stride + d * s;
        auto* const p = static_cast<std::uint8_t*>(std::malloc(bytes + 1));
        for (std::size_t k = 0; k < bytes; ++k)
            p[k] = pattern_size == 0 ? 0 : pattern[(k + salt * rotate) % pattern_size];
        return p;
    };
    std::uint8_t* const q = rows_of(m, 0);
    std::uint8_t* const v = rows_of(n, 1);

    metric_kernel kernel;
    capability_set used;
    find_kernel(kind, type, cap_portable, &kernel, &used);
    std::vector<float> expected(m * n), got(m * n);
    std::vector<double> a(d + 1), b(d + 1);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            if (d != 0) {
                std::memcpy(a.data(), q + offset + i * stride, d * s);
                std::memcpy(b.data(), v + offset + j * stride, d * s);
            }
            expected[i * n + j] = kernel(a.data(), b.data(), d, d);
        }

    std::vector<std::uint8_t> packed(packed_size(type, n, d) + 1);
    pack_vectors(type, v + offset, n, stride, d, packed.data());
    for (int f = 0; f < batch_detail::form_count; ++f) {
        auto const form = static_cast<batch_detail::batch_form>(f);
        if (!batch_detail::form_runs(form)) continue;
        batch_detail::job j{kind, type, q + offset, m, stride, v + offset, n, stride, false, d, got.data(), n};
        if (!batch_detail::run_form(form, j)) std::abort();
        compare("rows", type, kind, m, n, d, got.data(), expected.data());
        j.vectors = packed.data();
        j.packed = true;
        if (!batch_detail::run_form(form, j)) std::abort();
        compare("packed", type, kind, m, n, d, got.data(), expected.data());
    }
    if (!many_to_many(kind, type, q + offset, m, stride, v + offset, n, stride, d, got.data(), n)) std::abort();
    compare("many_to_many", type, kind, m, n, d, got.data(), expected.data());
    if (m > 0) {
        if (!packed_distances(kind, type, q + offset, packed.data(), n, d, got.data())) std::abort();
        compare("packed_distances", type, kind, 1, n, d, got.data(), expected.data());
        if (!one_to_many(kind, type, q + offset, v + offset, n, stride, d, got.data())) std::abort();
        compare("one_to_many", type, kind, 1, n, d, got.data(), expected.data());
    }
    std::free(q);
    std::free(v);
    return 0;
}
