#pragma once
// Persistent tasks that run the shares of one job at a time: a search's
// shares, the parts of an index resync, a force step's body ranges.
//
// Threads: run is called by one caller at a time; the shares run on the
// calling thread and the pool's own tasks.
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vantrel::base {

// The processors the calling thread may run on (its affinity), at least 1.
inline int Processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

class Pool {
 public:
  ~Pool() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Runs f(0) to f(n-1): f(n-1) and every share whose task could not be
  // started on the calling thread, the others on the pool's tasks; returns
  // how many tasks ran shares, the caller's included.
  int run(int n, const std::function<void(int)>& f) {
    const int want = n - 1;
    while (static_cast<int>(threads_.size()) < want) {
      try {
        threads_.emplace_back([this, i = static_cast<int>(threads_.size()), seen = round_] { loop(i, seen); });
      } catch (const std::system_error&) {
        break;
      }
    }
    const int jobs = std::min(want, static_cast<int>(threads_.size()));
    if (jobs > 0) {
      {
        std::lock_guard g(mu_);
        job_ = &f;
        jobs_ = jobs;
        done_ = 0;
        round_++;
      }
      cv_.notify_all();
    }
    for (int j = jobs; j < n; j++) f(j);
    if (jobs > 0) {
      std::unique_lock lk(mu_);
      doneCv_.wait(lk, [&] { return done_ == jobs_; });
      job_ = nullptr;
    }
    return jobs + 1;
  }

 private:
  void loop(int i, uint64_t seen) {
    for (;;) {
      const std::function<void(int)>* f;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || round_ != seen; });
        if (stop_) return;
        seen = round_;
        if (i >= jobs_) continue;
        f = job_;
      }
      (*f)(i);
      {
        std::lock_guard g(mu_);
        done_++;
      }
      doneCv_.notify_one();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, doneCv_;
  const std::function<void(int)>* job_ = nullptr;
  int jobs_ = 0;
  int done_ = 0;
  uint64_t round_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vantrel::base
