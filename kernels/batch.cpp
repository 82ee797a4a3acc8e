// The batch forms (kernels/batch.h). This first form runs the pairwise
// kernel on every pair; the packed layout is the final one.
#include "kernels/batch.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kelvara {

namespace {

std::size_t element_size(datatype type) {
    switch (type) {
    case datatype_f64: return 8;
    case datatype_f32: return 4;
    case datatype_f16: return 2;
    case datatype_i8:
    case datatype_b8: return 1;
    }
    return 0;
}

// Elements per 32-bit lane of a block: 4 for the byte types, whose sums are
// integers and so are unchanged by zero padding.
std::size_t group_of(datatype type) { return type == datatype_i8 || type == datatype_b8 ? 4 : 1; }

std::size_t padded_dimension(datatype type, std::size_t dimension) {
    std::size_t const g = group_of(type);
    return (dimension + g - 1) / g * g;
}

std::size_t block_bytes(datatype type, std::size_t dimension) {
    return packed_block * padded_dimension(type, dimension) * element_size(type);
}

float canonical(float x) { return std::isnan(x) ? std::bit_cast<float>(0x7FC00000u) : x; }

metric_kernel kernel_of(metric_kind kind, datatype type) {
    metric_kernel k;
    capability_set used;
    find_kernel(kind, type, cap_portable, &k, &used);
    return k;
}

// Vector `lane` of a whole block, copied out as a row.
void unpack_one(datatype type, unsigned char const* block, std::size_t lane, std::size_t dimension,
                unsigned char* row) {
    std::size_t const s = element_size(type), g = group_of(type);
    for (std::size_t k = 0; k < dimension; ++k) {
        std::size_t const t = k / g, r = k % g;
        std::memcpy(row + k * s, block + ((t * packed_block + lane) * g + r) * s, s);
    }
}

} // namespace

bool many_to_many(metric_kind kind, datatype type, void const* a, std::size_t m, std::size_t a_stride, void const* b,
                  std::size_t n, std::size_t b_stride, std::size_t dimension, distance_f32* out,
                  std::size_t out_stride) {
    metric_kernel const k = kernel_of(kind, type);
    if (k == nullptr) return false;
    auto const* pa = static_cast<unsigned char const*>(a);
    auto const* pb = static_cast<unsigned char const*>(b);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j)
            out[i * out_stride + j] = canonical(k(pa + i * a_stride, pb + j * b_stride, dimension, dimension));
    return true;
}

bool one_to_many(metric_kind kind, datatype type, void const* query, void const* b, std::size_t n,
                 std::size_t b_stride, std::size_t dimension, distance_f32* out) {
    return many_to_many(kind, type, query, 1, 0, b, n, b_stride, dimension, out, 0);
}

std::size_t packed_size(datatype type, std::size_t n, std::size_t dimension) {
    if (element_size(type) == 0) return 0;
    return n / packed_block * block_bytes(type, dimension) + n % packed_block * dimension * element_size(type);
}

std::size_t packed_offset(datatype type, std::size_t first, std::size_t dimension) {
    return packed_size(type, first, dimension);
}

void pack_vectors(datatype type, void const* rows_, std::size_t n, std::size_t row_stride, std::size_t dimension,
                  void* packed_) {
    std::size_t const s = element_size(type), g = group_of(type);
    if (s == 0) return;
    auto const* rows = static_cast<unsigned char const*>(rows_);
    auto* packed = static_cast<unsigned char*>(packed_);
    std::size_t const whole = n / packed_block, padded = padded_dimension(type, dimension);
    for (std::size_t blk = 0; blk < whole; ++blk) {
        unsigned char* const block = packed + blk * block_bytes(type, dimension);
        for (std::size_t lane = 0; lane < packed_block; ++lane) {
            unsigned char const* const row = rows + (blk * packed_block + lane) * row_stride;
            for (std::size_t k = 0; k < padded; ++k) {
                std::size_t const t = k / g, r = k % g;
                unsigned char* const to = block + ((t * packed_block + lane) * g + r) * s;
                if (k < dimension)
                    std::memcpy(to, row + k * s, s);
                else
                    std::memset(to, 0, s);
            }
        }
    }
    unsigned char* const tail = packed + whole * block_bytes(type, dimension);
    for (std::size_t j = whole * packed_block; j < n; ++j)
        if (dimension != 0)
            std::memcpy(tail + (j - whole * packed_block) * dimension * s, rows + j * row_stride, dimension * s);
}

bool packed_many_to_many(metric_kind kind, datatype type, void const* queries, std::size_t m, std::size_t q_stride,
                         void const* packed_, std::size_t n, std::size_t dimension, distance_f32* out,
                         std::size_t out_stride) {
    metric_kernel const k = kernel_of(kind, type);
    if (k == nullptr) return false;
    std::size_t const s = element_size(type);
    auto const* packed = static_cast<unsigned char const*>(packed_);
    auto const* q = static_cast<unsigned char const*>(queries);
    std::vector<unsigned char> row(dimension * s + 1);
    std::size_t const whole = n / packed_block;
    for (std::size_t j = 0; j < n; ++j) {
        unsigned char const* v;
        if (j / packed_block < whole) {
            unpack_one(type, packed + j / packed_block * block_bytes(type, dimension), j % packed_block, dimension,
                       row.data());
            v = row.data();
        } else {
            v = packed + whole * block_bytes(type, dimension) + (j - whole * packed_block) * dimension * s;
        }
        for (std::size_t i = 0; i < m; ++i)
            out[i * out_stride + j] = canonical(k(q + i * q_stride, v, dimension, dimension));
    }
    return true;
}

bool packed_distances(metric_kind kind, datatype type, void const* query, void const* packed, std::size_t n,
                      std::size_t dimension, distance_f32* out) {
    return packed_many_to_many(kind, type, query, 1, 0, packed, n, dimension, out, 0);
}

} // namespace kelvara
