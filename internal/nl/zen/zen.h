#pragma once
// The Zen gateway: one key for many models, Claude models on the Messages
// wire and the others on the OpenAI-compatible chat wire. New picks the
// wire by the model's name; families served only through other wires are
// refused at once.
//
// Threads: New is pure; the provider it returns is as its wire's.
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/nl/provider.h"
#include "internal/nl/transport.h"
#include "sdk/secret/secret.h"

namespace vantrel::zen {

// The gateway's public address.
inline constexpr std::string_view kDefaultURL = "https://opencode.ai/zen";

// A provider named "zen" for model at baseURL (the configuration's url, or
// kDefaultURL when empty); without a transport, the wire's own client.
[[nodiscard]] base::Result<std::shared_ptr<nl::Provider>> New(std::string model, std::string baseURL,
                                                              secret::Secret key,
                                                              std::shared_ptr<nl::Transport> transport);

}  // namespace vantrel::zen
