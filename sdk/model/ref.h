#pragma once
// Entity references: "instance/kind/native" with "%" and "/" inside the kind
// and the native id written as %25 and %2F. Only the canonical text is valid.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sdk/model/vocab.h"

namespace vantrel::model {

// Wrapped by every reference error but the kind's term errors.
extern const base::Error ErrInvalidRef;  // "invalid entity ref"

// The decoded parts of a reference. Without escapes the parts are slices of
// the parsed text, which must outlive them; decoded parts live inside.
class RefParts {
 public:
  std::string_view Instance() const { return instance_; }
  std::string_view Kind() const { return kindOwned_ ? std::string_view(kindBuf_) : kind_; }
  std::string_view Native() const { return nativeOwned_ ? std::string_view(nativeBuf_) : native_; }

 private:
  friend base::Result<RefParts> ParseEntityRef(std::string_view text);
  std::string_view instance_, kind_, native_;
  std::string kindBuf_, nativeBuf_;
  bool kindOwned_ = false, nativeOwned_ = false;
};

class EntityRef : public detail::SharedText<EntityRef> {
 public:
  using SharedText::SharedText;

  // Each accessor parses anew; empty parts for an invalid reference.
  std::string Instance() const;
  model::Kind Kind() const;
  std::string Native() const;
  [[nodiscard]] base::Error Validate() const;
  // The text before the first "/", unchecked.
  ModuleID Module() const;
  std::string_view ModuleView() const;
};

[[nodiscard]] base::Result<EntityRef> NewEntityRef(std::string_view instance, std::string_view kind,
                                                   std::string_view native);
// Appends the canonical text of checked parts.
void appendRef(std::string& out, std::string_view instance, std::string_view kind, std::string_view native);

[[nodiscard]] base::Result<RefParts> ParseEntityRef(std::string_view text);

// The positions of texts in the order of their bytes, as comparing them
// would give. heads[i] is texts[i] or at least its first kHeadBytes bytes,
// kept where they are cheap to read; a shorter text's head may go on with
// zero bytes up to kHeadBytes. The order is taken from 16 bytes of the
// heads within their first kHeadBytes, and the texts themselves are
// compared only where those tie.
inline constexpr size_t kHeadBytes = 32;
std::vector<uint32_t> byteOrder(std::span<const std::string_view> texts, std::span<const std::string_view> heads);
// Sorts refs by their bytes.
void sortRefs(std::vector<EntityRef>& refs);

}  // namespace vantrel::model

template <>
struct std::hash<vantrel::model::EntityRef> {
  size_t operator()(const vantrel::model::EntityRef& v) const noexcept { return v.hash(); }
};
