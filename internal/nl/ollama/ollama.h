#pragma once
// The provider for an Ollama server's own chat API: New asks /api/show
// whether the model calls tools (and thinks, and how large its context
// is); Chat posts to /api/chat and reads its NDJSON lines as they come.
// The server takes no key.
//
// Threads: a Provider never changes after New; any number of Chat calls
// may run at once, each on the task Stream starts.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "internal/nl/provider.h"
#include "internal/nl/transport.h"

namespace vantrel::ollama {

inline constexpr std::string_view kDefaultURL = "http://localhost:11434";
// The most context a chat asks for, whatever the model could hold.
inline constexpr int64_t kMaxContext = 16384;

class Provider : public nl::Provider {
 public:
  struct impl;
  explicit Provider(std::shared_ptr<const impl> p) : p_(std::move(p)) {}
  nl::Caps Caps() const override { return {true, true, false}; }
  nl::Events Chat(const base::Context& ctx, const nl::Request& req) override;

  // What New found: whether the model thinks, and the context asked for.
  bool Thinks() const;
  int64_t Context() const;

 private:
  std::shared_ptr<const impl> p_;
};

// An empty url is the local server's; trailing "/" are dropped. Without a
// transport, a client of its own that waits 10 minutes for an answer's
// header (a cold model loads first). Fails when the server cannot be asked
// or the model cannot call tools.
[[nodiscard]] base::Result<std::shared_ptr<Provider>> New(const base::Context& ctx, std::string model,
                                                          std::string url, std::shared_ptr<nl::Transport> transport);

}  // namespace vantrel::ollama
