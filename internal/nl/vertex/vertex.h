#pragma once
// Models hosted on Google Cloud's Vertex AI: New reads a service-account key
// or a user login once and returns the Messages provider (Claude models,
// under Vertex AI's own paths) or the OpenAI-compatible provider (the
// others), both named "vertex", whose transport gets OAuth 2.0 access
// tokens, caches them until 60 s before they expire, signs every request
// with one and sends a request once more after a 401.
//
// Threads: any number of requests at once; the token cache is the only
// state that changes, under its lock, and a request waiting for another's
// token exchange waits under its own context.
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "internal/nl/provider.h"
#include "internal/nl/transport.h"
#include "sdk/secret/secret.h"

namespace vantrel::vertex {

inline constexpr std::string_view kGlobalHost = "aiplatform.googleapis.com";
inline constexpr std::string_view kTokenURL = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kScope = "https://www.googleapis.com/auth/cloud-platform";
inline constexpr std::string_view kAnthropicVersion = "vertex-2023-10-16";

// key holds the credential's JSON text. An empty region is "global"; an
// empty baseURL is the region's endpoint. Without a transport, a client of
// its own; without a clock, the system's (the clock must outlive the
// provider).
[[nodiscard]] base::Result<std::shared_ptr<nl::Provider>> New(std::string model, std::string project,
                                                              std::string region, std::string baseURL,
                                                              secret::Secret key,
                                                              std::shared_ptr<nl::Transport> transport,
                                                              base::Clock* clock);

}  // namespace vantrel::vertex
