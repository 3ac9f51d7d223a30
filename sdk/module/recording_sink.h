#pragma once
// A Sink for module tests: every snapshot and delta a module sends is kept in
// order, with a condition variable tests wait on. Header-only; test code only.
//
// Threads: Snapshot and Delta come from the module's thread; readers take mu
// (size and at do) or wait on cv with it.
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "sdk/module/module.h"

namespace vantrel::module {

struct RecordingSink : Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<bool, model::ChangeSet>> got;  // (is a snapshot, what came)

  base::Error Snapshot(const base::Context&, model::ChangeSet cs) override { return add(true, std::move(cs)); }
  base::Error Delta(const base::Context&, model::ChangeSet cs) override { return add(false, std::move(cs)); }
  base::Error add(bool snap, model::ChangeSet cs) {
    std::lock_guard g(mu);
    got.emplace_back(snap, std::move(cs));
    cv.notify_all();
    return {};
  }
  size_t size() {
    std::lock_guard g(mu);
    return got.size();
  }
  std::pair<bool, model::ChangeSet> at(size_t i) {
    std::lock_guard g(mu);
    return got.at(i);
  }
};

}  // namespace vantrel::module
