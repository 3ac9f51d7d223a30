#pragma once
// The provider for services that speak the OpenAI-compatible chat
// completions with streaming: the request written as the service reads it,
// its server-sent chunks folded into text, reasoning, tool calls and token
// counts, the calls and the reasoning's replay given once the answer ends,
// and failures that name the provider and never show the key. It never
// retries.
//
// Threads: a Provider never changes after New; any number of Chat calls
// may run at once, each on the task Stream starts.
#include <memory>
#include <string>
#include <string_view>

#include "internal/nl/provider.h"
#include "internal/nl/transport.h"
#include "sdk/secret/secret.h"

namespace vantrel::openai {

inline constexpr std::string_view kDefaultName = "openai";

class Provider : public nl::Provider {
 public:
  struct impl;
  explicit Provider(std::shared_ptr<const impl> p) : p_(std::move(p)) {}
  nl::Caps Caps() const override { return {true, true, false}; }
  nl::Events Chat(const base::Context& ctx, const nl::Request& req) override;

 private:
  std::shared_ptr<const impl> p_;
};

// Requests go to baseURL (trailing "/" cut) followed by "/chat/completions",
// with key as the bearer token. An empty name is "openai"; without a
// transport, a client of its own that waits 2 minutes for an answer's
// header. Never fails.
std::shared_ptr<Provider> New(std::string name, std::string model, std::string baseURL, secret::Secret key,
                              std::shared_ptr<nl::Transport> transport);

}  // namespace vantrel::openai
