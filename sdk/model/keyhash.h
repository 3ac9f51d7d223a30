#pragma once
// Seeded hashes of the world's map keys. The seed is drawn once per process,
// so trie order differs from run to run and is never stored.
#include <cstdint>
#include <string_view>

#include "sdk/model/record.h"

namespace vantrel::model {

uint64_t hashText(std::string_view s);
// The ref's own hash, taken when its text was made: hashText of its bytes.
inline uint64_t hashRef(const EntityRef& r) { return r.hash(); }
inline uint64_t hashKind(const Kind& k) { return hashText(k.view()); }
inline uint64_t hashModule(const ModuleID& m) { return hashText(m.view()); }
uint64_t hashEdgeKey(const EdgeKey& k);

}  // namespace vantrel::model
