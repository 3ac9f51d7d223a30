#pragma once
// A walk over a whole world on a request's task looks at its context every
// 4,096 items, so that a cancelled request stops it.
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

}  // namespace vantrel::lookup
