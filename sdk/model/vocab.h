#pragma once
// The three kinds of names the world is described with: module instance
// names, entity kinds and edge relations.
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/hash.h"

namespace vantrel::model {

// Wrapped by every failed kind or relation check.
extern const base::Error ErrInvalidTerm;  // "invalid vocabulary term"

namespace detail {

// A text with a type of its own. Converts from any text, compares with texts,
// prints through String().
template <typename Self>
class Text {
 public:
  Text() = default;
  Text(std::string s) : s_(std::move(s)) {}       // NOLINT: implicit on purpose
  Text(std::string_view s) : s_(s) {}              // NOLINT
  Text(const char* s) : s_(s) {}                   // NOLINT

  const std::string& str() const { return s_; }
  std::string_view view() const { return s_; }
  const std::string& String() const { return s_; }
  bool empty() const { return s_.empty(); }
  size_t size() const { return s_.size(); }

  friend bool operator==(const Self& a, const Self& b) { return a.s_ == b.s_; }
  friend bool operator==(const Self& a, std::string_view b) { return a.s_ == b; }
  friend bool operator==(const Self& a, const std::string& b) { return a.s_ == b; }
  friend bool operator==(const Self& a, const char* b) { return a.s_ == b; }
  friend std::strong_ordering operator<=>(const Self& a, const Self& b) { return a.s_ <=> b.s_; }

 protected:
  std::string s_;
};

// A Text whose characters are shared by every copy: copying is a reference
// count, so a name stored in many maps is kept once. The count, the length,
// the hash and the characters are one block, so reading a text after its
// hash meets no second block. Its hash (base::Hash, seeded per process) is
// taken once, when the text is made: hash tables and tries ask for it again
// for every key they pass. Immutable; copies may be used and dropped on any
// thread.
template <typename Self>
class SharedText {
 public:
  using movesAsBytes = void;  // one pointer: tries move it as bytes
  SharedText() = default;
  SharedText(std::string_view s) : rep_(s.empty() ? nullptr : Rep::make(s)) {}  // NOLINT: implicit on purpose
  SharedText(const std::string& s) : SharedText(std::string_view(s)) {}        // NOLINT
  SharedText(const char* s) : SharedText(std::string_view(s)) {}               // NOLINT
  SharedText(const SharedText& o) noexcept : rep_(o.rep_) {
    if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedText(SharedText&& o) noexcept : rep_(o.rep_) { o.rep_ = nullptr; }
  SharedText& operator=(const SharedText& o) noexcept {
    SharedText copy(o);
    std::swap(rep_, copy.rep_);
    return *this;
  }
  SharedText& operator=(SharedText&& o) noexcept {
    std::swap(rep_, o.rep_);
    return *this;
  }
  ~SharedText() {
    if (rep_ && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) Rep::free(rep_);
  }

  std::string_view str() const { return rep_ ? std::string_view(rep_->chars(), rep_->size) : std::string_view(); }
  std::string_view view() const { return str(); }
  std::string String() const { return std::string(str()); }
  bool empty() const { return rep_ == nullptr; }
  size_t size() const { return rep_ ? rep_->size : 0; }
  // Asks the cache for the shared count, hash and first characters.
  void prefetch() const { __builtin_prefetch(rep_, 1); }
  // Copies of this text in existence (for tests).
  uint32_t useCount() const { return rep_ ? rep_->refs.load(std::memory_order_relaxed) : 0; }
  // base::Hash of the text.
  uint64_t hash() const { return rep_ ? rep_->h : base::Hash({}); }

  friend bool operator==(const Self& a, const Self& b) {
    return a.rep_ == b.rep_ || (a.hash() == b.hash() && a.str() == b.str());
  }
  friend bool operator==(const Self& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const Self& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const Self& a, const char* b) { return a.str() == b; }
  friend std::strong_ordering operator<=>(const Self& a, const Self& b) { return a.str() <=> b.str(); }

 private:
  struct Rep {
    std::atomic<uint32_t> refs;
    uint32_t size;
    uint64_t h;
    char* chars() { return reinterpret_cast<char*>(this + 1); }
    static Rep* make(std::string_view s) {
      if (s.size() > UINT32_MAX) throw std::length_error("shared text too long");
      void* p = ::operator new(sizeof(Rep) + s.size() + 1);
      Rep* r = new (p) Rep{{1}, uint32_t(s.size()), base::Hash(s)};
      std::memcpy(r->chars(), s.data(), s.size());
      r->chars()[s.size()] = 0;
      return r;
    }
    static void free(Rep* r) noexcept {
      r->~Rep();
      ::operator delete(r);
    }
  };
  static_assert(sizeof(Rep) == 16);
  Rep* rep_ = nullptr;
};

}  // namespace detail

// The name of one configured module instance: a-z, 0-9, ".", "_", "-".
class ModuleID : public detail::Text<ModuleID> {
 public:
  using Text::Text;
  // "invalid entity ref: bad instance name %q" when not valid.
  [[nodiscard]] base::Error Validate() const;
};

// What an entity is: one term or "namespace/term" of a-z, 0-9, "-", "_".
class Kind : public detail::Text<Kind> {
 public:
  using Text::Text;
  [[nodiscard]] base::Error Validate() const;
  bool IsCore() const;
  std::string_view Namespace() const;
};

// What an edge means; the grammar of a Kind.
class Relation : public detail::Text<Relation> {
 public:
  using Text::Text;
  [[nodiscard]] base::Error Validate() const;
  bool IsCore() const;
  std::string_view Namespace() const;
};

// The shared term check; word is "kind" or "relation".
[[nodiscard]] base::Error validTerm(std::string_view word, std::string_view term);
// The instance-name check without building an error: true when valid.
bool validInstance(std::string_view s);
[[nodiscard]] base::Error instanceError(std::string_view s);

// The 16 core kinds sorted by bytes; a fresh list each call.
std::vector<Kind> CoreKinds();

// Brings a (kind, native id) saved under the former product name up to date.
std::pair<Kind, std::string> UpgradeRef(const Kind& kind, std::string_view native);

// Core relations, spelled once.
inline constexpr std::string_view kRunsOn = "runs_on";
inline constexpr std::string_view kDependsOn = "depends_on";
inline constexpr std::string_view kTalksTo = "talks_to";
inline constexpr std::string_view kMemberOf = "member_of";
inline constexpr std::string_view kOwns = "owns";
inline constexpr std::string_view kParentOf = "parent_of";
inline constexpr std::string_view kSameAs = "same_as";

}  // namespace vantrel::model

template <>
struct std::hash<vantrel::model::ModuleID> {
  size_t operator()(const vantrel::model::ModuleID& v) const noexcept { return std::hash<std::string>{}(v.str()); }
};
template <>
struct std::hash<vantrel::model::Kind> {
  size_t operator()(const vantrel::model::Kind& v) const noexcept { return std::hash<std::string>{}(v.str()); }
};
template <>
struct std::hash<vantrel::model::Relation> {
  size_t operator()(const vantrel::model::Relation& v) const noexcept { return std::hash<std::string>{}(v.str()); }
};
