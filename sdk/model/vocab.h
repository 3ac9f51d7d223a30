#pragma once
// The three kinds of names the world is described with: module instance
// names, entity kinds and edge relations.
#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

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
