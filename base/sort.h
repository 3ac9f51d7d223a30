#pragma once
// A sort that a context can stop, for the long sorts over large worlds
// (millions of items) on tasks that must end soon after they are stopped.
//
// Threads: a plain function; v and less belong to the caller.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"

namespace vantrel::base {

namespace detail {

// Sorts v in runs of kRun, then merges the runs pairwise through a buffer,
// stably; false as soon as ctx has ended (v is then in no order).
template <class T, class Less>
bool mergeSortUnless(const Context& ctx, std::vector<T>& v, Less less) {
  constexpr size_t kRun = 8192, kPoll = 4096;
  const size_t n = v.size();
  for (size_t lo = 0; lo < n; lo += kRun) {
    if (ctx.Done()) return false;
    std::stable_sort(v.begin() + static_cast<std::ptrdiff_t>(lo),
                     v.begin() + static_cast<std::ptrdiff_t>(std::min(n, lo + kRun)), less);
  }
  if (n <= kRun) return true;
  std::vector<T> to(n);
  size_t merged = 0;
  for (size_t w = kRun; w < n; w *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * w) {
      size_t i = lo, mid = std::min(n, lo + w), j = mid, hi = std::min(n, lo + 2 * w), k = lo;
      while (i < mid || j < hi) {
        if (merged++ % kPoll == 0 && ctx.Done()) return false;
        if (j == hi || (i < mid && !less(v[j], v[i]))) {
          to[k++] = v[i++];
        } else {
          to[k++] = v[j++];
        }
      }
    }
    v.swap(to);
  }
  return true;
}

}  // namespace detail

// Sorts v by less as std::stable_sort does, looking at ctx between runs of
// 8,192 items and every 4,096 merged ones; false when ctx ended first. Small
// plain items are sorted as they are (v is then in no order after a stop).
// Other items stay where they are while their positions are sorted, and each
// is moved once into its place at the end (v is then as it was after a
// stop). At most 2^32 − 1 items.
template <class T, class Less>
bool SortUnless(const Context& ctx, std::vector<T>& v, Less less) {
  if constexpr (sizeof(T) <= 16 && std::is_trivially_destructible_v<T>) {
    return detail::mergeSortUnless(ctx, v, less);
  } else {
    const size_t n = v.size();
    std::vector<uint32_t> at(n);
    std::iota(at.begin(), at.end(), uint32_t{0});
    if (!detail::mergeSortUnless(ctx, at, [&](uint32_t a, uint32_t b) { return less(v[a], v[b]); })) return false;
    // Position p takes the item at at[p]; each cycle of the permutation is
    // walked once.
    for (size_t i = 0; i < n; i++) {
      if (at[i] == i) continue;
      T held = std::move(v[i]);
      size_t p = i;
      for (;;) {
        const size_t from = at[p];
        at[p] = static_cast<uint32_t>(p);
        if (from == i) {
          v[p] = std::move(held);
          break;
        }
        v[p] = std::move(v[from]);
        p = from;
      }
    }
    return true;
  }
}

}  // namespace vantrel::base
