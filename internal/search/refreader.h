#pragma once
// A reference's kind and native identifier, read by the rules of
// model::ParseEntityRef, with escaped parts decoded into buffers the reader
// keeps: reading one reference after another allocates nothing once warm.
// The index reads every entity's native identifier with one, the palette
// every entity row's.
//
// Threads: one reader per task.
#include <string>
#include <string_view>

namespace vantrel::search {

class RefReader {
 public:
  // True when text is a valid reference; Kind and Native then view text or
  // the reader's buffers until the next Read. Both are empty after a false.
  bool Read(std::string_view text);
  std::string_view Kind() const { return kind_; }
  std::string_view Native() const { return native_; }

 private:
  std::string kindBuf_, nativeBuf_;
  std::string lastInstance_, lastKind_;  // the last valid ones
  std::string_view kind_, native_;
};

}  // namespace vantrel::search
