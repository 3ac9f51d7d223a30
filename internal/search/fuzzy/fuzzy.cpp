#include "internal/search/fuzzy/fuzzy.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "base/utf8.h"

namespace vantrel::fuzzy {

namespace {

constexpr int32_t kNone = -1073741824;  // no score; valid scores are greater
constexpr int32_t kMatch = 16;          // a matched character
constexpr int32_t kMinRun = 4;          // least run bonus of a consecutive character
constexpr int32_t kGap = 3;             // one skipped character; each further one costs 1

// Character classes.
enum : uint8_t { kOther = 0, kLower = 1, kUpper = 2, kLetter = 3, kDigit = 4 };

struct asciiTables {
  std::array<uint8_t, 256> fold{};
  std::array<uint8_t, 256> cls{};
};

constexpr asciiTables makeTables() {
  asciiTables t;
  for (int c = 0; c < 128; c++) {
    t.fold[c] = static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 32 : c);
    if (c >= 'a' && c <= 'z') t.cls[c] = kLower;
    else if (c >= 'A' && c <= 'Z') t.cls[c] = kUpper;
    else if (c >= '0' && c <= '9') t.cls[c] = kDigit;
  }
  return t;
}

constexpr asciiTables kTables = makeTables();

uint8_t classWide(char32_t c) {
  if (base::IsLower(c)) return kLower;
  if (base::IsUpper(c)) return kUpper;
  if (base::IsLetter(c)) return kLetter;
  if (base::IsDigit(c)) return kDigit;
  return kOther;
}

uint8_t classOf(char32_t c) { return c < 128 ? kTables.cls[c] : classWide(c); }

// The position bonus of a character of class cls at character index i.
int32_t bonusOf(uint8_t cls, uint8_t prev, int64_t i) {
  if (cls == kOther) return 0;
  if (i == 0) return 12;
  if (prev == kOther) return 8;
  if (prev == kLower && cls == kUpper) return 7;
  if (cls == kDigit && prev != kDigit) return 7;
  return 0;
}

// The score of a first query character at index i with bonus b.
int32_t firstScore(int32_t b, int64_t i) { return kMatch + 2 * b - static_cast<int32_t>(std::min<int64_t>(i, 8)); }

bool isASCII(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < s.size(); i++) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

template <class V>
void grow(V& v, size_t n) {
  if (v.size() < n) v.resize(n);
}

}  // namespace

std::string_view Prefix(std::string_view text) {
  if (text.size() <= kMaxText) return text;
  auto cont = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  if (!cont(kMaxText)) return text.substr(0, kMaxText);
  // A byte that is no continuation byte always starts a character; decode
  // from the last one before the cut to find the character crossing it.
  size_t from = kMaxText;
  while (from > 0 && from + 4 > kMaxText && cont(from)) from--;
  if (cont(from)) return text.substr(0, kMaxText);  // a stray continuation byte is a character of its own
  size_t pos = from;
  while (pos < kMaxText) {
    size_t n = base::DecodeRune(text, pos).size;
    if (pos + n > kMaxText) break;
    pos += n;
  }
  return text.substr(0, pos);
}

char32_t Fold(char32_t c) { return c < 128 ? kTables.fold[c] : base::FoldMin(c); }

int Lead(std::string_view text) {
  text = Prefix(text);
  int32_t best = 15;
  uint8_t prev = kOther;
  int64_t j = 0;
  for (size_t pos = 0; pos < text.size(); j++) {
    // Past the first character no bonus is above 8's, and a later start
    // scores less: once best reaches that, nothing after can beat it.
    if (j >= 1 && best >= firstScore(8, j)) break;
    auto b0 = static_cast<unsigned char>(text[pos]);
    uint8_t cls;
    if (b0 < 0x80) {
      cls = kTables.cls[b0];
      pos++;
    } else {
      base::Rune r = base::DecodeRune(text, pos);
      cls = classOf(r.r);
      pos += r.size;
    }
    int32_t b = bonusOf(cls, prev, j);
    if (j >= 1 && b > 0) best = std::max(best, firstScore(b, j));
    prev = cls;
  }
  return best;
}

void Matcher::SetQuery(std::string_view query) {
  query_.clear();
  ascii_ = true;
  for (size_t pos = 0; pos < query.size() && query_.size() < kMaxQuery;) {
    base::Rune r = base::DecodeRune(query, pos);
    pos += r.size;
    if (r.r >= 0x80) ascii_ = false;
    query_.push_back(static_cast<int32_t>(Fold(r.r)));
  }
}

bool Matcher::contains(std::string_view text) const {
  size_t k = 0;
  for (size_t pos = 0; pos < text.size() && k < query_.size();) {
    base::Rune r = base::DecodeRune(text, pos);
    pos += r.size;
    if (static_cast<int32_t>(Fold(r.r)) == query_[k]) k++;
  }
  return k == query_.size();
}

void Matcher::load(std::string_view text) {
  cand_.clear();
  offs_.clear();
  bonus_.clear();
  uint8_t prev = kOther;
  for (size_t pos = 0; pos < text.size();) {
    base::Rune r = base::DecodeRune(text, pos);
    uint8_t cls = classOf(r.r);
    bonus_.push_back(bonusOf(cls, prev, static_cast<int64_t>(cand_.size())));
    cand_.push_back(static_cast<int32_t>(Fold(r.r)));
    offs_.push_back(static_cast<int64_t>(pos));
    prev = cls;
    pos += r.size;
  }
}

// The general recurrence over the loaded candidate; with positions, back
// pointers are kept and the positions are written into spare_.
Scored Matcher::fill(bool positions) {
  const size_t n = cand_.size(), m = query_.size();
  if (positions) back_.resize(m * n);
  for (auto* v : {&d_, &dp_, &run_, &runp_, &g_, &gp_, &gk_, &gkp_}) v->resize(n);
  for (size_t k = 0; k < m; k++) {
    std::swap(d_, dp_);
    std::swap(run_, runp_);
    std::swap(g_, gp_);
    std::swap(gk_, gkp_);
    const int32_t q = query_[k];
    int32_t* back = positions ? back_.data() + k * n : nullptr;
    for (size_t i = 0; i < n; i++) {
      d_[i] = kNone;
      if (back) back[i] = -1;
      if (cand_[i] == q) {
        const int32_t b = bonus_[i];
        if (k == 0) {
          d_[i] = firstScore(b, static_cast<int64_t>(i));
          run_[i] = b;
        } else {
          int32_t cons = kNone, r = b, from = -1;
          if (i >= 1 && dp_[i - 1] > kNone) {
            r = std::max({runp_[i - 1], b, kMinRun});
            cons = dp_[i - 1] + r + kMatch;
            from = static_cast<int32_t>(i - 1);
          }
          if (gp_[i] > kNone && gp_[i] + b + kMatch > cons) {
            d_[i] = gp_[i] + b + kMatch;
            run_[i] = b;
            from = gkp_[i];
          } else {
            d_[i] = cons;
            run_[i] = r;
          }
          if (back) back[i] = from;
        }
      }
      g_[i] = kNone;
      gk_[i] = -1;
      if (i >= 2 && d_[i - 2] > kNone) {
        g_[i] = d_[i - 2] - kGap;
        gk_[i] = static_cast<int32_t>(i - 2);
      }
      if (i >= 1 && g_[i - 1] - 1 > g_[i]) {
        g_[i] = g_[i - 1] - 1;
        gk_[i] = gk_[i - 1];
      }
    }
  }
  int32_t best = kNone;
  int32_t end = -1;
  for (size_t i = 0; i < n; i++) {
    if (d_[i] > best) {
      best = d_[i];
      end = static_cast<int32_t>(i);
    }
  }
  if (positions) {
    spare_.resize(m);
    int32_t cur = end;
    for (size_t k = m; k-- > 0;) {
      spare_[k] = offs_[static_cast<size_t>(cur)];
      cur = back_[k * n + static_cast<size_t>(cur)];
    }
  }
  return {best, true};
}

Scored Matcher::Match(std::string_view text, std::vector<int64_t>& dst) {
  dst.clear();
  if (query_.empty()) return {0, true};
  text = Prefix(text);
  if (!contains(text)) return {0, false};
  load(text);
  std::swap(spare_, dst);
  Scored s = fill(true);
  std::swap(spare_, dst);
  return s;
}

Scored Matcher::Score(std::string_view text) {
  if (query_.empty()) return {0, true};
  text = Prefix(text);
  if (ascii_ && isASCII(text)) return scoreASCII(text);
  if (!contains(text)) return {0, false};
  load(text);
  return fill(false);
}

// The recurrence of fill confined to the window from the greedy first match
// of the first query character to the last occurrence of the last one, each
// row starting at its greedy first position; rows are indexed from the
// window's start.
Scored Matcher::scoreASCII(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const int64_t n = static_cast<int64_t>(text.size());
  const size_t m = query_.size();
  first_.resize(m);
  size_t k = 0;
  for (int64_t i = 0; i < n && k < m; i++) {
    if (kTables.fold[s[i]] == query_[k]) first_[k++] = static_cast<int32_t>(i);
  }
  if (k < m) return {0, false};
  int64_t e = n - 1;
  while (kTables.fold[s[e]] != query_[m - 1]) e--;
  const int64_t st = first_[0];
  const size_t w = static_cast<size_t>(e - st + 1);

  bonus_.resize(w);
  uint8_t prev = st == 0 ? uint8_t{kOther} : kTables.cls[s[st - 1]];
  for (int64_t i = st; i <= e; i++) {
    uint8_t cls = kTables.cls[s[i]];
    bonus_[static_cast<size_t>(i - st)] = bonusOf(cls, prev, i);
    prev = cls;
  }
  if (d_.size() < w || dp_.size() < w) {
    for (auto* v : {&d_, &dp_, &run_, &runp_, &g_, &gp_}) grow(*v, w);
  }

  // Row entries are indexed by absolute position less st.
  for (k = 0; k < m; k++) {
    std::swap(d_, dp_);
    std::swap(run_, runp_);
    std::swap(g_, gp_);
    const int32_t q = query_[k];
    const int64_t lo = first_[k];
    const int64_t plo = k > 0 ? first_[k - 1] : 0;
    int32_t* d = d_.data();
    int32_t* run = run_.data();
    int32_t* g = g_.data();
    const int32_t* dp = dp_.data();
    const int32_t* runp = runp_.data();
    const int32_t* gp = gp_.data();
    for (int64_t i = lo; i <= e; i++) {
      const size_t o = static_cast<size_t>(i - st);
      d[o] = kNone;
      if (kTables.fold[s[i]] == q) {
        const int32_t b = bonus_[o];
        if (k == 0) {
          d[o] = firstScore(b, i);
          run[o] = b;
        } else {
          int32_t cons = kNone, r = b;
          if (i - 1 >= plo && dp[o - 1] > kNone) {
            r = std::max({runp[o - 1], b, kMinRun});
            cons = dp[o - 1] + r + kMatch;
          }
          if (gp[o] > kNone && gp[o] + b + kMatch > cons) {
            d[o] = gp[o] + b + kMatch;
            run[o] = b;
          } else {
            d[o] = cons;
            run[o] = r;
          }
        }
      }
      int32_t gi = (i - 2 >= lo && d[o - 2] > kNone) ? d[o - 2] - kGap : kNone;
      if (i - 1 >= lo) gi = std::max(gi, g[o - 1] - 1);
      g[o] = gi;
    }
  }
  int32_t best = kNone;
  for (int64_t i = first_[m - 1]; i <= e; i++) best = std::max(best, d_[static_cast<size_t>(i - st)]);
  return {best, true};
}

}  // namespace vantrel::fuzzy
