// kelvara kernel library: the k nearest of many distances, exactly.
//
// The order. Candidate (d, i), a distance d and a vector index i, ranks
// before (e, j) when d < e, or d == e and i < j; a NaN distance ranks after
// every number, and NaNs among themselves by index. So -0 and +0 are equal
// (the index decides) and +inf comes before NaN. It is a total order on
// candidates with distinct indices, so "the k smallest" is one definite list.
//
// A result is k slots, two arrays of k: distances ascending in that order and
// their indices. While fewer than k candidates have been offered, the slots
// past them are empty: distance NaN (the one pattern 0x7FC00000) and index
// no_neighbour (-1). Every real index is >= 0, so an empty slot is told from
// a NaN distance by its index alone.
//
// Exactness of parts. Offering candidates in any order, in any number of
// calls, leaves the same result; and merging the results of searches over
// disjoint parts of a collection (each part's indices shifted by where the
// part starts) gives exactly the single search's result, because every one of
// the k smallest overall is among the k smallest of its own part. That is how
// a search is split over threads, processes or machines without changing a
// bit.
//
// Plain functions on caller-owned arrays: nothing allocates, nothing is kept
// between calls, any number of threads may work on different results at once.
#ifndef KELVARA_KERNELS_SEARCH_H
#define KELVARA_KERNELS_SEARCH_H

#include "kelvara.h"

#include <cstddef>
#include <cstdint>

namespace kelvara {

constexpr std::int64_t no_neighbour = -1;

// Whether candidate (d, i) ranks before (e, j) in the order above.
bool ranks_before(distance_f32 d, std::int64_t i, distance_f32 e, std::int64_t j);

// Makes all k slots empty.
void nearest_clear(std::size_t k, distance_f32* distances, std::int64_t* indices);

// Offers candidates[j] with index first_index + j, for j < n, to a result of
// k slots (as nearest_clear or earlier calls left it): afterwards it holds
// the k smallest of everything offered so far. first_index >= 0 and
// first_index + n <= INT64_MAX; indices must not repeat across calls. Most
// candidates cost one comparison with the current k-th distance.
void nearest_add(distance_f32 const* candidates, std::size_t n, std::int64_t first_index, std::size_t k,
                 distance_f32* distances, std::int64_t* indices);

// nearest_clear, then nearest_add: the k smallest of candidates[0..n) with
// indices first_index + j.
void select_nearest(distance_f32 const* candidates, std::size_t n, std::int64_t first_index, std::size_t k,
                    distance_f32* distances, std::int64_t* indices);

// Offers the filled slots of another result of part_k slots (a search over a
// part of the collection), each index plus index_offset, to a result of k
// slots. The parts merged into one result must hold disjoint indices.
void nearest_merge(distance_f32 const* part_distances, std::int64_t const* part_indices, std::size_t part_k,
                   std::int64_t index_offset, std::size_t k, distance_f32* distances, std::int64_t* indices);

// How many leading slots of a result hold a candidate (the rest are empty).
std::size_t nearest_count(std::size_t k, std::int64_t const* indices);

} // namespace kelvara

#endif
