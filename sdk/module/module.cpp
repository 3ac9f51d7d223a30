/*
 * Builds not-offered errors around one shared value that callers can test for, and decides whether
 * an event passes a query: every filter that is set must hold.
 */
#include "sdk/module/module.h"

#include <algorithm>

namespace vantrel::module {

const base::Error ErrNotOffered = base::New("the module does not offer that");

base::Error NotOffered(std::string_view what) {
  std::string text = "the module does not offer ";
  text += what;
  return base::Wrap(std::move(text), ErrNotOffered);
}

bool EventQuery::Matches(const model::Event& e) const {
  // Compares the underlying numbers, so the threshold relies on severities being numbered from
  // least to most severe.
  if (static_cast<uint8_t>(e.Severity) < static_cast<uint8_t>(MinSeverity)) return false;
  if (!Entities.empty() && std::find(Entities.begin(), Entities.end(), e.Entity) == Entities.end()) return false;
  if (!Kinds.empty() && std::find(Kinds.begin(), Kinds.end(), e.Kind) == Kinds.end()) return false;
  if (!Window.IsZero() && !Window.Contains(e.At.time_since_epoch().count())) return false;
  return true;
}

}  // namespace vantrel::module
