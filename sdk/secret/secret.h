#pragma once
// Credentials that never print: Secret, and where one is read from
// (secret_file, secret_env or secret_keyring). Only Reveal gives the text;
// String, operator<<, the logger (through String), JSON (secret_json.h) and
// YAML (MarshalYAML) all give "[redacted]".
//
// Threading: a Secret is immutable and may be shared. Lookup and Resolve run
// on any thread; the process-wide keyring store is swapped under a lock.
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vantrel::yaml {
class Node;
}

namespace vantrel::secret {

inline constexpr std::string_view kRedacted = "[redacted]";

// Every occurrence of what in text replaced by "[redacted]"; an empty what
// changes nothing.
void Redact(std::string& text, std::string_view what);

class Secret {
 public:
  Secret() = default;
  // A Secret with text keeps the process out of core dumps
  // (KeepOutOfCoreDumps).
  explicit Secret(std::string text);

  // The text itself; the empty Secret reveals "".
  const std::string& Reveal() const;

  std::string String() const { return std::string(kRedacted); }
  std::string MarshalText() const { return std::string(kRedacted); }
  // A string node reading "[redacted]", for yaml::Emitter::Value.
  yaml::Node MarshalYAML() const;

 private:
  std::shared_ptr<const std::string> text_;  // copies share the text
};

std::ostream& operator<<(std::ostream& os, const Secret& s);

extern const base::Error ErrNotFound;   // "not found"
extern const base::Error ErrNoKeyring;  // "no keyring"

// An error wrapping ErrNoKeyring: "no keyring: <reason>".
base::Error NoKeyring(std::string_view reason);

// The system keyring, asked by service and account. A store gives an error
// wrapping ErrNotFound when nothing is stored, ErrNoKeyring when there is no
// keyring to ask.
class Store {
 public:
  virtual ~Store() = default;
  [[nodiscard]] virtual base::Result<std::string> Get(std::string_view service, std::string_view account) = 0;
};

// The process-wide store that Lookup asks: a Freedesktop on the session bus,
// made on first use, unless another is set. SetStore gives the previous one;
// setting none brings the default back.
std::shared_ptr<Store> SetStore(std::shared_ptr<Store> store);
std::shared_ptr<Store> CurrentStore();

// The largest secret file read.
inline constexpr size_t kMaxSecretFile = 64 * 1024;

// The three ways of naming a secret; empty when not used.
struct SecretRef {
  std::string Env;      // an environment variable
  std::string File;     // a path; "~/" allowed
  std::string Keyring;  // "<service>/<account>"

  // The first set of Env, File, Keyring decides. A file must be a regular
  // file of at most kMaxSecretFile bytes; its trailing CR and LF are dropped.
  [[nodiscard]] base::Result<Secret> Resolve() const;
};

// Whether one source is set, and an error when more than one is or the
// keyring reference is malformed.
struct SourceCheck {
  bool set = false;
  base::Error err;
};
SourceCheck CheckSources(std::string_view file, std::string_view env, std::string_view keyring);

// "<service>/<account>", split at the first "/".
[[nodiscard]] base::Result<std::pair<std::string, std::string>> ParseRef(std::string_view reference);

// The keyring value for a secret_keyring reference, from CurrentStore().
[[nodiscard]] base::Result<std::string> Lookup(std::string_view reference);

// The whole regular file at path, at most kMaxSecretFile bytes; failures
// read "open <path>: <reason>" and the like, never the content.
[[nodiscard]] base::Result<std::string> ReadSecretFile(const std::string& path);

// Keeps the credentials this process holds out of core dumps: the process
// stops being dumpable (PR_SET_DUMPABLE 0: no core file, and other processes
// of the user can no longer trace it or read its memory), unless the
// environment holds VANTREL_CORE_DUMPS=1, which keeps cores for debugging.
// Every read of a secret calls it (a Secret with text, Lookup,
// ReadSecretFile), and so do readers of credentials outside this package;
// it acts once per process.
void KeepOutOfCoreDumps();

// Whether VANTREL_CORE_DUMPS=1 keeps core dumps (the program says so once in
// its log).
bool CoreDumpsKept();

// path with a leading "~/" replaced by $HOME (cleaned); otherwise unchanged.
std::string ExpandHome(std::string_view path);

}  // namespace vantrel::secret
