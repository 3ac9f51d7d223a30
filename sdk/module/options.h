#pragma once
// Strict decoding of a module's options: a key the options record does not
// know fails with its line, its dotted path ("alertmanager.url",
// "targets[0].url") and the keys that would have been accepted, at any depth.
//
// An options record lists its keys in one member, used both for the key test
// and for decoding:
//
//   struct Endpoint {
//     std::string url;
//     sdk::SecretOptions secret;
//     void Describe(module::Fields& f) {
//       f.Field("url", url);
//       f.Inline(secret);  // its keys join this mapping
//     }
//   };
//
// Field types: anything yaml::DecodeInto reads (bool, integers, floats,
// std::string, base::Duration), std::optional, std::vector, std::map with
// text keys (its keys are free), other records, and self-decoding types:
// yaml::Node (taken whole, keys untested) and any type with a member
// `bool DecodeYAML(const yaml::Node&, yaml::ErrorList&)`.
//
// Aliases stand for what they name; base/yaml refuses self-containing
// aliases and bounds their expansion when the text is parsed.
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/yaml.h"

namespace vantrel::module {

class Fields;

template <typename T>
concept OptionRecord = requires(T& t, Fields& f) { t.Describe(f); };

template <typename T>
concept SelfDecoding = std::is_same_v<T, yaml::Node> ||
                       requires(T& t, const yaml::Node& n, yaml::ErrorList& e) {
                         { t.DecodeYAML(n, e) } -> std::same_as<bool>;
                       };

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVec : std::false_type {};
template <typename T>
struct IsVec<std::vector<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T, typename C>
struct IsMap<std::map<std::string, T, C>> : std::true_type {};

struct FieldEntry {
  std::string key;
  std::function<base::Error(const yaml::Node&, const std::string&)> test;
  std::function<void(const yaml::Node&, yaml::ErrorList&)> decode;  // null for a key-table-only walk
};

base::Error unknownOption(const yaml::Node& key, const std::string& path, const std::vector<FieldEntry>& table);
// Adds "mapping key %q already defined at line %d" for every repeated key.
void duplicateKeys(const yaml::Node& mapping, yaml::ErrorList& errs);
std::string joinPath(const std::string& parent, std::string_view key);

template <typename T>
std::string typeName() {
  if constexpr (IsOptional<T>::value) return "*" + typeName<typename T::value_type>();
  else if constexpr (IsVec<T>::value) return "[]" + typeName<typename T::value_type>();
  else if constexpr (IsMap<T>::value) return "map[string]" + typeName<typename T::mapped_type>();
  else if constexpr (OptionRecord<T> || SelfDecoding<T>) {
    if constexpr (requires { T::kOptionsType; }) return std::string(T::kOptionsType);
    else return "options";
  } else return yaml::TypeName<T>();
}

template <typename T>
base::Error testKeys(const yaml::Node& node, const std::string& path);
template <typename T>
void decodeValue(const yaml::Node& node, T& out, yaml::ErrorList& errs);

}  // namespace detail

// The key table of one options record, filled by its Describe member.
class Fields {
 public:
  template <typename T>
  void Field(std::string key, T& ref) {
    detail::FieldEntry e;
    e.key = std::move(key);
    e.test = [](const yaml::Node& n, const std::string& path) { return detail::testKeys<T>(n, path); };
    T* p = &ref;
    e.decode = [p](const yaml::Node& n, yaml::ErrorList& errs) { detail::decodeValue(n, *p, errs); };
    entries_.push_back(std::move(e));
  }
  // The record's keys join the enclosing mapping.
  template <OptionRecord R>
  void Inline(R& rec) {
    rec.Describe(*this);
  }
  const std::vector<detail::FieldEntry>& entries() const { return entries_; }

 private:
  std::vector<detail::FieldEntry> entries_;
};

namespace detail {

template <typename T>
base::Error testKeys(const yaml::Node& node, const std::string& path) {
  const yaml::Node& n = node.Resolve();
  if constexpr (IsOptional<T>::value) {
    return testKeys<typename T::value_type>(n, path);
  } else if constexpr (SelfDecoding<T>) {
    return {};
  } else if constexpr (OptionRecord<T>) {
    if (!n.IsMapping()) return {};
    T probe{};
    Fields f;
    probe.Describe(f);
    const auto& table = f.entries();
    for (const auto& [k, v] : n.Pairs()) {
      std::string p = joinPath(path, k.Resolve().value());
      if (!p.empty() && p[0] == '.') p.erase(0, 1);
      auto it = std::find_if(table.begin(), table.end(), [&](const FieldEntry& e) { return e.key == k.Resolve().value(); });
      if (it == table.end()) return unknownOption(k, p, table);
      if (base::Error err = it->test(v, p)) return err;
    }
    return {};
  } else if constexpr (IsMap<T>::value) {
    if (!n.IsMapping()) return {};
    for (const auto& [k, v] : n.Pairs()) {
      if (base::Error err = testKeys<typename T::mapped_type>(v, joinPath(path, k.Resolve().value()))) return err;
    }
    return {};
  } else if constexpr (IsVec<T>::value) {
    if (!n.IsSequence()) return {};
    const auto& items = n.Content();
    for (size_t i = 0; i < items.size(); i++) {
      if (base::Error err = testKeys<typename T::value_type>(items[i], base::Sprintf("%s[%d]", path, i))) return err;
    }
    return {};
  } else {
    return {};
  }
}

template <typename T>
void decodeValue(const yaml::Node& node, T& out, yaml::ErrorList& errs) {
  const yaml::Node& n = node.Resolve();
  if constexpr (std::is_same_v<T, yaml::Node>) {
    out = n;
  } else if constexpr (SelfDecoding<T>) {
    out.DecodeYAML(n, errs);
  } else if constexpr (IsOptional<T>::value) {
    if (!n.present() || n.IsNull()) {
      out.reset();
      return;
    }
    typename T::value_type v{};
    if (out) v = *out;
    decodeValue(n, v, errs);
    out = std::move(v);
  } else if constexpr (OptionRecord<T>) {
    if (!n.present() || n.IsNull()) return;
    if (!n.IsMapping()) {
      errs.TypeError(n, typeName<T>());
      return;
    }
    duplicateKeys(n, errs);
    Fields f;
    out.Describe(f);
    const auto& table = f.entries();
    for (const auto& [k, v] : n.Pairs()) {
      const std::string& key = k.Resolve().value();
      auto it = std::find_if(table.begin(), table.end(), [&](const FieldEntry& e) { return e.key == key; });
      if (it == table.end()) {
        errs.Add(k.line(), base::Sprintf("line %d: field %s not found in type %s", k.line(), key, typeName<T>()));
        continue;
      }
      it->decode(v, errs);
    }
  } else if constexpr (IsMap<T>::value) {
    if (!n.present()) return;
    if (n.IsNull()) {
      out.clear();
      return;
    }
    if (!n.IsMapping()) {
      errs.TypeError(n, typeName<T>());
      return;
    }
    duplicateKeys(n, errs);
    T m = out;  // filled on top of the entries already there
    for (const auto& [k, v] : n.Pairs()) {
      typename T::mapped_type val{};
      decodeValue(v, val, errs);
      m[k.Resolve().value()] = std::move(val);
    }
    out = std::move(m);
  } else if constexpr (IsVec<T>::value) {
    if (!n.present()) return;
    if (n.IsNull()) {
      out.clear();
      return;
    }
    if (!n.IsSequence()) {
      errs.TypeError(n, typeName<T>());
      return;
    }
    T items;
    items.reserve(n.size());
    for (const yaml::Node& item : n.Content()) {
      typename T::value_type v{};
      decodeValue(item, v, errs);
      items.push_back(std::move(v));
    }
    out = std::move(items);
  } else {
    yaml::DecodeInto(n, out, errs);
  }
}

base::Error notAMapping(const yaml::Node& n);

}  // namespace detail

// Decodes options into out, which holds its defaults. No options, or a null
// value, keeps every default. See the header comment for the rules.
template <OptionRecord T>
[[nodiscard]] base::Error DecodeOptions(const yaml::Node& options, T& out) {
  if (!options.present() || options.tag() == yaml::kNullTag) return {};
  if (!options.IsMapping()) return detail::notAMapping(options);
  if (base::Error err = detail::testKeys<T>(options, "")) return err;
  yaml::ErrorList errs;
  detail::decodeValue(options, out, errs);
  return errs.Err();
}

}  // namespace vantrel::module
