/*
 * Defines the one ErrClosed value that the queue template returns.
 */
#include "base/chan.h"

namespace vantrel::base {

const Error ErrClosed = New("queue closed");

}  // namespace vantrel::base
