#pragma once
// A face as the text system holds it: its family, the parsed face, units per
// em and whether it is fixed-pitch. Private to the package's sources.
#include <memory>
#include <string>

#include "internal/text/face.h"
#include "internal/text/text.h"

namespace vantrel::text {

struct System::loadedFace {
  std::string family;
  std::unique_ptr<Face> face;
  float upem = 0;
  bool fixedPitch = false;
};

}  // namespace vantrel::text
