#pragma once
// The system's text for an errno value, worded as the program's messages
// are: lower case first ("no such file or directory").
#include <string>

namespace vantrel::base {

std::string ErrnoText(int errnum);

}  // namespace vantrel::base
