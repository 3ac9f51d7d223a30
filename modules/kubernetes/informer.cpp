/*
 * Holds a cache of one resource in step with the API server and tells a handler what changed.
 * run() is the loop: list() replaces the cache and reports the differences, then a watch feeds
 * events to apply(), and a broken or expired watch leads back to list(). The string rv joins the
 * two: the list sets it, events move it on, and the next watch starts from it. Outcomes go to
 * watchHealth, whose state() turns them into one text or error.
 */
#include "modules/kubernetes/informer.h"

#include <chrono>

#include "base/clock.h"
#include "modules/kubernetes/explain.h"

namespace vantrel::kubernetes {

void watchHealth::listing(const std::string& what) {
  std::lock_guard g(mu_);
  relisted_.insert(what);
}

void watchHealth::listed(const std::string& what, const base::Error& err) {
  std::lock_guard g(mu_);
  if (err) {
    failed_[what] = describe(err, what, host_);
  } else {
    failed_.erase(what);
    relisted_.erase(what);
  }
}

void watchHealth::watched(const std::string& what, const base::Error& err) {
  std::lock_guard g(mu_);
  if (err) {
    relisted_.insert(what);
  } else {
    relisted_.erase(what);
  }
}

// A failed list outranks the relisting text, and of several failures the first in the map's order
// is given. With nodes and pods relisting, the text is "watch stopped; listing nodes, pods again".
std::pair<std::string, base::Error> watchHealth::state() const {
  std::lock_guard g(mu_);
  if (!failed_.empty()) return {"", failed_.begin()->second};
  if (relisted_.empty()) return {"", {}};
  std::string text = "watch stopped; listing ";
  bool first = true;
  for (const auto& w : relisted_) {
    text += (first ? "" : ", ") + w;
    first = false;
  }
  return {text + " again", {}};
}

// Keeps r by reference, so the resource must outlive the informer.
informer::informer(std::shared_ptr<api> c, const resource& r, std::string ns, std::shared_ptr<watchHealth> h,
                   handler fn, informerTiming t)
    : c_(std::move(c)), r_(r), ns_(std::move(ns)), what_(r.what), h_(std::move(h)), fn_(std::move(fn)), t_(t) {}

std::string informer::keyOf(const object& o) {
  const meta& m = metaOf(o);
  return m.ns.empty() ? m.name : m.ns + "/" + m.name;
}

std::vector<objPtr> informer::items() const {
  std::shared_lock g(mu_);
  std::vector<objPtr> out;
  out.reserve(cache_.size());
  for (const auto& [k, v] : cache_) out.push_back(v);
  return out;
}

size_t informer::size() const {
  std::shared_lock g(mu_);
  return cache_.size();
}

objPtr informer::get(const std::string& key) const {
  std::shared_lock g(mu_);
  auto it = cache_.find(key);
  return it != cache_.end() ? it->second : nullptr;
}

// Pages gather in fresh, so a failure on a later page leaves the cache as it was. Objects whose
// resource version is unchanged do not reach the handler.
base::Error informer::list(const base::Context& ctx, std::string& rv) {
  std::unordered_map<std::string, objPtr> fresh;
  std::string cont;
  do {
    auto page = c_->list(ctx, r_, ns_, t_.pageSize, cont);
    if (!page) return page.error();
    for (auto& o : page->items) fresh[keyOf(*o)] = std::move(o);
    rv = page->resourceVersion;
    cont = page->cont;
  } while (!cont.empty());
  std::vector<std::pair<objPtr, objPtr>> changes;
  {
    std::unique_lock g(mu_);
    for (const auto& [k, o] : fresh) {
      auto it = cache_.find(k);
      if (it == cache_.end()) {
        changes.emplace_back(nullptr, o);
      } else if (metaOf(*it->second).resourceVersion != metaOf(*o).resourceVersion) {
        changes.emplace_back(it->second, o);
      }
    }
    for (const auto& [k, o] : cache_) {
      if (!fresh.contains(k)) changes.emplace_back(o, nullptr);
    }
    cache_ = std::move(fresh);
  }
  // Runs after the lock is released: a handler that calls items() or get() would deadlock if mu_
  // were still held.
  for (const auto& [old, nu] : changes) fn_(old, nu);
  return {};
}

// The cached record, not the event's type, decides between add and update; a delete of an unknown
// key is silent.
void informer::apply(const watchEvent& ev) {
  if (!ev.obj) return;
  std::string key = keyOf(*ev.obj);
  objPtr old;
  {
    std::unique_lock g(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end()) old = it->second;
    if (ev.type == watchType::Deleted) {
      cache_.erase(key);
    } else {
      cache_[key] = ev.obj;
    }
  }
  if (ev.type == watchType::Deleted) {
    if (old) fn_(old, nullptr);
  } else {
    fn_(old, ev.obj);
  }
}

void informer::run(const base::Context& ctx) {
  base::Duration backoff = t_.backoffMin;
  // With the default timing the waits run 1, 2, 4, 8, 16, then 30 s; a good list resets them.
  auto pause = [&] {
    (void)base::SystemClock().Sleep(ctx, std::chrono::nanoseconds(backoff.Nanoseconds()));
    backoff = std::min(2 * backoff, t_.backoffMax);
  };
  while (!ctx.Err()) {
    if (listedOnce_) h_->listing(what_);
    std::string rv;
    base::Error err = list(ctx, rv);
    // A list cut off by the end of ctx says nothing about the server, so it is not recorded.
    if (ctx.Err()) return;
    h_->listed(what_, err);
    if (err) {
      pause();
      continue;
    }
    listedOnce_ = true;
    synced_.store(true);
    backoff = t_.backoffMin;
    for (;;) {
      bool opened = false;
      base::Error werr = c_->watch(
          ctx, r_, ns_, rv, t_.watchSeconds,
          [&] {
            opened = true;
            h_->watched(what_, {});
          },
          [&](const watchEvent& ev) -> base::Error {
            if (!ev.resourceVersion.empty()) rv = ev.resourceVersion;
            apply(ev);
            return {};
          });
      if (ctx.Err()) return;
      if (!werr) continue;  // the server ended the watch: resume from rv
      if (statusOf(werr) == 410) break;  // too old: list again
      h_->watched(what_, werr);
      // A watch that had opened is followed by a new list at once; one refused outright waits
      // first.
      if (!opened) pause();
      break;
    }
  }
}

}  // namespace vantrel::kubernetes
