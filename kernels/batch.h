// kelvara kernel library: many pairs in one call.
//
// Every result equals, bit for bit, the pairwise kernel that find_kernel
// gives for (kind, type) on the two vectors, NaN where that kernel gives NaN
// (and then always the one pattern 0x7FC00000). The batch forms are faster
// because they compute many pairs at once, in vector lanes; no pair's sum is
// ever regrouped. `dimension` counts elements (bytes for datatype_b8), as n
// does for the pairwise kernels. A function that returns bool returns false,
// writing nothing, when (kind, type) has no kernel.
//
// Everything here is threadless and keeps no state: callers split work
// across threads by passing sub-ranges (pointer offsets), which gives the
// same bits. Nothing allocates.
#ifndef KELVARA_KERNELS_BATCH_H
#define KELVARA_KERNELS_BATCH_H

#include "kelvara.h"

#include <cstddef>

namespace kelvara {

// out[i * out_stride + j] = kernel(a + i*a_stride, b + j*b_stride) for i < m,
// j < n. Strides are in bytes (out_stride in elements of out); rows may be at
// any alignment.
bool many_to_many(metric_kind kind, datatype type, void const* a, std::size_t m, std::size_t a_stride,
                  void const* b, std::size_t n, std::size_t b_stride, std::size_t dimension, distance_f32* out,
                  std::size_t out_stride);

// out[j] = kernel(query, b + j*b_stride) for j < n: one query against plain
// rows.
bool one_to_many(metric_kind kind, datatype type, void const* query, void const* b, std::size_t n,
                 std::size_t b_stride, std::size_t dimension, distance_f32* out);

// A packed collection: the vectors in blocks of packed_block, a block holding
// element k of all its vectors side by side, so that one load gives one
// element of many vectors. The layout depends only on (type, n, dimension),
// never on the processor; docs/batch-kernels.md draws it. Any alignment
// works; 64 bytes is fastest.
//
// Size: for binary64, binary32 and binary16 exactly the raw bytes, n *
// dimension * element size. For int8 and bits the dimension of each whole
// block is padded with zeros to a multiple of 4 bytes: at most
// 16 * 3 bytes more per block of 16 vectors, so at most 1.047x the raw
// bytes for dimension >= 64 (and 1x where dimension is a multiple of 4).
//
// Packing is block-local: vectors [0, n) packed are vectors [0, k*packed_block)
// packed followed by vectors [k*packed_block, n) packed, the second part
// starting at packed_offset(type, k*packed_block, dimension). So appending to
// a collection re-packs only from its last whole block.
constexpr std::size_t packed_block = 16;

// Bytes of n vectors packed; 0 for a datatype outside 1 to 5.
std::size_t packed_size(datatype type, std::size_t n, std::size_t dimension);
// Where vector `first` (a multiple of packed_block) starts in a packing:
// packed_size(type, first, dimension).
std::size_t packed_offset(datatype type, std::size_t first, std::size_t dimension);
// Writes packed_size(type, n, dimension) bytes at packed from the n rows at
// rows + j*row_stride (row_stride in bytes). Nothing for a datatype outside
// 1 to 5.
void pack_vectors(datatype type, void const* rows, std::size_t n, std::size_t row_stride, std::size_t dimension,
                  void* packed);

// out[j] = kernel(query, vector j) for j < n of a packed collection. n is
// either the number of vectors packed there or a multiple of packed_block: a
// part of a collection starts at packed + packed_offset(type, first,
// dimension) and runs to the end or over whole blocks.
bool packed_distances(metric_kind kind, datatype type, void const* query, void const* packed, std::size_t n,
                      std::size_t dimension, distance_f32* out);

// m queries (query i at queries + i*q_stride bytes) against a packed
// collection: out[i*out_stride + j].
bool packed_many_to_many(metric_kind kind, datatype type, void const* queries, std::size_t m, std::size_t q_stride,
                         void const* packed, std::size_t n, std::size_t dimension, distance_f32* out,
                         std::size_t out_stride);

} // namespace kelvara

#endif
