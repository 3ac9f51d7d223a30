#pragma once
// Shared by the host's files.
#include <functional>
#include <string>

#include "base/error.h"

namespace vantrel::modhost {

// "panic: <value>" carrying a PanicError.
base::Error panicError(std::string value);
// Runs f; an exception becomes a PanicError.
base::Error guardErr(const std::function<base::Error()>& f);

}  // namespace vantrel::modhost
