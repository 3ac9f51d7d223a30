/*
 * Keeps lenses under unique names, in two lists that grow in step, and shortens long names for
 * display.
 */
#include "internal/lens/lens.h"

#include "base/format.h"

namespace vantrel::lens {

base::Error Registry::Add(std::string name, std::shared_ptr<Lens> l) {
  for (const Entry& e : entries_)
    if (e.Name == name) return base::Errorf("lens %q already added", name);
  // Taken before l is moved away; the entry then keeps the lens alive for this raw pointer.
  all_.push_back(l.get());
  entries_.push_back({std::move(name), std::move(l)});
  return {};
}

std::optional<Entry> Registry::Get(std::string_view name) const {
  for (const Entry& e : entries_)
    if (e.Name == name) return e;
  return std::nullopt;
}

std::string& AppendShort(std::string& buf, std::string_view text, size_t n) {
  if (text.size() <= n) return buf.append(text);
  // The loop backs out of a split UTF-8 character: "aaéaa" with n = 4 goes from 3 to 2 and gives
  // "aa…".
  size_t i = n == 0 ? 0 : n - 1;
  while (i >= 1 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) i--;
  buf.append(text.substr(0, i));
  return buf.append("\u2026");
}

}  // namespace vantrel::lens
