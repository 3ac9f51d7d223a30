/*
 * Turns a model name into a provider by its prefix alone: refused families fail before anything is
 * built, "claude-" names go to the anthropic wire, and every other name, known or not, falls
 * through to the openai one.
 */
#include "internal/nl/zen/zen.h"

#include "base/format.h"
#include "internal/nl/anthropic/anthropic.h"
#include "internal/nl/openai/openai.h"

namespace vantrel::zen {

namespace {

// Families the gateway serves only through wires not spoken here.
constexpr std::string_view kRefused[] = {"gpt-", "grok-", "muse-", "gemini-", "jev-"};

}  // namespace

base::Result<std::shared_ptr<nl::Provider>> New(std::string model, std::string baseURL, secret::Secret key,
                                                std::shared_ptr<nl::Transport> transport) {
  std::string base = baseURL.empty() ? std::string(kDefaultURL) : std::move(baseURL);
  while (base.ends_with('/')) base.pop_back();
  for (std::string_view prefix : kRefused) {
    if (model.starts_with(prefix)) {
      return base::Fail(base::Errorf(
          "zen: model %s is served through an API Vantrel does not speak yet; choose a Claude model or one such as "
          "kimi-k3",
          model));
    }
  }
  if (model.starts_with("claude-")) {
    return std::shared_ptr<nl::Provider>(
        anthropic::New("zen", std::move(model), std::move(base), std::move(key), std::move(transport)));
  }
  // The trim above keeps this join to one slash: "host/zen//" becomes "host/zen", then
  // "host/zen/v1".
  return std::shared_ptr<nl::Provider>(
      openai::New("zen", std::move(model), base + "/v1", std::move(key), std::move(transport)));
}

}  // namespace vantrel::zen
