#pragma once
// The parsed command line of the main program.
#include <cstdio>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace vantrel::app {

struct options {
  std::string configPath;
  bool demo = false;
  bool printConfig = false;
  bool version = false;
  bool licenses = false;
  bool terms = false;
  bool undoUpdate = false;
  std::string pprof;
  base::Duration benchField;
  base::Duration benchTopo;
  bool benchWins = false;
  base::Duration benchLenses;
  bool latencyTest = false;
  base::Duration dumpWorld;
  bool mem = false;
  bool benchStart = false;
  bool oneWindow = false;
  // Set after opening the configuration.
  bool firstRun = false;
  std::string configFile;
  std::string upgradeNote;
};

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

// The release version set at build time, else the program's own version,
// else "(devel)"; the build date as year-month-day or "".
std::string appVersion();
std::string buildDate();

}  // namespace vantrel::app
