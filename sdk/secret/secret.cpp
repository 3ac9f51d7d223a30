/*
 * Reads credentials from an environment variable, a file or a keyring and carries them as Secret
 * values that print as a fixed mark. SecretRef::Resolve picks the source; its keyring branch goes
 * through Lookup, which splits the reference with ParseRef and asks the store shared by the
 * process behind storeMu. File and keyring reads turn core dumps off before the text enters
 * memory. Errors gain a prefix at each level on their way up.
 */
#include "sdk/secret/secret.h"

#include "base/syserr.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ostream>

#include "base/format.h"
#include "base/path.h"
#include "base/utf8.h"
#include "base/yaml.h"
#include "base/readfile.h"
#include "sdk/secret/freedesktop.h"

namespace vantrel::secret {

const base::Error ErrNotFound = base::New("not found");
const base::Error ErrNoKeyring = base::New("no keyring");

bool CoreDumpsKept() {
  const char* v = std::getenv("VANTREL_CORE_DUMPS");
  return v != nullptr && std::string_view(v) == "1";
}

void KeepOutOfCoreDumps() {
  // The environment is looked at on the first call alone, so setting VANTREL_CORE_DUMPS later in
  // the process changes nothing.
  static std::once_flag once;
  std::call_once(once, [] {
    if (!CoreDumpsKept()) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  });
}

Secret::Secret(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {
  // Tests text_, not text, which has been moved from. An empty string does not use up the one-time
  // switch.
  if (!text_->empty()) KeepOutOfCoreDumps();
}

const std::string& Secret::Reveal() const {
  static const std::string empty;
  // A default Secret holds a null pointer, hence the static fallback. Otherwise the reference
  // lasts as long as some copy of this Secret does.
  return text_ ? *text_ : empty;
}

yaml::Node Secret::MarshalYAML() const { return yaml::Node::String(std::string(kRedacted)); }

std::ostream& operator<<(std::ostream& os, const Secret&) { return os << kRedacted; }

base::Error NoKeyring(std::string_view reason) { return base::Errorf("%w: %s", ErrNoKeyring, reason); }

namespace {

std::mutex storeMu;
std::shared_ptr<Store> store;  // guarded by storeMu

// Reads a secret file: a regular file of at most kMaxSecretFile bytes. The
// open does not block on a FIFO.
base::Result<std::string> readSecretFile(const std::string& path) { return base::ReadRegularFile(path, kMaxSecretFile); }

bool spaceAtEnds(std::string_view s) {
  if (s.empty()) return false;
  if (base::IsSpace(base::DecodeRune(s, 0).r)) return true;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the last rune: for text
  // ending in C2 A0, i moves from A0 to C2 and the two bytes are decoded together.
  size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) i--;
  return base::IsSpace(base::DecodeRune(s, i).r);
}

}  // namespace

std::shared_ptr<Store> SetStore(std::shared_ptr<Store> s) {
  std::lock_guard lock(storeMu);
  // After the swap s is the previous store, so if the caller drops it, its destructor runs outside
  // the lock.
  std::swap(store, s);
  return s;
}

std::shared_ptr<Store> CurrentStore() {
  std::lock_guard lock(storeMu);
  // Made under the lock, so threads racing on first use share one store. The returned pointer
  // keeps it alive if SetStore replaces it during a Get.
  if (!store) store = std::make_shared<Freedesktop>();
  return store;
}

base::Result<std::string> ReadSecretFile(const std::string& path) {
  KeepOutOfCoreDumps();
  return readSecretFile(path);
}

std::string ExpandHome(std::string_view path) { return base::ExpandHome(path); }

base::Result<std::pair<std::string, std::string>> ParseRef(std::string_view reference) {
  size_t slash = reference.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == reference.size() || spaceAtEnds(reference)) {
    return base::Fail(base::Errorf("%s is not <service>/<account>", reference));
  }
  return std::pair{std::string(reference.substr(0, slash)), std::string(reference.substr(slash + 1))};
}

SourceCheck CheckSources(std::string_view file, std::string_view env, std::string_view keyring) {
  // The count comes before the shape check: with two sources set and a malformed keyring
  // reference, the count error is the one given.
  int n = !file.empty() + !env.empty() + !keyring.empty();
  if (n > 1) return {true, base::New("set only one of secret_file, secret_env or secret_keyring")};
  if (!keyring.empty()) {
    if (auto ref = ParseRef(keyring); !ref) return {true, base::Errorf("secret_keyring: %w", ref.error())};
  }
  return {n == 1, {}};
}

base::Result<std::string> Lookup(std::string_view reference) {
  auto ref = ParseRef(reference);
  if (!ref) return base::Fail(base::Errorf("secret_keyring: %w", ref.error()));
  const auto& [service, account] = *ref;
  std::shared_ptr<Store> s = CurrentStore();
  KeepOutOfCoreDumps();
  base::Result<std::string> got = s->Get(service, account);
  if (got) return got;
  const base::Error& err = got.error();
  // Without %w the result no longer matches ErrNotFound, and a store's own prefix is dropped; the
  // branch below does keep ErrNoKeyring findable.
  if (base::Is(err, ErrNotFound)) {
    return base::Fail(base::Errorf("secret_keyring: nothing is stored for service %q, account %q", service, account));
  }
  if (base::Is(err, ErrNoKeyring)) {
    return base::Fail(base::Errorf("secret_keyring: %w; use secret_file or secret_env instead", err));
  }
  return base::Fail(base::Errorf("secret_keyring: service %q, account %q: %w", service, account, err));
}

base::Result<Secret> SecretRef::Resolve() const {
  if (!Env.empty()) {
    const char* v = std::getenv(Env.c_str());
    // A variable set to nothing counts as unset. Any other value is kept byte for byte, spaces and
    // newline included.
    if (v == nullptr || *v == '\0') return base::Fail(base::Errorf("secret: environment variable %s is not set", Env));
    return Secret(v);
  }
  if (!File.empty()) {
    auto text = ReadSecretFile(ExpandHome(File));
    if (!text) return base::Fail(base::Errorf("secret: %w", text.error()));
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    return Secret(std::move(*text));
  }
  if (!Keyring.empty()) {
    auto text = Lookup(Keyring);
    if (!text) return base::Fail(base::Errorf("secret: %w", text.error()));
    return Secret(std::move(*text));
  }
  return base::Fail(base::New("secret: empty reference"));
}

void Redact(std::string& text, std::string_view what) {
  if (what.empty()) return;
  // The search resumes behind the inserted mark. Resuming at the same place would loop for ever on
  // a what such as "act", which "[redacted]" contains itself.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + kRedacted.size()))
    text.replace(at, what.size(), kRedacted);
}

}  // namespace vantrel::secret
