#pragma once
// Sources turned on and off: the turned-off set (an immutable map behind a
// published pointer, written by the main thread only), the read-only view
// the feeds hold and the requests to the "sources" task.
//
// Threads: offSet and heldBack may be read on any thread; everything else
// here belongs to the main thread. The task owns only the request in hand.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/published.h"
#include "internal/module/host.h"
#include "internal/ui/ui.h"

namespace vantrel::app {

class offSet {
 public:
  bool Has(std::string_view name) const;
  // Main thread only: publishes a copy with name put (off) or removed.
  void set(const std::string& name, bool off);
  // Sorted in byte order.
  std::vector<std::string> names() const;

 private:
  using map = std::map<std::string, bool, std::less<>>;
  base::Published<map> p_;
};

// What the feeds hold of the set; an absent view holds nothing back.
struct heldBack {
  const offSet* off = nullptr;
  bool Has(std::string_view name) const { return off && off->Has(name); }
};

struct sourceChange {
  std::string name;
  bool on = false;
  std::optional<modhost::Instance> restart;
  base::Error err;
};

// The freshness name of a dot state: "live", "stale", "disconnected", "error".
std::string_view stateName(ui::ModuleState s);

// "too many changes to sources at once; try again"
extern const base::Error errTooManyChanges;

}  // namespace vantrel::app
