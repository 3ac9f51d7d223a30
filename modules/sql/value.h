#pragma once
// Readers of the generic values a row delivers: as a number, a time, a
// text, an attribute value, a severity.
//
// Threading: pure functions.
#include <cstdint>
#include <optional>
#include <string>

#include "sdk/model/record.h"
#include "sdk/model/value.h"
#include "modules/sql/db.h"

namespace vantrel::sql {

std::optional<double> number(const value& v);
// Unix nanoseconds.
std::optional<int64_t> timeOf(const value& v);
std::string text(const value& v);
std::optional<model::Value> valueOf(const value& v);
model::Severity severityOf(const value& v);
// A text time against the layouts in order; none when it fits none.
std::optional<int64_t> parseTextTime(std::string_view s);

}  // namespace vantrel::sql
