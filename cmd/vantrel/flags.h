#pragma once
// The command line: parsing the flags and the flags that print and exit.
#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/app/shell/options.h"

namespace vantrel::app {

// Parses the flags; usage and parse errors go to err. A help request fails
// with base::ErrHelp.
[[nodiscard]] base::Result<options> parseFlags(const std::vector<std::string>& args, std::FILE* err);

// Exit code for a parseFlags failure: 0 for a help request, else 2.
int flagsExitCode(const base::Error& err);

// The flags that print something and end the process; done is false when
// none of them was given.
struct earlyExit {
  int code = 0;
  bool done = false;
};
earlyExit exitEarly(std::FILE* out, std::FILE* err, const options& o);

std::string versionLine();
std::string defaultConfigPath();
std::string usageText();


}  // namespace vantrel::app
