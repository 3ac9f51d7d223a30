#pragma once
// The notices of the open-source software, fonts and map data the program is
// built from. Built once on first use, immutable afterwards.
#include <string>

namespace vantrel::notices {

const std::string& Text();

// How many components the notices cover: the two fonts, the land data and
// every library of the generated listing.
int Components();

}  // namespace vantrel::notices
