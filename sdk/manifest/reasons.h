#pragma once
// The reasons the strict document reader gives, shared by the manifest, the
// signed index and release files; callers test for them with base::Is
// through the messages' wrapping.
#include "base/error.h"

namespace vantrel::manifest {

extern const base::Error ErrUnknownKey;   // "unknown key"
extern const base::Error ErrRepeatedKey;  // "the key is repeated"
extern const base::Error ErrWrongType;    // "the wrong type"
extern const base::Error ErrMissing;      // "missing"
extern const base::Error ErrBounds;       // "outside its bounds"
extern const base::Error ErrListedTwice;  // "listed twice"
extern const base::Error ErrAliases;      // "aliases aren't allowed"
extern const base::Error ErrAnchors;      // "anchors aren't allowed"
extern const base::Error ErrTags;         // "tags aren't allowed"

}  // namespace vantrel::manifest
