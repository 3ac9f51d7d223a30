#pragma once
// The one holder of the signed index, with the record of the packages it
// stopped (revoked.yaml), and the HTTPS fetcher that the index check, the
// self-update and the marketplace downloads use.
//
// The store holds the built-in index, a newer cached one or a newer one
// fetched or added; the held index only ever moves to a verified text with a
// higher sequence. A package it stopped stays stopped until an index newer
// than the one that stopped it no longer names it.
//
// Threading: one Store per process, shared by pointer; every method may be
// called from any thread. Its lock guards the held index, its text and the
// record; it is held across the writes of `index` and `revoked.yaml` but
// never across a fetch or a verification. The held index is an immutable
// shared value. An HTTP value shares nothing.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "internal/signing/revocation/revocation.h"

namespace vantrel::http {
class Client;
}

namespace vantrel::revocation {

extern const base::Error ErrOlder;          // "it is older than the list held"
extern const base::Error ErrNotRecord;      // "it isn't a revocation record"
extern const base::Error ErrRecordTooLarge; // "it is too large"

// A failed fetch; its Kind is also its message: "no network", "timed out",
// "too large", "a bad redirect" or "status %d".
struct FetchError {
  std::string Kind;
};
base::Error NewFetchError(std::string kind);

class Fetcher {
 public:
  virtual ~Fetcher() = default;
  [[nodiscard]] virtual base::Result<std::string> Fetch(const base::Context& ctx) const = 0;
};

using Writer = std::function<base::Error(std::string_view chunk)>;

struct Copied {
  int64_t Bytes = 0;  // written to the writer, up to the limit + 1
  base::Error Err;
};

class Streamer {
 public:
  virtual ~Streamer() = default;
  virtual Copied FetchTo(const base::Context& ctx, const Writer& w) const = 0;
};

// One GET of an HTTPS address with a bounded body.
struct HTTP : Fetcher, Streamer {
  std::string URL;  // https only
  // Performs the request; absent: a client with the system's roots, proxies
  // from the environment and a connection time-out of 10 s.
  std::shared_ptr<http::Client> Transport;
  base::Duration Timeout;  // the whole request, body included; zero: 30 s
  int64_t Limit = 0;       // largest body in bytes; zero: 2 MiB

  [[nodiscard]] base::Result<std::string> Fetch(const base::Context& ctx) const override;
  // A writer's failure comes back unchanged; every other one is a FetchError.
  Copied FetchTo(const base::Context& ctx, const Writer& w) const override;
};

// One stopped package, one item of revoked.yaml.
struct Revoked {
  std::string ID;
  std::string Version;
  revocation::Reason Reason;
  std::string Text;
  int64_t Sequence = 0;  // of the index held when it was stopped
  std::chrono::sys_seconds At{};
  bool operator==(const Revoked&) const = default;
};

class Store {
 public:
  using Log = std::function<void(std::string_view line)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Never fails: an index that does not verify is not held, a bad cache or
  // record is logged and passed over.
  static std::shared_ptr<Store> Open(std::string dir, std::string_view builtin, signing::Verifier v, Log log,
                                     Clock now = {});

  // The held index (a zero Index when none is held); never copied.
  std::shared_ptr<const Index> Held() const;
  // The held index's first entry that matches; the record is not touched.
  std::optional<Entry> Revoked(const Package& p) const;
  // The test before an external module starts: keeps the record.
  std::optional<Entry> Check(const Package& p);
  // A signed index given by the person: true when now held, false when it is
  // the held text already.
  [[nodiscard]] base::Result<bool> Add(std::string_view text);

  struct Fetched {
    std::shared_ptr<const revocation::Index> Index;  // the verified index, or none
    bool Held = false;                               // a new index is now held
    base::Error Err;
  };
  // Fetches and verifies an index; with keep it is also held (an older one
  // comes back with the refusal).
  Fetched Fetch(const base::Context& ctx, const Fetcher& f, bool keep);

  std::vector<revocation::Revoked> Record() const;

 private:
  Store() = default;
  void readCache();
  void readRecord();
  base::Result<bool> hold(std::string_view text, std::shared_ptr<const Index> idx);
  void remember(std::vector<revocation::Revoked> next);

  std::string dir_;
  signing::Verifier v_;
  Log log_;
  Clock now_;
  mutable std::mutex mu_;
  std::shared_ptr<const Index> idx_;
  std::string file_;
  bool holding_ = false;
  std::vector<revocation::Revoked> record_;
};

// The short reasons shown to the person.
std::string Refusal(const base::Error& err);
std::string CheckFailure(const base::Error& err);

// revoked.yaml's text and its reading (all or nothing).
[[nodiscard]] base::Result<std::string> MarshalRecord(const std::vector<Revoked>& record);
[[nodiscard]] base::Result<std::vector<Revoked>> ParseRecord(std::string_view text);

}  // namespace vantrel::revocation
