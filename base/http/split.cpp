// Cutting a streamed body into lines or JSON values, and form encoding.
#include "base/http/split.h"

#include "base/format.h"

namespace vantrel::http {

namespace {
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

base::Error splitter::tooLong() const {
  return base::NewTyped(Failure{FailureKind::TooLarge}, base::Sprintf("streamed item longer than %d bytes", max_));
}

base::Error splitter::emit(std::string_view item) {
  // An item of exactly max_ bytes still passes.
  if (item.size() > max_) return tooLong();
  return fn_(item);
}

base::Error splitter::feed(std::string_view data) {
  buf_.append(data);
  return finishOr(false);
}

base::Error splitter::finish() { return finishOr(true); }

base::Error splitter::finishOr(bool end) {
  switch (mode_) {
    case Split::Lines: return lines(end);
    case Split::JSONValues: return values(end);
    case Split::Events: return events(end);
  }
  return {};
}

// Collects lines in event_, joined by line feeds, until a blank line hands them over. event_ and
// the unfinished line in buf_ both survive between calls, so a chunk may end anywhere.
base::Error splitter::events(bool end) {
  size_t start = 0;
  for (;;) {
    size_t nl = buf_.find('\n', scan_);
    if (nl == std::string::npos) break;
    std::string_view line(buf_.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = scan_ = nl + 1;
    if (line.empty()) {
      if (!event_.empty()) {
        base::Error err = emit(event_);
        // Cleared before the error is looked at, so a delivered event is not handed over twice.
        event_.clear();
        if (err) return err;
      }
      continue;
    }
    if (!event_.empty()) event_ += '\n';
    event_.append(line);
    // Checked after each line, so an event cannot grow without limit. With a bound of 12, "d: 1"
    // and "d: 2345678" join to 4 + 1 + 10 = 15 bytes and fail.
    if (event_.size() > max_) return tooLong();
  }
  buf_.erase(0, start);
  // What is left holds no line feed, so the next search starts at its end and does not read it
  // again.
  scan_ = buf_.size();
  if (event_.size() + buf_.size() > max_ + 1) return tooLong();
  if (end) {
    // A body that ends inside an event hands over what it has.
    std::string_view rest(buf_);
    if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
    if (!rest.empty()) {
      if (!event_.empty()) event_ += '\n';
      event_.append(rest);
    }
    buf_.clear();
    scan_ = 0;
    if (!event_.empty()) {
      base::Error err = emit(event_);
      event_.clear();
      return err;
    }
  }
  return {};
}

// Hands over each line that is not empty and keeps the unfinished rest in buf_ for the next call.
base::Error splitter::lines(bool end) {
  size_t start = 0;
  for (;;) {
    size_t nl = buf_.find('\n', scan_);
    if (nl == std::string::npos) break;
    std::string_view line(buf_.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) {
      // Returns before buf_ is cut, so the caller must stop feeding after an error.
      if (base::Error err = emit(line)) return err;
    }
    start = scan_ = nl + 1;
  }
  buf_.erase(0, start);
  scan_ = buf_.size();
  if (buf_.size() > max_ + 1) return tooLong();  // +1: room for a "\r" before the line feed
  if (end && !buf_.empty()) {
    std::string_view line(buf_);
    if (line.back() == '\r') line.remove_suffix(1);
    base::Error err = line.empty() ? base::Error{} : emit(line);
    buf_.clear();
    scan_ = 0;
    return err;
  }
  return {};
}

// Looks at each byte once and keeps its state in members, so a chunk may break inside a string or
// right after a backslash. It finds where values end but does not check that they are valid JSON.
base::Error splitter::values(bool end) {
  size_t start = 0;  // where the value being scanned begins (valid when inValue_)
  // Inside a value start stays 0, because the last call cut buf_ to begin with that value.
  if (!inValue_) start = scan_;
  size_t i = scan_;
  for (; i < buf_.size(); i++) {
    char c = buf_[i];
    if (!inValue_) {
      if (space(c)) {
        start = i + 1;
        continue;
      }
      inValue_ = true;
      start = i;
      depth_ = 0;
      scalar_ = false;
      if (c == '{' || c == '[') {
        depth_ = 1;
      } else if (c == '"') {
        inString_ = true;
      } else {
        scalar_ = true;
      }
      continue;
    }
    bool done = false;
    if (inString_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        inString_ = false;
        // At depth 0 the string is itself the value; deeper, the quote only ends a string inside
        // an object or array.
        done = depth_ == 0;
      }
    } else if (scalar_) {
      // A number or word has no closing mark, so it ends where a space or another value begins: in
      // 7 "s" the space ends the 7.
      if (space(c) || c == '{' || c == '[' || c == '"') {
        if (base::Error err = emit(std::string_view(buf_.data() + start, i - start))) return err;
        inValue_ = false;
        i--;  // look at c again as the start of what follows
        start = i + 1;
        continue;
      }
    } else if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      depth_++;
    } else if (c == '}' || c == ']') {
      done = --depth_ == 0;
    }
    if (done) {
      if (base::Error err = emit(std::string_view(buf_.data() + start, i + 1 - start))) return err;
      inValue_ = false;
      start = i + 1;
    }
  }
  // Between values nothing needs keeping, so the whole buffer goes.
  if (!inValue_) start = i;
  buf_.erase(0, start);
  scan_ = buf_.size();
  if (inValue_ && buf_.size() > max_) return tooLong();
  if (end && inValue_) {
    inValue_ = false;
    // The end of the stream completes a bare number or word, while an open string, object or array
    // was cut short.
    if (scalar_) return emit(buf_);
    return base::NewTyped(Failure{FailureKind::Network}, "stream ended inside a JSON value");
  }
  return {};
}

namespace {
std::string escape(std::string_view s, bool plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that bytes from 0x80 up give valid table indexes: 0xC3 splits into 12 and 3 and
  // becomes %C3.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ' && plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}
}  // namespace

// Writes a space as +, the form rule, where PathEscape gives %20, since + stands for itself in a
// path.
std::string QueryEscape(std::string_view s) { return escape(s, true); }
std::string PathEscape(std::string_view s) { return escape(s, false); }

// Keeps the order and repeated keys. An empty list gives an empty string.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    // The = is added even for an empty key and value, so out is empty only before the first pair.
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

}  // namespace vantrel::http
