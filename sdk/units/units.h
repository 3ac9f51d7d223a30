#pragma once
// Numbers as a person sees them: three significant digits, a prefix that
// keeps the number below 1000, a unit sign; and numbers typed with a unit
// suffix read back. The append forms write into the caller's buffer and
// allocate only when it must grow.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::model {
class Value;
}

namespace vantrel::units {

// Appends x formatted for the unit (a unit table name; others print bare).
void Append(std::string& buf, std::string_view unit, double x);
// Appends a value's display text: numbers with their units, lists of them.
void AppendValue(std::string& buf, const model::Value& v);
// A string value's own text, otherwise the AppendValue text.
std::string ValueString(const model::Value& v);
// Appends n in decimal with "," between groups of three digits.
void AppendCount(std::string& buf, int64_t n);
// The size, in base units, of one step of the last digit Append shows for x;
// 0 for 0, NaN and the infinities.
double Step(std::string_view unit, double x);
// The number a typed text means in the unit's base units ("1.5k", "5ms",
// "100Mbit/s"), or nothing when it cannot be read for that unit.
std::optional<double> Parse(std::string_view text, std::string_view unit);

}  // namespace vantrel::units
