// The k nearest: a result kept sorted in place, candidates inserted by
// binary search. Comparisons only, no arithmetic on distances, so there is
// nothing here that a compiler or a processor could round differently.
//
// Why a sorted array and not a heap: the result has to come out sorted
// anyway, k is small (tens to a few hundred), and once the result is full
// almost every candidate of a real search is rejected by one comparison with
// the k-th distance, which a sorted array keeps at a fixed place. A candidate
// that enters costs a binary search and a move of the slots after it.
// Filling an empty result one candidate at a time would cost k moves each,
// so a result with room for many takes them all at once and sorts them
// (heapsort: in place, no allocation); two sorted results merge in one pass
// from the back, after a bisection finds how many of the k each keeps.
#include "kernels/search.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace kelvara {
namespace {

// The one NaN pattern of the library, for empty slots.
constexpr std::uint32_t canonical_nan_bits = 0x7FC00000u;

// The first slot in [0, count) that (d, i) ranks before: where it goes.
std::size_t insertion_point(distance_f32 d, std::int64_t i, std::size_t count, distance_f32 const* distances,
                            std::int64_t const* indices) {
    std::size_t low = 0, high = count;
    while (low < high) {
        std::size_t const middle = low + (high - low) / 2;
        if (ranks_before(d, i, distances[middle], indices[middle]))
            high = middle;
        else
            low = middle + 1;
    }
    return low;
}

// Puts (d, i) at its place among the first count slots, which grow by one
// unless they are all k; then the last slot falls out.
void insert(distance_f32 d, std::int64_t i, std::size_t* count, std::size_t k, distance_f32* distances,
            std::int64_t* indices) {
    std::size_t const at = insertion_point(d, i, *count, distances, indices);
    if (at >= k) return;
    std::size_t const kept = *count < k ? *count : k - 1;
    if (kept > at) {
        std::memmove(distances + at + 1, distances + at, (kept - at) * sizeof *distances);
        std::memmove(indices + at + 1, indices + at, (kept - at) * sizeof *indices);
    }
    distances[at] = d;
    indices[at] = i;
    if (*count < k) ++*count;
}

// Whether (d, i) ranks before the last slot of a full result: the test that
// almost every candidate fails.
inline bool beats_last(distance_f32 d, std::int64_t i, distance_f32 last, std::int64_t last_index) {
    if (last == last) {
        // !(d <= last) is true for a NaN d as well as for a larger one.
        if (!(d <= last)) return false;
        return d < last || i < last_index;
    }
    return d == d || i < last_index;
}

void swap_slots(distance_f32* distances, std::int64_t* indices, std::size_t x, std::size_t y) {
    distance_f32 const d = distances[x];
    distances[x] = distances[y];
    distances[y] = d;
    std::int64_t const i = indices[x];
    indices[x] = indices[y];
    indices[y] = i;
}

// Heapsort of slots [0, count) by ranks_before: a max-heap, then the largest
// moved to the end one by one.
void sift_down(distance_f32* distances, std::int64_t* indices, std::size_t root, std::size_t count) {
    for (;;) {
        std::size_t child = 2 * root + 1;
        if (child >= count) return;
        if (child + 1 < count &&
            ranks_before(distances[child], indices[child], distances[child + 1], indices[child + 1]))
            ++child;
        if (!ranks_before(distances[root], indices[root], distances[child], indices[child])) return;
        swap_slots(distances, indices, root, child);
        root = child;
    }
}

void sort_slots(distance_f32* distances, std::int64_t* indices, std::size_t count) {
    if (count < 2) return;
    for (std::size_t root = count / 2; root-- > 0;) sift_down(distances, indices, root, count);
    for (std::size_t end = count - 1; end > 0; --end) {
        swap_slots(distances, indices, 0, end);
        sift_down(distances, indices, 0, end);
    }
}

// Below this many free slots candidates are inserted one by one.
constexpr std::size_t bulk_fill = 32;

} // namespace

bool ranks_before(distance_f32 d, std::int64_t i, distance_f32 e, std::int64_t j) {
    bool const d_nan = d != d, e_nan = e != e;
    if (d_nan || e_nan) return d_nan && e_nan ? i < j : e_nan;
    return d < e || (d == e && i < j);
}

void nearest_clear(std::size_t k, distance_f32* distances, std::int64_t* indices) {
    distance_f32 const empty = std::bit_cast<distance_f32>(canonical_nan_bits);
    for (std::size_t s = 0; s < k; ++s) {
        distances[s] = empty;
        indices[s] = no_neighbour;
    }
}

std::size_t nearest_count(std::size_t k, std::int64_t const* indices) {
    // Filled slots come first, so the boundary is found by bisection.
    std::size_t low = 0, high = k;
    while (low < high) {
        std::size_t const middle = low + (high - low) / 2;
        if (indices[middle] == no_neighbour)
            high = middle;
        else
            low = middle + 1;
    }
    return low;
}

void nearest_add(distance_f32 const* candidates, std::size_t n, std::int64_t first_index, std::size_t k,
                 distance_f32* distances, std::int64_t* indices) {
    if (k == 0) return;
    std::size_t count = nearest_count(k, indices);
    std::size_t j = 0;
    if (k - count >= bulk_fill && n >= bulk_fill) {
        // Room for many: take as many as fit, then sort everything held.
        std::size_t const taken = n < k - count ? n : k - count;
        for (; j < taken; ++j) {
            distances[count + j] = candidates[j];
            indices[count + j] = first_index + static_cast<std::int64_t>(j);
        }
        count += taken;
        sort_slots(distances, indices, count);
    }
    for (; j < n && count < k; ++j)
        insert(candidates[j], first_index + static_cast<std::int64_t>(j), &count, k, distances, indices);
    for (; j < n; ++j) {
        std::int64_t const i = first_index + static_cast<std::int64_t>(j);
        if (beats_last(candidates[j], i, distances[k - 1], indices[k - 1]))
            insert(candidates[j], i, &count, k, distances, indices);
    }
}

void select_nearest(distance_f32 const* candidates, std::size_t n, std::int64_t first_index, std::size_t k,
                    distance_f32* distances, std::int64_t* indices) {
    nearest_clear(k, distances, indices);
    nearest_add(candidates, n, first_index, k, distances, indices);
}

void nearest_merge(distance_f32 const* part_distances, std::int64_t const* part_indices, std::size_t part_k,
                   std::int64_t index_offset, std::size_t k, distance_f32* distances, std::int64_t* indices) {
    if (k == 0) return;
    std::size_t const held = nearest_count(k, indices);
    std::size_t const offered = nearest_count(part_k, part_indices);
    std::size_t const total = held + offered < k ? held + offered : k;
    // x of the first `total` of the union come from the result, total - x
    // from the part: the largest x whose result slot x-1 ranks before part
    // slot total-x (both lists sorted, the order total, so this is monotone).
    auto part_index = [&](std::size_t s) { return part_indices[s] + index_offset; };
    std::size_t low = total > offered ? total - offered : 0;
    std::size_t high = held < total ? held : total;
    while (low < high) {
        std::size_t const x = low + (high - low + 1) / 2;
        if (ranks_before(distances[x - 1], indices[x - 1], part_distances[total - x], part_index(total - x)))
            low = x;
        else
            high = x - 1;
    }
    // Merge result slots [0, x) and part slots [0, total - x) from the back
    // into [0, total): the write position never passes an unread result slot.
    std::size_t a = low, b = total - low, w = total;
    while (b > 0) {
        --w;
        if (a > 0 && ranks_before(part_distances[b - 1], part_index(b - 1), distances[a - 1], indices[a - 1])) {
            --a;
            distances[w] = distances[a];
            indices[w] = indices[a];
        } else {
            --b;
            distances[w] = part_distances[b];
            indices[w] = part_index(b);
        }
    }
}

} // namespace kelvara
