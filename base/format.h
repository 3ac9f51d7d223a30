#pragma once
// Go-verb formatting: Sprintf("line %d: %q", n, s) with the verbs
// %s %d %v %q %w %x %X %t %g %G %e %E %f %c %o %O %b %p and flags + - # 0
// space, width and precision (digits or *), as Go's fmt writes them: %q is
// strconv.Quote (%+q ASCII only, %#q back-quoted when it can be), %v of a
// float is the shortest %g, widths count runes. Types with a String() member (or an ADL FormatArg(x)
// returning std::string) print through it; Error prints its text.
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace vantrel::base {

class FmtArg {
 public:
  enum class Kind : uint8_t { Int, Uint, F64, F32, Bool, Str, Err, Ptr };

  template <typename T>
  FmtArg(const T& v) {  // NOLINT: implicit on purpose
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      kind_ = Kind::Bool;
      u_ = v ? 1 : 0;
    } else if constexpr (std::is_same_v<U, char>) {
      kind_ = Kind::Str;
      s_ = std::string_view(&v, 1);
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      kind_ = Kind::Int;
      i_ = static_cast<int64_t>(v);
    } else if constexpr (std::is_integral_v<U>) {
      kind_ = Kind::Uint;
      u_ = static_cast<uint64_t>(v);
    } else if constexpr (std::is_same_v<U, float>) {
      kind_ = Kind::F32;
      d_ = v;
    } else if constexpr (std::is_floating_point_v<U>) {
      kind_ = Kind::F64;
      d_ = static_cast<double>(v);
    } else if constexpr (std::is_same_v<U, Error>) {
      kind_ = Kind::Err;
      err_ = &v;
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
      kind_ = Kind::Str;
      s_ = std::string_view(v);
    } else if constexpr (requires { { v.String() } -> std::convertible_to<std::string>; }) {
      kind_ = Kind::Str;
      owned_ = v.String();
      s_ = owned_;
    } else if constexpr (requires { { FormatArg(v) } -> std::convertible_to<std::string>; }) {
      kind_ = Kind::Str;
      owned_ = FormatArg(v);
      s_ = owned_;
    } else if constexpr (std::is_enum_v<U>) {
      kind_ = Kind::Int;
      i_ = static_cast<int64_t>(v);
    } else if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>) {
      kind_ = Kind::Ptr;
      u_ = reinterpret_cast<uintptr_t>(v);
    } else {
      static_assert(sizeof(U) == 0, "type cannot be formatted: give it a String() member");
    }
  }
  FmtArg(const FmtArg&) = delete;
  FmtArg& operator=(const FmtArg&) = delete;

  Kind kind() const { return kind_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  std::string_view s() const { return s_; }
  const Error* err() const { return err_; }

 private:
  Kind kind_ = Kind::Int;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string_view s_;
  const Error* err_ = nullptr;
  std::string owned_;
};

// Appends the formatted text to out; errors used with %w are added to wrapped
// when it is given.
void AppendFormat(std::string& out, std::string_view format, std::span<const FmtArg* const> args,
                  std::vector<Error>* wrapped = nullptr);

template <typename... A>
void AppendF(std::string& out, std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    AppendFormat(out, format, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    const FmtArg* ptrs[sizeof...(A)];
    for (size_t i = 0; i < sizeof...(A); i++) ptrs[i] = &list[i];
    AppendFormat(out, format, ptrs);
  }
}

template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::string out;
  AppendF(out, format, args...);
  return out;
}

// fmt.Errorf: the text as Sprintf makes it; every Error given to a %w is wrapped.
template <typename... A>
Error Errorf(std::string_view format, const A&... args) {
  std::string out;
  std::vector<Error> wrapped;
  if constexpr (sizeof...(A) == 0) {
    AppendFormat(out, format, {}, &wrapped);
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    const FmtArg* ptrs[sizeof...(A)];
    for (size_t i = 0; i < sizeof...(A); i++) ptrs[i] = &list[i];
    AppendFormat(out, format, ptrs, &wrapped);
  }
  return Error::Make(std::move(out), std::move(wrapped));
}

}  // namespace vantrel::base
