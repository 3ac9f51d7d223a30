#pragma once
// One resource in one scope kept current: a paged list (500 a page), then a
// watch from the list's resource version, resumed when the server ends it,
// and a list again after 410 Gone or a broken watch, with back-off between
// failures. The cache holds slim records by key; a handler sees every add,
// update and delete. Every list and watch outcome is recorded in the
// session's watchHealth, except once the context has ended.
//
// Threading: run() occupies one thread until its context ends; items(),
// get() and synced() may be called from any thread (a shared lock guards
// the cache). The handler runs on the informer's thread.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "modules/kubernetes/client.h"

namespace vantrel::kubernetes {

// Whether the last list of each resource failed and which are being listed
// again; keyed by the resource's words, shared by a session's informers.
class watchHealth {
 public:
  explicit watchHealth(std::string host) : host_(std::move(host)) {}
  void listing(const std::string& what);
  void listed(const std::string& what, const base::Error& err);
  void watched(const std::string& what, const base::Error& err);
  // The relisting text (empty when none) and the failing list's error.
  std::pair<std::string, base::Error> state() const;
  const std::string& host() const { return host_; }

 private:
  std::string host_;
  mutable std::mutex mu_;
  std::map<std::string, base::Error> failed_;
  std::set<std::string> relisted_;
};

struct informerTiming {
  int watchSeconds = 300;
  base::Duration backoffMin = base::Second, backoffMax = 30 * base::Second;
  int64_t pageSize = 500;
};

class informer {
 public:
  // old empty: an add; nu empty: a delete.
  using handler = std::function<void(const objPtr& old, const objPtr& nu)>;
  informer(std::shared_ptr<api> c, const resource& r, std::string ns, std::shared_ptr<watchHealth> h, handler fn,
           informerTiming t = {});
  void run(const base::Context& ctx);
  bool synced() const { return synced_.load(); }
  std::vector<objPtr> items() const;
  objPtr get(const std::string& key) const;
  const resource& res() const { return r_; }
  size_t size() const;

 private:
  [[nodiscard]] base::Error list(const base::Context& ctx, std::string& rv);
  void apply(const watchEvent& ev);
  static std::string keyOf(const object& o);

  std::shared_ptr<api> c_;
  const resource& r_;
  std::string ns_, what_;
  std::shared_ptr<watchHealth> h_;
  handler fn_;
  informerTiming t_;
  std::atomic<bool> synced_{false};
  bool listedOnce_ = false;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, objPtr> cache_;
};

}  // namespace vantrel::kubernetes
