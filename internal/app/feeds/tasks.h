#pragma once
// The background tasks of one feed: each a thread that marks itself ended,
// joined when pruned or when the group is waited for.
//
// Threads: the group belongs to its owner's thread; each task runs on its own.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

namespace vantrel::app {

class taskGroup {
 public:
  taskGroup() = default;
  taskGroup(const taskGroup&) = delete;
  taskGroup& operator=(const taskGroup&) = delete;
  ~taskGroup() { wait(); }

  void start(std::function<void()> body) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    task t{std::jthread([body = std::move(body), ended] {
             body();
             ended->store(true);
           }),
           ended};
    tasks_.push_back(std::move(t));
  }
  // Joins the tasks that have ended; allocates nothing.
  void prune() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->ended->load()) {
        it->t.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Waits for every task to end.
  void wait() {
    for (auto& t : tasks_)
      if (t.t.joinable()) t.t.join();
    tasks_.clear();
  }
  size_t size() const { return tasks_.size(); }

 private:
  struct task {
    std::jthread t;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::list<task> tasks_;
};

}  // namespace vantrel::app
