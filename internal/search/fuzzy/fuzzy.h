#pragma once
// Fuzzy matching: is a query a case-insensitive subsequence of a text, and
// how good is its best alignment. Matches at the start of the text, at word
// starts, at lower-to-upper humps and at the first digit of a number earn
// bonuses, consecutive matches earn a run bonus, gaps and a late first match
// cost. The palette ranks commands and values with it; the entity index and
// search score every candidate text with it.
//
// Characters are code points decoded from UTF-8 (an invalid byte is U+FFFD of
// one byte); positions handed out are byte offsets into the text. Only the
// first kMaxQuery characters of a query and the first kMaxText bytes of a text
// (cut at a character boundary) are matched, so the quadratic work is bounded
// whatever the input.
//
// Threads: a Matcher is used by one task at a time (each searching task owns
// one); Fold, Lead and Prefix are safe from any task.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vantrel::fuzzy {

inline constexpr size_t kMaxQuery = 256;  // characters of a query that count
inline constexpr size_t kMaxText = 1024;  // bytes of a text that count

// The longest prefix of text of at most kMaxText bytes that ends at a
// character boundary.
std::string_view Prefix(std::string_view text);

// Folds a code point for comparison: "a" to "z" become "A" to "Z", other
// ASCII stays, beyond ASCII the smallest code point of its case orbit.
char32_t Fold(char32_t c);

// The best score the first query character can reach at any character of the
// text but its first: 15 to 31. The index keeps it per text.
int Lead(std::string_view text);

struct Scored {
  int Score = 0;
  bool OK = false;  // the query is a subsequence of the text
};

class Matcher {
 public:
  // Every later call scores against this query.
  void SetQuery(std::string_view query);
  // The best score and one byte position per query character (the start of
  // the matched character, increasing), written into dst. An empty query
  // gives {0, true} and no positions; no match gives {0, false}.
  Scored Match(std::string_view text, std::vector<int64_t>& dst);
  // The score of Match without positions; an ASCII query against an ASCII
  // text takes a faster path with the same result.
  Scored Score(std::string_view text);

  // The query's folded characters.
  std::span<const int32_t> Query() const { return query_; }

 private:
  bool contains(std::string_view text) const;
  void load(std::string_view text);
  Scored fill(bool positions);
  Scored scoreASCII(std::string_view text);

  std::vector<int32_t> query_;
  std::vector<int32_t> cand_;
  std::vector<int64_t> offs_;
  std::vector<int32_t> bonus_;
  std::vector<int32_t> back_;
  std::vector<int32_t> d_, dp_, run_, runp_, g_, gp_, gk_, gkp_;
  std::vector<int32_t> first_;
  std::vector<int64_t> spare_;
  bool ascii_ = true;
};

}  // namespace vantrel::fuzzy
