#pragma once
// The parsed command line of the main program, as the windows body takes it.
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
  // The pause before the first index check; zero: the random one.
  base::Duration firstCheck;
  // Set after opening the configuration.
  bool firstRun = false;
  std::string configFile;
  std::string upgradeNote;
};

}  // namespace vantrel::app
