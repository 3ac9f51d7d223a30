#pragma once
// Lexical slash-separated paths after Go's path package, and "~/" expansion.
// Nothing here touches the file system.
#include <initializer_list>
#include <string>
#include <string_view>

namespace vantrel::base {

// path.Clean: the shortest equivalent path: repeated slashes dropped, "."
// elements removed, ".." resolved against the element before it (and
// dropped at the root); "" becomes ".".
std::string CleanPath(std::string_view path);

// path.Join: the non-empty elements joined with "/" and cleaned; "" when
// all are empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);

// path.Dir: everything before the last element, cleaned ("." when none).
std::string DirPath(std::string_view path);
// path.Base: the last element, trailing slashes ignored; "." for "", "/" for
// a path of slashes.
std::string BasePath(std::string_view path);

// A path that begins "~/" becomes home joined with the rest, cleaned, when
// home is non-empty. Every other path ("~" alone, "~user/...", relative or
// absolute ones) stays as written.
std::string ExpandHome(std::string_view path, std::string_view home);
// The same with the HOME environment variable.
std::string ExpandHome(std::string_view path);

}  // namespace vantrel::base
