/*
 * Turns a choice into its stored text and its label, reads the text back, and writes a rate by its
 * unit.
 */
#include "internal/lens/flow/flow.h"

#include "base/format.h"
#include "sdk/units/units.h"

namespace vantrel::flow {

std::string Choice::String() const {
  std::string s = Combined() ? std::string("*") : Source.str();
  s += '/';
  s += model::String(Unit);
  return s;
}

std::string Choice::Label() const {
  std::string s = Combined() ? std::string("all sources") : Source.str();
  s += " \u00b7 ";
  s += model::String(Unit);
  return s;
}

base::Result<Choice> ParseChoice(std::string_view text) {
  // The first slash splits, so "p/bytes/x" leaves "bytes/x" as the unit and fails there.
  size_t slash = text.find('/');
  if (slash == std::string_view::npos)
    return base::Fail(base::Errorf("flow choice %q: want source/unit, as this-machine/bytes", text));
  auto unit = model::ParseTrafficUnit(text.substr(slash + 1));
  if (!unit) return base::Fail(base::Errorf("flow choice %q: %w", text, unit.error()));
  std::string_view source = text.substr(0, slash);
  // The star alone stands for the combined, empty source; a text such as "/bytes" goes on to the
  // name check and is an error.
  if (source == "*") return Choice{model::ModuleID(), *unit};
  if (!model::validInstance(source))
    return base::Fail(base::Errorf("flow choice %q: %w", text, model::instanceError(source)));
  return Choice{model::ModuleID(std::string(source)), *unit};
}

void AppendRate(std::string& buf, model::TrafficUnit unit, double rate) {
  units::Append(buf, unit == model::TrafficUnit::Bytes ? "bytes_per_second" : "per_second", rate);
}

}  // namespace vantrel::flow
