/*
 * Reads JSON answers leniently and builds what providers send with. The member readers give null,
 * an empty string or nullopt for a missing member or one of the wrong type, so ErrorOf and
 * ReadAPIError, which rest on them, can take any document and at worst return an empty APIError.
 * The remaining helpers word error texts, prepare a streaming POST and wrap a new client as a
 * Transport.
 */
#include "internal/nl/wire.h"

#include <utility>

#include "base/format.h"
#include "base/jsonbound.h"
#include "base/strconv.h"

namespace vantrel::nl {

using json = nlohmann::json;

const base::Error ErrStopped = base::New("the reader stopped");
const base::Error ErrEnough = base::New("enough of the body");

base::Error NotAnswer() { return base::New("the server sent something that is not an answer"); }

// The pointer leads into obj and is valid only while obj lives unchanged. A member holding JSON
// null is found and gives a non-null pointer.
const json* Member(const json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

std::string TextMember(const json& obj, const char* name) {
  const json* v = Member(obj, name);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<int64_t> IntMember(const json& obj, const char* name) {
  const json* v = Member(obj, name);
  // A number written as 5.0 is a float to the parser and gives nullopt; a real 0 stays distinct
  // from a missing member.
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  return v->get<int64_t>();
}

APIError ErrorOf(const json& e) {
  APIError out;
  out.Type = TextMember(e, "type");
  // Some services name the kind of error in "status": {"status":"NOT_FOUND"} gives Type NOT_FOUND.
  // A numeric status is not text and leaves Type empty.
  if (out.Type.empty()) out.Type = TextMember(e, "status");
  out.Message = TextMember(e, "message");
  return out;
}

APIError ReadAPIError(std::string_view body) {
  json doc;
  if (body.empty() || base::ParseJSON(body, doc)) return {};
  if (doc.is_array()) {
    if (doc.empty()) return {};
    // Moved into a value of its own first, because assigning to doc replaces the array that holds
    // the element.
    json first = std::move(doc[0]);
    doc = std::move(first);
  }
  const json* e = Member(doc, "error");
  // {"error":"text"} is not taken apart and gives an empty result, as does a body that is not
  // JSON.
  if (e == nullptr || !e->is_object()) return {};
  return ErrorOf(*e);
}

std::string_view StatusText(int code) {
  static const std::pair<int, std::string_view> texts[] = {
      {200, "OK"}, {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"}, {529, "Site Overloaded"},
  };
  for (const auto& [c, t] : texts) {
    if (c == code) return t;
  }
  // An unlisted code gives an empty view, so callers must cope with having no text.
  return "";
}

std::string RetryHint(std::string_view retryAfter) {
  // "30" gives " (retry after 30s)", with a leading space so it can be appended to a message. The
  // date form of Retry-After does not parse as a number and gives nothing, like a negative value.
  if (auto n = base::ParseInt(retryAfter, 10, 64); !retryAfter.empty() && n && *n >= 0) {
    return base::Sprintf(" (retry after %ds)", *n);
  }
  return {};
}

http::Request EventsPost(std::string url, std::string body, base::Duration idle) {
  http::Request r;
  r.Method = "POST";
  r.URL = std::move(url);
  r.Fields = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
  r.Body = std::move(body);
  r.Idle = idle;
  return r;
}

std::shared_ptr<Transport> DefaultTransport(base::Duration wait) {
  http::ClientOptions o;
  // The only option set; the note below holds just as long as no certificate option is added here.
  o.Timeout = wait;
  auto c = http::Client::New(o);
  // A client without a CA file, certificate or key pair cannot fail.
  return ClientTransport(c ? *c : nullptr);
}

}  // namespace vantrel::nl
