#pragma once
// The process logger: structured records (level, message, key=value
// attributes) written as one text line each to a writer and to a Ring.
// Any thread may log. Nothing is formatted for a record below the level.
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "internal/kernel/ring.h"
#include "internal/kernel/writer.h"

namespace vantrel::kernel {

// Levels: DEBUG -4, INFO 0, WARN 4, ERROR 8; any int in between is valid.
struct Level {
  int v = 0;
  constexpr auto operator<=>(const Level&) const = default;
  // "INFO", "INFO+2", "DEBUG-2".
  std::string String() const;
};
inline constexpr Level LevelDebug{-4};
inline constexpr Level LevelInfo{0};
inline constexpr Level LevelWarn{4};
inline constexpr Level LevelError{8};

// One key=value attribute. The value is referenced, not copied, and turned
// into text only when the record is written: keep it alive for the call.
// Texts, numbers, bools, Errors and any type with a String() member are
// accepted; a type whose String() hides its value (a secret) prints that.
class Attr {
 public:
  template <typename T>
  Attr(std::string_view key, const T& v) : key_(key) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      kind_ = Kind::Bool;
      n_.u = v;
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      kind_ = Kind::Int;
      n_.i = v;
    } else if constexpr (std::is_integral_v<U>) {
      kind_ = Kind::Uint;
      n_.u = v;
    } else if constexpr (std::is_floating_point_v<U>) {
      kind_ = Kind::Float;
      n_.d = static_cast<double>(v);
    } else if constexpr (std::is_same_v<U, base::Error>) {
      kind_ = Kind::Err;
      ptr_ = &v;
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
      kind_ = Kind::Str;
      str_ = std::string_view(v);
    } else if constexpr (requires { { v.String() } -> std::convertible_to<std::string>; }) {
      kind_ = Kind::Stringer;
      ptr_ = &v;
      stringer_ = [](const void* p) -> std::string { return static_cast<const U*>(p)->String(); };
    } else {
      static_assert(sizeof(U) == 0, "log attribute type needs a String() member");
    }
  }

  std::string_view key() const { return key_; }
  // Appends the value's text, unquoted.
  void AppendValue(std::string& out) const;

 private:
  enum class Kind : uint8_t { Bool, Int, Uint, Float, Err, Str, Stringer };
  std::string_view key_;
  Kind kind_ = Kind::Str;
  union {
    int64_t i;
    uint64_t u;
    double d;
  } n_{};
  std::string_view str_;
  const void* ptr_ = nullptr;
  std::string (*stringer_)(const void*) = nullptr;
};

using Attrs = std::initializer_list<Attr>;

class Logger {
 public:
  // Writes records at or above level to out (not owned; must outlive the
  // logger) and to ring.
  Logger(Writer& out, Level level, std::shared_ptr<Ring> ring);

  bool Enabled(Level level) const { return level >= level_; }
  void Log(Level level, std::string_view msg, Attrs attrs = {});
  void Debug(std::string_view msg, Attrs attrs = {}) { Log(LevelDebug, msg, attrs); }
  void Info(std::string_view msg, Attrs attrs = {}) { Log(LevelInfo, msg, attrs); }
  void Warn(std::string_view msg, Attrs attrs = {}) { Log(LevelWarn, msg, attrs); }
  void Error(std::string_view msg, Attrs attrs = {}) { Log(LevelError, msg, attrs); }

  const std::shared_ptr<Ring>& ring() const { return ring_; }

  // A logger writing to the same places at the same level whose records
  // carry attrs after the message, before the record's own attributes.
  std::shared_ptr<Logger> With(Attrs attrs) const;

 private:
  Writer& out_;
  Level level_;
  std::shared_ptr<Ring> ring_;
  std::shared_ptr<std::mutex> outMu_ = std::make_shared<std::mutex>();
  std::string with_;  // " key=value" pairs, already written out
};

struct LoggerAndRing {
  std::unique_ptr<Logger> logger;
  std::shared_ptr<Ring> ring;
};

// The process logger over out, keeping the last n lines in a new ring.
LoggerAndRing NewLogger(Writer& out, Level level, size_t n);
std::shared_ptr<Ring> NewRing(size_t n);

// Appends one record's line, ended by a line feed. The time is Unix
// nanoseconds, printed in local time with millisecond precision.
void AppendRecord(std::string& out, int64_t unixNanos, Level level, std::string_view msg,
                  Attrs attrs);
// Appends v bare, or quoted when it is empty or holds a blank, "=", a double
// quote, a space or non-printing character, or invalid UTF-8.
void AppendLogValue(std::string& out, std::string_view v);

}  // namespace vantrel::kernel
