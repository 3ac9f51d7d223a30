/*
 * Forwards both kinds of exchange unchanged to one shared http::Client, and shortens UTF-8 text
 * without splitting a character.
 */
#include "internal/nl/transport.h"

#include <utility>

namespace vantrel::nl {

namespace {

class clientTransport : public Transport {
 public:
  explicit clientTransport(std::shared_ptr<http::Client> c) : c_(std::move(c)) {}
  base::Result<http::Response> Do(const base::Context& ctx, const http::Request& req) override {
    return c_->Do(ctx, req);
  }
  base::Error Stream(const base::Context& ctx, const http::Request& req, http::Split split, size_t maxItem,
                     const std::function<base::Error(const http::Response& head)>& head,
                     const std::function<base::Error(std::string_view item)>& item) override {
    return c_->Stream(ctx, req, split, maxItem, head, item);
  }

 private:
  std::shared_ptr<http::Client> c_;
};

}  // namespace

std::shared_ptr<Transport> ClientTransport(std::shared_ptr<http::Client> client) {
  return std::make_shared<clientTransport>(std::move(client));
}

std::string_view CutAtCharacter(std::string_view text, size_t n) {
  if (text.size() <= n) return text;
  // Steps back while the first byte left out is a continuation byte (10xxxxxx). For the bytes 61
  // C3 A9 and n = 2, text[2] is A9, so end becomes 1; C3 there starts a character and only 61 is
  // kept.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end--;
  return text.substr(0, end);
}

}  // namespace vantrel::nl
