#pragma once
// Error values in the style the program's messages are written in: an empty
// Error is success; a failure carries its text, the errors it wraps, and for
// sentinels an identity that Is() finds anywhere in the wrap chain.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::base {

class Error;

namespace detail {
struct ErrorImpl;
template <typename T>
struct TypeTag {
  static constexpr char id = 0;
};
}  // namespace detail

class [[nodiscard]] Error {
 public:
  Error() = default;

  // True when this holds a failure.
  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The full message; "" for success.
  const std::string& Text() const;

  // Errors this one wraps: one for a %w, several for a join or two %w.
  const std::vector<Error>& Wrapped() const;

  // Identity comparison: same failure object (a sentinel and its copies).
  bool Same(const Error& other) const { return impl_ == other.impl_; }

  // Typed payload access, used by As<T>.
  const void* PayloadFor(const void* tag) const;

  // Constructors used by the helpers below.
  static Error Make(std::string text, std::vector<Error> wrapped);
  static Error MakeTyped(std::string text, std::vector<Error> wrapped, const void* tag,
                         std::shared_ptr<const void> payload);

 private:
  explicit Error(std::shared_ptr<const detail::ErrorImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const detail::ErrorImpl> impl_;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// errors.New: a distinct failure with this text; usable as a sentinel.
Error New(std::string text);

// Wraps `cause` under `text` (the text is used whole; the cause is not appended).
Error Wrap(std::string text, Error cause);

// Joins the failures among errs, one text per line; success when none failed.
Error Join(const std::vector<Error>& errs);
template <typename... E>
Error JoinErrors(const E&... errs) {
  // All successes need no list: a per-tick join of nothing allocates nothing.
  if ((errs.ok() && ...)) return Error();
  return Join(std::vector<Error>{errs...});
}

// True when err or anything it wraps is `target` (by identity).
bool Is(const Error& err, const Error& target);

// A typed error: payload of type T, text given. As<T> finds it in a chain.
template <typename T>
Error NewTyped(T payload, std::string text, std::vector<Error> wrapped = {}) {
  return Error::MakeTyped(std::move(text), std::move(wrapped), &detail::TypeTag<T>::id,
                          std::make_shared<const T>(std::move(payload)));
}

const void* FindPayload(const Error& err, const void* tag);

template <typename T>
const T* As(const Error& err) {
  return static_cast<const T*>(FindPayload(err, &detail::TypeTag<T>::id));
}

}  // namespace vantrel::base
