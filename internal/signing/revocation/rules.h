#pragma once
// Value rules and read steps the index and release readers share (inside
// the package).
#include <string>
#include <string_view>

#include "internal/signing/revocation/revocation.h"
#include "sdk/manifest/strict.h"

namespace vantrel::revocation {

// Not empty, valid UTF-8, at most n code points, printable, no space at either end.
bool validText(std::string_view s, size_t n);
// Two parts joined by one "/", each a lower-case letter then up to 15 lower-case letters or digits.
bool validPlatform(std::string_view s);
// Exactly n characters of 0-9 and a-f.
bool lowerHex(std::string_view s, size_t n);
bool validRange(std::string_view r);
// Whether version lies in the range (an empty range holds every version).
bool inRange(std::string_view version, std::string_view range);

// "YYYY-MM-DD" read as text, then "outside its bounds" when it is no date.
[[nodiscard]] base::Error readDate(manifest::StrictReader& r, const yaml::Node& n, const std::string& path, Date& out);

}  // namespace vantrel::revocation
