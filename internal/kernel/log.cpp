/*
 * Formats log records as single lines of key=value pairs and writes them to an output and, if
 * there is one, a ring. A record is built in one order: time, level and message, then attributes
 * fixed earlier through With, then those of the call. Keys, messages and attribute values pass
 * through the same quoting step, so a line can be split back into its pairs. Loggers derived
 * through With share the parent's output lock.
 */
#include "internal/kernel/log.h"

#include <chrono>

#include "base/strconv.h"
#include "base/timefmt.h"
#include "base/utf8.h"

namespace vantrel::kernel {

// Names the nearest level at or below v and appends the distance. Two above Info, if still under
// Warn, gives INFO+2. Just the plus is added by hand, since a negative number brings its own sign;
// that happens only below Debug, as in DEBUG-1.
std::string Level::String() const {
  auto named = [](const char* name, int diff) {
    std::string s = name;
    if (diff > 0) s += '+';
    if (diff != 0) base::AppendInt(s, diff);
    return s;
  };
  if (v < LevelInfo.v) return named("DEBUG", v - LevelDebug.v);
  if (v < LevelWarn.v) return named("INFO", v - LevelInfo.v);
  if (v < LevelError.v) return named("WARN", v - LevelWarn.v);
  return named("ERROR", v - LevelError.v);
}

namespace {

bool needsQuoting(std::string_view s) {
  // An empty value is quoted so that it stays visible after the equals sign.
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      i++;
      continue;
    }
    base::Rune r = base::DecodeRune(s, i);
    // Bytes that do not decode as UTF-8 force quoting too, as do spaces and unprintable characters
    // beyond ASCII.
    if (r.r == base::kRuneError || base::IsSpace(r.r) || !base::IsPrint(r.r)) return true;
    i += r.size;
  }
  return false;
}

}  // namespace

void AppendLogValue(std::string& out, std::string_view v) {
  if (needsQuoting(v)) {
    base::AppendQuote(out, v);
  } else {
    out += v;
  }
}

// Appends the bare text without quoting; appendAttrs quotes the finished value.
void Attr::AppendValue(std::string& out) const {
  switch (kind_) {
    case Kind::Bool:
      out += n_.u ? "true" : "false";
      break;
    case Kind::Int:
      base::AppendInt(out, n_.i);
      break;
    case Kind::Uint:
      base::AppendUint(out, n_.u);
      break;
    case Kind::Float:
      base::AppendFloat(out, n_.d, 'g', -1);
      break;
    case Kind::Err: {
      const auto* e = static_cast<const base::Error*>(ptr_);
      out += e->ok() ? std::string_view("<nil>") : std::string_view(e->Text());
      break;
    }
    case Kind::Str:
      out += str_;
      break;
    case Kind::Stringer:
      out += stringer_(ptr_);
      break;
  }
}

namespace {
void appendAttrs(std::string& out, Attrs attrs) {
  // One scratch string serves the whole list. A value must be complete before the need for quotes
  // can be judged.
  std::string value;
  for (const Attr& a : attrs) {
    out += ' ';
    AppendLogValue(out, a.key());
    out += '=';
    value.clear();
    a.AppendValue(value);
    AppendLogValue(out, value);
  }
}

void appendHead(std::string& out, int64_t unixNanos, Level level, std::string_view msg) {
  out += "time=";
  base::AppendRFC3339(out, unixNanos, base::TimeFraction::Millis, base::TimeZone::Local);
  out += " level=";
  out += level.String();
  out += " msg=";
  AppendLogValue(out, msg);
}
}  // namespace

void AppendRecord(std::string& out, int64_t unixNanos, Level level, std::string_view msg,
                  Attrs attrs) {
  appendHead(out, unixNanos, level, msg);
  appendAttrs(out, attrs);
  out += '\n';
}

Logger::Logger(Writer& out, Level level, std::shared_ptr<Ring> ring)
    : out_(out), level_(level), ring_(std::move(ring)) {}

void Logger::Log(Level level, std::string_view msg, Attrs attrs) {
  if (!Enabled(level)) return;
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // Each thread reuses its own buffer, so the line is formatted without holding the lock.
  thread_local std::string line;
  line.clear();
  appendHead(line, now, level, msg);
  line += with_;
  appendAttrs(line, attrs);
  line += '\n';
  {
    std::lock_guard lock(*outMu_);
    out_.Write(line);
  }
  // Written after the output lock is released, so with several threads the ring may hold lines in
  // another order than the output.
  if (ring_) ring_->Write(line);
}

std::shared_ptr<Logger> Logger::With(Attrs attrs) const {
  auto l = std::make_shared<Logger>(out_, level_, ring_);
  // Sharing the mutex keeps parent and child from writing to the same output at once.
  l->outMu_ = outMu_;
  // The text so far is copied and then extended, so the parent's attributes stay as they were and
  // come first.
  l->with_ = with_;
  appendAttrs(l->with_, attrs);
  return l;
}

std::shared_ptr<Ring> NewRing(size_t n) { return std::make_shared<Ring>(n); }

LoggerAndRing NewLogger(Writer& out, Level level, size_t n) {
  auto ring = NewRing(n);
  return {std::make_unique<Logger>(out, level, ring), ring};
}

}  // namespace vantrel::kernel
