#pragma once
// A cursor over raw JSON text that finds where values begin and end, for
// the answers read on a fast path before the general reader: it checks the
// layout it walks, not every byte of what it skips, so a caller falls back
// to the general reader when a walk fails.
//
// Threading: a walker is used by one thread.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantrel::prometheus {

inline bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A cursor over raw JSON text that finds where values begin and end.
struct walker {
  std::string_view s;
  size_t p = 0;

  void ws() {
    while (p < s.size() && space(s[p])) p++;
  }
  bool lit(char c) {
    ws();
    if (p < s.size() && s[p] == c) {
      p++;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    ws();
    return p < s.size() && s[p] == c;
  }
  // Moves past the next value; its text in out.
  bool value(std::string_view& out) {
    ws();
    if (p >= s.size()) return false;
    size_t start = p;
    char c = s[p];
    if (c == '"') {
      if (!skipString()) return false;
    } else if (c == '{' || c == '[') {
      int depth = 0;
      while (p < s.size()) {
        char d = s[p];
        if (d == '"') {
          if (!skipString()) return false;
          continue;
        }
        p++;
        if (d == '{' || d == '[') depth++;
        if (d == '}' || d == ']') {
          if (--depth == 0) break;
        }
      }
      if (depth != 0) return false;
    } else {
      while (p < s.size() && !space(s[p]) && s[p] != ',' && s[p] != '}' && s[p] != ']') p++;
      if (p == start) return false;
    }
    out = s.substr(start, p - start);
    return true;
  }
  bool skipString() {
    p++;  // the opening quote
    while (p < s.size()) {
      char c = s[p++];
      if (c == '\\') {
        p++;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }
  // A string value, escapes undone.
  bool text(std::string& out) {
    std::string_view raw;
    if (!peek('"') || !value(raw)) return false;
    if (raw.find('\\') == std::string_view::npos) {
      out.assign(raw.substr(1, raw.size() - 2));
      return true;
    }
    nlohmann::json j = nlohmann::json::parse(raw, nullptr, false);
    if (!j.is_string()) return false;
    out = j.get<std::string>();
    return true;
  }
  // Calls each(key) for each member of an object; each reads the value.
  template <typename F>
  bool object(F each) {
    if (!lit('{')) return false;
    if (lit('}')) return true;
    for (;;) {
      std::string key;
      if (!text(key) || !lit(':')) return false;
      if (!each(key)) return false;
      if (lit(',')) continue;
      return lit('}');
    }
  }
  bool skip() {
    std::string_view ignored;
    return value(ignored);
  }
};

}  // namespace vantrel::prometheus
