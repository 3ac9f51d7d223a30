#pragma once
// What a module says about itself at each health poll.
#include <cstdint>
#include <string>

#include "base/duration.h"
#include "base/error.h"

namespace vantrel::data {

// The zero value means healthy with nothing to say.
struct Health {
  bool Disconnected = false;
  base::Error Err;     // empty when healthy
  std::string Note;
  base::Duration Pace;  // how often the module expects to report changes; 0 for none
  uint64_t Catalogue = 0;  // changes whenever the module's list of metrics changes
};

}  // namespace vantrel::data
