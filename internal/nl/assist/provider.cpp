// Choosing the provider of the configuration's nl section, and the first
// window's start of the assistant with its request log.
#include "base/context.h"
#include "base/format.h"
#include "internal/kernel/config.h"
#include "internal/kernel/log.h"
#include "internal/kernel/paths.h"
#include "internal/nl/anthropic/anthropic.h"
#include "internal/nl/assist/assist.h"
#include "internal/nl/ollama/ollama.h"
#include "internal/nl/vertex/vertex.h"
#include "internal/nl/zen/zen.h"

namespace vantrel::assist {

namespace {

base::Error chooseFailed(const base::Error& err) { return base::Errorf("nl: %w", err); }

}  // namespace

// An empty provider name succeeds with a null pointer, which start takes as no assistant wanted.
// Ollama is handled before the key is read, so it needs none, while a key error fails every other
// provider. Names other than ollama, zen and vertex reach the anthropic branch.
base::Result<std::shared_ptr<nl::Provider>> newProvider(const kernel::NLConfig& c) {
  if (c.Provider.empty()) return std::shared_ptr<nl::Provider>();
  if (c.Provider == "ollama") {
    // This context expires after three seconds. cancel runs before the result is checked, so
    // success and failure both release it.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(3));
    auto p = ollama::New(ctx, c.Model, c.URL, nullptr);
    cancel();
    if (!p) return base::Fail(chooseFailed(p.error()));
    return std::shared_ptr<nl::Provider>(std::move(*p));
  }
  auto key = c.Key();
  if (!key) return base::Fail(chooseFailed(key.error()));
  base::Result<std::shared_ptr<nl::Provider>> p = std::shared_ptr<nl::Provider>();
  if (c.Provider == "zen") {
    p = zen::New(c.Model, c.URL, *key, nullptr);
  } else if (c.Provider == "vertex") {
    p = vertex::New(c.Model, c.Project, c.Region, c.URL, *key, nullptr, nullptr);
  } else {
    return std::shared_ptr<nl::Provider>(anthropic::New("", c.Model, c.URL, *key, nullptr));
  }
  if (!p) return base::Fail(chooseFailed(p.error()));
  return p;
}

// Null means logging is off, which showLog tests for. Warn keeps a pointer to the logger, so the
// logger must outlive the log.
std::shared_ptr<nl::Log> requestLog(kernel::Logger& logger) {
  auto paths = kernel::hostPaths();
  if (!paths) {
    logger.Warn("requests to the model are not logged", {{"err", paths.error()}});
    return nullptr;
  }
  auto log = std::make_shared<nl::Log>();
  log->Path = paths->RequestLog;
  log->Warn = [l = &logger](const base::Error& err) { l->Warn("request log", {{"err", err}}); };
  return log;
}

void asking::start(const kernel::NLConfig& c, kernel::Logger& logger) {
  this->logger = &logger;
  auto p = newProvider(c);
  if (!p) {
    logger.Warn("no language model", {{"err", p.error()}});
    h_.setNote(p.error().Text());
    return;
  }
  if (!*p) return;
  log = requestLog(logger);
  confirm = c.Confirm;
  // An empty model with anthropic is logged as kDefaultModel; for other providers the configured
  // text is passed on as it is.
  std::string model = c.Model.empty() && c.Provider == "anthropic" ? kDefaultModel : c.Model;
  useProvider(nl::Logged(std::move(*p), log, c.Provider, std::move(model)));
}

}  // namespace vantrel::assist
