#pragma once
// Files linked into the program with vantrel_embed (cmake/Embed.cmake), as a
// table of names and byte ranges that code looks its files up in. The bytes
// are immutable and live as long as the program; any thread may read them.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace vantrel::base {

struct EmbeddedFile {
  std::string_view name;
  const char* begin;  // the symbol vantrel_embed makes
  const char* end;    // its _end symbol

  std::string_view Bytes() const { return {begin, static_cast<size_t>(end - begin)}; }
};

// The bytes of the named file; none when the table lacks it or it is empty.
inline std::optional<std::string_view> FindEmbedded(std::span<const EmbeddedFile> files, std::string_view name) {
  for (const auto& f : files) {
    if (f.name == name && f.end > f.begin) return f.Bytes();
  }
  return std::nullopt;
}

}  // namespace vantrel::base
