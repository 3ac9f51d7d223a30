#pragma once
// How a provider reaches its service: the two exchanges of base/http (a
// whole answer, a streamed one) behind an interface, so that a transport
// which signs or rewrites requests can stand in for a plain client.
//
// Threads: a Transport is used by any number of requests at once; each call
// runs on its caller's thread.
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"

namespace vantrel::nl {

class Transport {
 public:
  virtual ~Transport() = default;
  [[nodiscard]] virtual base::Result<http::Response> Do(const base::Context& ctx, const http::Request& req) = 0;
  // As http::Client::Stream.
  [[nodiscard]] virtual base::Error Stream(const base::Context& ctx, const http::Request& req, http::Split split,
                                           size_t maxItem,
                                           const std::function<base::Error(const http::Response& head)>& head,
                                           const std::function<base::Error(std::string_view item)>& item) = 0;
};

// A transport that sends through client as it is.
std::shared_ptr<Transport> ClientTransport(std::shared_ptr<http::Client> client);

// Cuts text to at most n bytes, ending on the start of a character.
std::string_view CutAtCharacter(std::string_view text, size_t n);

}  // namespace vantrel::nl
