#pragma once
// JSON encoding of a Secret: always the text "[redacted]".
#include <nlohmann/json.hpp>

#include "sdk/secret/secret.h"

namespace nlohmann {

template <>
struct adl_serializer<vantrel::secret::Secret> {
  static void to_json(json& j, const vantrel::secret::Secret& s) { j = s.MarshalText(); }
};

}  // namespace nlohmann
