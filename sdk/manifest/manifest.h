#pragma once
// A module package's manifest.yaml: read strictly (a package signature
// covers its exact bytes, so nothing that two readers could see differently
// is let through), validated, filled in when a developer signs a package,
// and written back in one canonical form.
//
// Messages: "manifest line %d: %s: %w" (line, key path, reason), "manifest:
// %s: %w" where no line is known, "manifest line %d: %w" for aliases,
// anchors and tags; the reasons are those of reasons.h and below.
//
// Threading: pure functions; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sdk/manifest/names.h"
#include "sdk/manifest/reasons.h"

namespace vantrel::manifest {

extern const base::Error ErrTooLarge;        // "the manifest is too large"
extern const base::Error ErrNotYAML;         // "the manifest isn't valid YAML"
extern const base::Error ErrManyDocuments;   // "the manifest holds more than one document"
extern const base::Error ErrReserved;        // "the namespace is reserved for Vantrel"
extern const base::Error ErrForeignKind;     // "the kind is neither a core kind nor in the manifest's namespace"
extern const base::Error ErrMarketplaceNeeds;  // "a marketplace package needs it"

inline constexpr size_t kMaxBytes = 65536;

// Where the module's source is published.
struct Source {
  std::string URL;
  std::string Tag;
  std::string Commit;
  std::string Licence;
  bool operator==(const Source&) const = default;
};

// A kind the module emits; Like names a core kind.
struct Kind {
  std::string Kind;
  std::string Label;
  std::string Plural;
  std::string Like;
};
bool operator==(const manifest::Kind& a, const manifest::Kind& b);

// An action the module offers on entities of the listed kinds.
struct Action {
  std::string ID;
  std::string Title;
  std::string Changes;
  std::vector<std::string> Kinds;
  bool operator==(const Action&) const = default;
};

struct Manifest {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Homepage;
  std::string Version;
  int64_t Contract = 0;
  std::string Namespace;
  std::string OS;
  std::string Arch;
  std::string SHA256;
  std::optional<manifest::Source> Source;
  std::string PublisherCert;
  std::vector<manifest::Kind> Kinds;
  std::vector<manifest::Action> Actions;
  std::vector<std::string> Network;
  bool Secrets = false;

  // A marketplace package names its source and its publisher's certificate.
  [[nodiscard]] base::Error Marketplace() const;
  bool operator==(const Manifest&) const = default;
};

// Reads with os, arch and sha256 required, then validates.
[[nodiscard]] base::Result<Manifest> Parse(std::string_view text);

struct Filled {
  std::string Text;  // the canonical text, as Marshal writes it
  Manifest Record;
};
// Reads with os, arch and sha256 optional, sets them from the arguments,
// validates and writes the canonical text.
[[nodiscard]] base::Result<Filled> Fill(std::string_view text, std::string_view os, std::string_view arch,
                                        std::string_view sha256);

// Validates, then writes one YAML document that Parse reads back the same.
[[nodiscard]] base::Result<std::string> Marshal(const Manifest& m);

}  // namespace vantrel::manifest
