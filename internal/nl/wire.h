#pragma once
// What the providers that speak a service's wire share: the members of a
// JSON answer read without throwing, the error object of a refused request
// in the services' shapes, the standard text of a status, the retry hint,
// the streamed POST they all send and the default transport.
//
// Threads: pure functions and immutable values, any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/error.h"
#include "base/http/http.h"
#include "internal/nl/transport.h"

namespace vantrel::nl {

// Ends an exchange whose reader stopped taking events; never shown.
extern const base::Error ErrStopped;
// Ends the reading of an error body past its bound; never shown.
extern const base::Error ErrEnough;
// "the server sent something that is not an answer"
base::Error NotAnswer();

// The member of an object, or null (for any other value too).
const nlohmann::json* Member(const nlohmann::json& obj, const char* name);
// A text member, else empty.
std::string TextMember(const nlohmann::json& obj, const char* name);
// A whole-number member, else none.
std::optional<int64_t> IntMember(const nlohmann::json& obj, const char* name);

// A refused request's error: {"error":{"type","message"}}, Google's
// {"error":{"code","message","status"}} (the status as its type), or a list
// whose first item is either.
struct APIError {
  std::string Type, Message;
};
APIError ReadAPIError(std::string_view body);
// The same read from an error object itself.
APIError ErrorOf(const nlohmann::json& e);

// The standard text of a status code ("Too Many Requests"), else empty.
std::string_view StatusText(int code);
// " (retry after Ns)" when a Retry-After value is a whole number N, else
// empty (a date says nothing).
std::string RetryHint(std::string_view retryAfter);

// A POST of a JSON body whose answer streams as server-sent events.
http::Request EventsPost(std::string url, std::string body, base::Duration idle);

// A transport over a fresh client whose answers must begin within wait.
std::shared_ptr<Transport> DefaultTransport(base::Duration wait);

}  // namespace vantrel::nl
