#pragma once
// The module's thin Kubernetes API client over the program's HTTP layer:
// paged lists, watch streams from a resource version, one namespace, raw
// metrics reads, merge patches and deletes. `api` is the interface every
// other file uses; `clients` the real one, made by newClientset.
//
// Threading: an api is safe to call from any number of threads at once;
// each call runs on its caller's thread within its context.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "modules/kubernetes/kubeconfig.h"
#include "modules/kubernetes/objects.h"

namespace vantrel::kubernetes {

// The API server answered with a status other than success.
struct apiStatus {
  int code = 0;
  std::string phrase;   // the HTTP reason phrase, "Conflict"
  std::string message;  // the Status object's message, cut
};
base::Error statusError(int code, std::string_view message);
// The status code of an apiStatus in err's chain; 0 when none.
int statusOf(const base::Error& err);
std::string reasonPhrase(int code);

struct listPage {
  std::vector<objPtr> items;
  std::string resourceVersion;
  std::string cont;
};

enum class watchType : uint8_t { Added, Modified, Deleted, Bookmark };
struct watchEvent {
  watchType type = watchType::Added;
  objPtr obj;                   // empty for a bookmark
  std::string resourceVersion;  // the object's (or bookmark's) version
};

class api {
 public:
  virtual ~api() = default;
  // One page of the resource in ns (empty: every namespace or cluster-wide);
  // limit 0 asks for the whole list.
  [[nodiscard]] virtual base::Result<listPage> list(const base::Context& ctx, const resource& r, const std::string& ns,
                                                    int64_t limit, const std::string& cont) = 0;
  // Follows changes after rv until the server ends the stream (after
  // timeoutSeconds), ctx ends or fn fails. A 410 Gone answer, before or in
  // the stream, is statusError(410).
  [[nodiscard]] virtual base::Error watch(const base::Context& ctx, const resource& r, const std::string& ns,
                                          const std::string& rv, int timeoutSeconds,
                                          const std::function<void()>& opened,
                                          const std::function<base::Error(const watchEvent&)>& fn) = 0;
  [[nodiscard]] virtual base::Result<objPtr> Namespace(const base::Context& ctx, const std::string& name) = 0;
  // The raw body of a GET below /apis/metrics.k8s.io/v1beta1.
  [[nodiscard]] virtual base::Result<std::string> metrics(const base::Context& ctx,
                                                          const std::vector<std::string>& segments) = 0;
  [[nodiscard]] virtual base::Error patch(const base::Context& ctx, const resource& r, const std::string& ns,
                                          const std::string& name, const std::string& sub, const std::string& body) = 0;
  [[nodiscard]] virtual base::Error remove(const base::Context& ctx, const resource& r, const std::string& ns,
                                           const std::string& name) = 0;
};

using clientFactory = std::function<base::Result<std::shared_ptr<api>>(const base::Context&, const restConfig&)>;
[[nodiscard]] base::Result<std::shared_ptr<api>> newClientset(const base::Context& ctx, const restConfig& cfg);

// Reads one watch event of r: an unreadable event, an ERROR event (its
// status) and an unknown type are errors; the watch then starts over.
[[nodiscard]] base::Error readWatchEvent(const resource& r, std::string_view item, watchEvent& ev);
// Reads one list page of r; items that do not decode are left out.
[[nodiscard]] base::Result<listPage> readListPage(const resource& r, std::string_view body);

// One path segment percent-encoded (everything but unreserved characters).
std::string pathSegment(std::string_view s);

}  // namespace vantrel::kubernetes
