#pragma once
// Internal to base/http: cuts a streamed body into bounded lines or JSON
// values as its bytes arrive. One splitter per stream, used by its thread.
#include <functional>
#include <string>
#include <string_view>

#include "base/http/http.h"

namespace vantrel::http {

class splitter {
 public:
  splitter(Split mode, size_t max, std::function<base::Error(std::string_view)> fn)
      : mode_(mode), max_(max), fn_(std::move(fn)) {}
  // Hands over every complete item in data; the rest waits for more.
  [[nodiscard]] base::Error feed(std::string_view data);
  // The body ended: a last line without a line feed is an item.
  [[nodiscard]] base::Error finish();

 private:
  base::Error finishOr(bool end);
  base::Error lines(bool end);
  base::Error values(bool end);
  base::Error events(bool end);
  base::Error emit(std::string_view item);
  base::Error tooLong() const;

  Split mode_;
  size_t max_;
  std::function<base::Error(std::string_view)> fn_;
  std::string buf_;
  std::string event_;  // the lines of the event being read
  size_t scan_ = 0;  // bytes of buf_ already looked at
  bool inValue_ = false, inString_ = false, escape_ = false, scalar_ = false;
  int depth_ = 0;
};

}  // namespace vantrel::http
