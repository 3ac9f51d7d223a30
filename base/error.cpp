/*
 * Holds the data behind an Error and the searches through what it wraps. An Error is a shared
 * pointer to an ErrorImpl that is not altered once made, so copies are cheap and keep one
 * identity; a null pointer means success. The Make functions build the chain, and Is and
 * FindPayload walk it depth first, the outer error before those it wraps.
 */
#include "base/error.h"

namespace vantrel::base {

namespace detail {
struct ErrorImpl {
  std::string text;
  std::vector<Error> wrapped;
  const void* tag = nullptr;
  std::shared_ptr<const void> payload;
};
}  // namespace detail

namespace {
// Text and Wrapped return references, so success needs objects that outlive the call.
const std::string kEmpty;
const std::vector<Error> kNoErrors;
}  // namespace

const std::string& Error::Text() const { return impl_ ? impl_->text : kEmpty; }

const std::vector<Error>& Error::Wrapped() const { return impl_ ? impl_->wrapped : kNoErrors; }

const void* Error::PayloadFor(const void* tag) const {
  if (impl_ && impl_->tag == tag) return impl_->payload.get();
  return nullptr;
}

Error Error::Make(std::string text, std::vector<Error> wrapped) {
  auto impl = std::make_shared<detail::ErrorImpl>();
  impl->text = std::move(text);
  // Successes are dropped, so the wrapped list holds failures alone.
  for (auto& w : wrapped)
    if (w) impl->wrapped.push_back(std::move(w));
  return Error(std::move(impl));
}

Error Error::MakeTyped(std::string text, std::vector<Error> wrapped, const void* tag,
                       std::shared_ptr<const void> payload) {
  auto impl = std::make_shared<detail::ErrorImpl>();
  impl->text = std::move(text);
  for (auto& w : wrapped)
    if (w) impl->wrapped.push_back(std::move(w));
  impl->tag = tag;
  impl->payload = std::move(payload);
  return Error(std::move(impl));
}

// Each call makes a new object: two errors with the same text are not Same.
Error New(std::string text) { return Error::Make(std::move(text), {}); }

Error Wrap(std::string text, Error cause) {
  std::vector<Error> w;
  if (cause) w.push_back(std::move(cause));
  return Error::Make(std::move(text), std::move(w));
}

Error Join(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  std::string text;
  for (const auto& e : errs) {
    if (!e) continue;
    // Goes by kept, not text, so a first failure with empty text still gets its line.
    if (!kept.empty()) text += '\n';
    text += e.Text();
    kept.push_back(e);
  }
  if (kept.empty()) return Error();
  return Error::Make(std::move(text), std::move(kept));
}

bool Is(const Error& err, const Error& target) {
  // Success matches only success.
  if (!err || !target) return !err && !target;
  if (err.Same(target)) return true;
  for (const auto& w : err.Wrapped())
    if (Is(w, target)) return true;
  return false;
}

const void* FindPayload(const Error& err, const void* tag) {
  if (!err) return nullptr;
  if (const void* p = err.PayloadFor(tag)) return p;
  for (const auto& w : err.Wrapped())
    if (const void* p = FindPayload(w, tag)) return p;
  return nullptr;
}

}  // namespace vantrel::base
