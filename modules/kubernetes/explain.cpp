/*
 * Turns errors from API calls into short sentences for the user. describe serves listings and
 * actionError serves changes; both try the HTTP status first, then the kind of network failure,
 * and fall back to the error's own text with the server's address replaced. The helpers apiReason
 * and netReason return an empty string when they have nothing to say, and that is what passes
 * control to the next step.
 */
#include "modules/kubernetes/explain.h"

#include "base/format.h"
#include "base/http/http.h"
#include "base/url.h"
#include "modules/kubernetes/client.h"

namespace vantrel::kubernetes {

namespace {

// An empty pattern would match at every position, so it is refused. The search resumes behind the
// inserted text, which ends the loop even if that text contains the pattern.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::string redact(std::string_view text, std::string_view address) {
  std::string out(text);
  if (address.empty()) return out;
  std::string_view a = address;
  if (a.starts_with("https://")) {
    a.remove_prefix(8);
  } else if (a.starts_with("http://")) {
    a.remove_prefix(7);
  }
  if (a.ends_with('/')) a.remove_suffix(1);
  if (a.empty()) return out;
  replaceAll(out, a, "the API server");
  if (auto hp = base::SplitHostPort(a); hp && !hp->first.empty()) replaceAll(out, hp->first, "the API server");
  return out;
}

std::string apiReason(const base::Error& cause, std::string_view what) {
  int code = statusOf(cause);
  if (code == 0) return {};
  if (code == 401) return "the cluster refused the credentials (401 Unauthorized)";
  if (code == 403) return "not allowed to list " + std::string(what) + " (403 Forbidden); see the guide for a read-only role";
  return base::Sprintf("listing %s: the API server answered %d %s", what, code, reasonPhrase(code));
}

// Order decides the wording. Precise kinds come first, then the deadline and the credential
// plugin, and the general "cannot reach" last, so a plugin failure that is also a general network
// failure is still blamed on the plugin.
std::string netReason(const base::Error& cause) {
  if (!cause) return {};
  if (base::As<http::Failure>(cause) != nullptr) {
    switch (http::KindOf(cause)) {
      case http::FailureKind::Resolution: return "cannot resolve the API server's name";
      case http::FailureKind::Refused: return "the API server refused the connection";
      case http::FailureKind::TLSHost:
      case http::FailureKind::TLSTrust: return "the API server's certificate is not trusted";
      case http::FailureKind::Deadline: return "the API server did not answer in time";
      default: break;
    }
  }
  if (base::Is(cause, base::ErrDeadlineExceeded)) return "the API server did not answer in time";
  // Recognised by its text alone, so this phrase has to match the wording used where credentials
  // are fetched.
  if (cause.Text().find("getting credentials") != std::string::npos) {
    return "the kubeconfig's credential plugin failed; try kubectl with the same context";
  }
  if (base::As<http::Failure>(cause) != nullptr) {
    switch (http::KindOf(cause)) {
      case http::FailureKind::Network:
      case http::FailureKind::NotTLS:
      case http::FailureKind::TLS: return "cannot reach the API server";
      default: break;
    }
  }
  return {};
}

base::Error describe(const base::Error& cause, std::string_view what, std::string_view address) {
  // Keeps the status as a typed error under the new text, so statusOf still works on the result.
  // The server's own message is left out.
  if (std::string r = apiReason(cause, what); !r.empty()) return base::NewTyped(apiStatus{statusOf(cause), reasonPhrase(statusOf(cause)), ""}, r);
  if (std::string r = netReason(cause); !r.empty()) return base::Errorf("listing %s: %s", what, r);
  return base::Errorf("listing %s: %s", what, redact(cause.Text(), address));
}

base::Error actionError(const base::Error& cause, std::string_view verb, std::string_view sub,
                        std::string_view address, const actionTarget& t) {
  std::string res = t.resourceName + (sub.empty() ? "" : "/" + std::string(sub));
  // Cancellation is tested before all else and wrapped with %w, so a caller can still tell it from
  // a failure.
  if (base::Is(cause, base::ErrCanceled) || (base::As<http::Failure>(cause) != nullptr && http::KindOf(cause) == http::FailureKind::Cancelled)) return base::Errorf("%s %s: %w", verb, res, cause);
  switch (int code = statusOf(cause)) {
    // Zero means that no HTTP status was found, so the network wording below is tried next.
    case 0: break;
    case 403: return base::Errorf("%s may not %s %s in %s", t.who, verb, res, t.ns);
    case 404: return base::Errorf("%s %s is no longer in %s", t.noun, t.name, t.ns);
    case 401: return base::New("the cluster refused the credentials (401 Unauthorized)");
    default: return base::Errorf("%s %s: the API server answered %d %s", verb, res, code, reasonPhrase(code));
  }
  if (std::string r = netReason(cause); !r.empty()) return base::Errorf("%s %s: %s", verb, res, r);
  return base::Errorf("%s %s: %s", verb, res, redact(cause.Text(), address));
}

}  // namespace vantrel::kubernetes
