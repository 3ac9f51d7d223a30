#pragma once
// The live machine's systemd: units over the system bus and the journal
// through a journalctl child. The only file that talks sd-bus.
//
// Threading: a liveSystem is shared by the module's threads and keeps no
// state of its own; each source it connects is used by one thread at a time
// (under the module lock), each journal stream by the follower.
#include <memory>
#include <string>

#include "modules/localhost/journal.h"

namespace vantrel::localhost {

struct liveConfig {
  std::string marker = "/run/systemd/system";  // present when systemd runs the machine
  std::string address;                         // bus address; empty for the system bus
};

std::shared_ptr<system> liveSystem(liveConfig cfg = {});

}  // namespace vantrel::localhost
