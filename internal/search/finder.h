#pragma once
// The background entity finder: the palette hands it the latest query and
// later takes the answer, never waiting for a search. Only the latest query
// is searched; an answer not yet taken is replaced by the next.
//
// Threads: Run on the finder's own task (the only user of its Searcher);
// Find, Found and Busy from any thread (the main thread in the shell). They
// meet under one lock that is never held during a search.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "internal/search/index.h"
#include "internal/search/searcher.h"

namespace vantrel::search {

class Finder {
 public:
  // Searches x's current generation, keeping the k best results.
  Finder(std::shared_ptr<const Index> x, int64_t k);
  Finder(const Finder&) = delete;
  Finder& operator=(const Finder&) = delete;

  // Asks for query (replacing a query not yet taken) and wakes the loop.
  void Find(std::string_view query);
  // False when no new answer is stored; otherwise moves it into dst (dst's
  // result list goes back to the finder for its next answer) and gives true.
  bool Found(Answer& dst);
  // A query waits or a search runs.
  bool Busy() const;
  // The loop, until ctx ends.
  void Run(const base::Context& ctx);

  // For tests and benchmarks: the searcher Run uses. Not while Run runs.
  Searcher& searcher() { return s_; }

 private:
  const std::shared_ptr<const Index> x_;
  const int64_t k_;
  Searcher s_;
  base::Chan<bool> wake_{1};
  std::vector<Result> results_;  // kept between searches

  mutable std::mutex mu_;  // guards what follows
  std::string asked_;
  bool ask_ = false;
  bool busy_ = false;
  Answer answer_;
  bool fresh_ = false;
};

}  // namespace vantrel::search
