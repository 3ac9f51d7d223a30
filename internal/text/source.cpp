/*
 * Holds the single definition of the error for a full atlas.
 */
#include "internal/text/source.h"

namespace vantrel::text {

const base::Error ErrAtlasFull = base::New("text: glyph atlas full for this frame");

}  // namespace vantrel::text
