/*
 * CleanPath builds its result from left to right in one string and cuts it back when it meets
 * "..". Joining, taking the directory and expanding the home all end in it, while BasePath only
 * trims its input.
 */
#include "base/path.h"

#include <cstdlib>

namespace vantrel::base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;  // dotdot: where ".." may no longer back up
  if (rooted) {
    out.push_back('/');
    // The root slash lies below dotdot, so ".." cannot remove it: "/../a" gives "/a".
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Removes the last element and its slash: for "a/b/../c" the output "a/b" shrinks to "a"
      // before "/c" is added.
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot) out.pop_back();  // the slash before the element
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // A kept ".." must not be cancelled by the next one, so "../.." stays as it is.
        dotdot = out.size();
      }
    } else {
      // The separator goes before an element, so no slash trails; a lone root slash already serves
      // as one.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; r++) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

std::string DirPath(std::string_view path) {
  size_t slash = path.rfind('/');
  // Keeping the slash makes "/a" give "/"; without it the result would be ".".
  return CleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string BasePath(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string ExpandHome(std::string_view path, std::string_view home) {
  if (home.empty() || path.size() < 2 || path[0] != '~' || path[1] != '/') return std::string(path);
  // For "~/" the rest is empty and JoinPath skips it, leaving the cleaned home.
  return JoinPath({home, path.substr(2)});
}

std::string ExpandHome(std::string_view path) {
  const char* home = std::getenv("HOME");
  return ExpandHome(path, home ? std::string_view(home) : std::string_view());
}

}  // namespace vantrel::base
