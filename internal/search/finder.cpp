/*
 * Find overwrites one query slot and leaves a wake token; Run swaps the slot out under the lock,
 * searches unlocked, then stores the answer for Found. Queries that arrive during a search
 * therefore collapse into one further search.
 */
#include "internal/search/finder.h"

#include <utility>

namespace vantrel::search {

Finder::Finder(std::shared_ptr<const Index> x, int64_t k) : x_(std::move(x)), k_(k) {}

void Finder::Find(std::string_view query) {
  {
    std::lock_guard g(mu_);
    asked_.assign(query);
    ask_ = true;
  }
  (void)wake_.TrySend(true);  // a full queue means a pass is already due
}

bool Finder::Found(Answer& dst) {
  std::lock_guard g(mu_);
  if (!fresh_) return false;
  fresh_ = false;
  dst.Query = answer_.Query;
  dst.Version = answer_.Version;
  std::swap(dst.Results, answer_.Results);
  return true;
}

bool Finder::Busy() const {
  std::lock_guard g(mu_);
  return ask_ || busy_;
}

void Finder::Run(const base::Context& ctx) {
  std::string query;
  for (;;) {
    if (!wake_.Recv(ctx)) return;
    bool asked;
    {
      std::lock_guard g(mu_);
      asked = ask_;
      if (asked) std::swap(query, asked_);
      ask_ = false;
      busy_ = asked;
    }
    // Find can land between Recv and the lock: this pass takes its query, and its token later
    // wakes the loop with nothing asked.
    if (!asked) continue;
    GenerationPtr gen = x_->Current();
    s_.Search(gen, query, k_, results_);
    std::lock_guard g(mu_);
    answer_.Query = query;
    answer_.Version = gen->Version();
    answer_.Results.assign(results_.begin(), results_.end());
    fresh_ = true;
    busy_ = false;
  }
}

}  // namespace vantrel::search
