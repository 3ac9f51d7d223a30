#pragma once
// A private X server for a test: Xvfb on a free display (it picks the number
// itself and reports it through -displayfd), without TCP, stopped by its
// process id at the end.
//
//   auto x = Xvfb::Start();      // skip the test when it fails
//   setenv("DISPLAY", (*x)->Display().c_str(), 1);
//
// Threading: one owner.
#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace vantrel::base {

class Xvfb {
 public:
  // Starts Xvfb with one screen of width × height × 24 and waits (at most
  // 10 s) until it reports its display.
  [[nodiscard]] static Result<std::unique_ptr<Xvfb>> Start(int width = 1920, int height = 1200);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& Display() const { return display_; }  // ":<n>"
  pid_t Pid() const { return pid_; }

 private:
  Xvfb() = default;
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace vantrel::base
