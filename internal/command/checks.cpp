/*
 * Checks span text with the timewin parser, returning one error object built on first use, and
 * turns the model's severity names into a fixed value list.
 */
#include "internal/command/checks.h"

#include <string>
#include <vector>

#include "internal/timewin/timewin.h"
#include "sdk/model/record.h"

namespace vantrel::command {

base::Error CheckSpan(std::string_view text) {
  static const base::Error notSpan = base::New("not a span such as 15m, 6h or 7d");
  if (!timewin::ParseSpan(text)) return notSpan;
  return {};
}

Values Severities() {
  return oneOfValues(std::vector<std::string>(model::kSeverityNames.begin(), model::kSeverityNames.end()));
}

}  // namespace vantrel::command
