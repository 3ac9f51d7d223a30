#pragma once
// Ranked fuzzy search: the k entities whose indexed texts best match a query
// in one generation of the text index, and the same ranking over a plain list
// of texts. A search filters slots by character mask, orders them by a bound
// on the score they can reach (from the pair signature and the lead), scores
// best bound first and stops as soon as no remaining slot can enter the kept
// set. A large index is split over up to 8 tasks of a pool the Searcher owns.
//
// Threads: one Searcher serves one caller at a time; its pool's tasks read
// only the immutable generation and write only their own worker's state.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/search/index.h"

namespace vantrel::search {

// One found entity and the text it was found through.
struct Result {
  model::EntityRef Ref;
  std::string Text;
  int64_t Score = 0;
  bool operator==(const Result&) const = default;
};

struct Answer {
  std::string Query;
  uint64_t Version = 0;  // of the generation searched
  std::vector<Result> Results;  // best first
};

struct SetHit {
  int64_t Index = 0;  // position in the searched list
  int64_t Score = 0;
  bool operator==(const SetHit&) const = default;
};

// How many processors the calling thread may run on (its affinity), at least 1.
int Processors();

class Searcher {
 public:
  Searcher();
  ~Searcher();
  Searcher(const Searcher&) = delete;
  Searcher& operator=(const Searcher&) = delete;

  // The processor count that sizes the split; 0 (the default) asks
  // Processors and gives each task at least 65,536 slots (a set count, at
  // least 16,384), so that a small index is searched without waking a task.
  void SetProcessors(int n);

  // Up to k distinct entities, best first, written into dst (emptied first).
  // An empty query, k <= 0 or a generation without chunks gives nothing. The
  // search holds gen, so a publication meanwhile frees nothing under it.
  void Search(const GenerationPtr& gen, std::string_view query, int64_t k, std::vector<Result>& dst);

  // The matching entries of list, best first (then shorter, then smaller
  // bytes, then earlier), at most k, written into dst.
  void SearchSet(std::span<const std::string> list, std::string_view query, int64_t k, std::vector<SetHit>& dst);
  void SearchSet(std::span<const std::string_view> list, std::string_view query, int64_t k,
                 std::vector<SetHit>& dst);

  // Of the last Search: texts scored, and tasks it ran on.
  int64_t Scored() const;
  int Workers() const;

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

// The reference ranking: every text of gen scored, ranked and emitted as
// Search does. For tests and benchmarks.
void ScanAll(const Generation& gen, std::string_view query, int64_t k, std::vector<Result>& dst);

}  // namespace vantrel::search
