#pragma once
// A walk over a whole world on a request's task looks at its context every
// 4,096 items, so that a cancelled request stops it.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "base/context.h"
#include "base/error.h"

namespace vantrel::lookup {

struct walker {
  static constexpr int64_t kEvery = 4096;
  explicit walker(const base::Context& c) : ctx(c) {}
  // False once the context has ended (err then holds why).
  bool step() {
    if (++n % kEvery != 0) return true;
    err = ctx.Err();
    return err.ok();
  }
  const base::Context& ctx;
  int64_t n = 0;
  base::Error err;
};

// A walk over records that lie all over the heap, in stages kGap items
// apart: stage(k, item) is called for k = 0 when the item comes and for
// k = 1 … kStages-1 as later items come, so what one stage asks the cache
// for has arrived when the next one reads it. The last stage sees the items
// in the order they came; drain runs the stages left once the walk ends.
template <class T, size_t kStages, size_t kGap = 8>
class staged {
 public:
  template <class F>
  void push(T t, F& stage) {
    ring_[n_ % kSize] = t;
    for (size_t k = 0; k < kStages && k * kGap <= n_; k++) stage(k, ring_[(n_ - k * kGap) % kSize]);
    n_++;
  }
  template <class F>
  void drain(F& stage) {
    for (size_t m = n_; m < n_ + (kStages - 1) * kGap; m++)
      for (size_t k = 1; k < kStages; k++)
        if (m >= k * kGap && m - k * kGap < n_) stage(k, ring_[(m - k * kGap) % kSize]);
    n_ = 0;
  }

 private:
  static constexpr size_t kSize = std::bit_ceil(kStages * kGap);
  std::array<T, kSize> ring_{};
  size_t n_ = 0;
};

}  // namespace vantrel::lookup
