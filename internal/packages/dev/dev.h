#pragma once
// `vantrel dev`: a module developer's key pair and signed packages.
//
//   dev keygen <path>   a new Ed25519 key, written to a new file (0600)
//   dev sign [--os OS] [--arch ARCH] <executable> <manifest.yaml> <out-dir>
//                       the filled manifest signed with the key and
//                       certificate that VANTREL_DEV_KEY and VANTREL_DEV_CERT
//                       name, written as a new package (0644) in out-dir
//
// The private key is never printed or put into a message; nothing is
// written before the last step, and no file is ever replaced.
//
// Threading: runs in the foreground of the process; no shared state.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sdk/manifest/manifest.h"

namespace vantrel::dev {

using Args = std::vector<std::string>;

// The subcommand: arguments after "dev"; gives the exit status.
int devCLI(const Args& args, std::FILE* out, std::FILE* err);

// The five usage lines (the last without a line feed).
extern const std::string_view kUsage;

// A new key pair; the private key goes to path, the public key (32 bytes)
// is given back.
[[nodiscard]] base::Result<std::string> makeDevKey(const std::string& path);

// Writes a file that must not exist yet ("%s already exists; refusing to
// overwrite it"), with exactly this mode: a temporary file in the same
// folder, written and flushed, is linked into place only if the path is
// still free. A link at the path counts as existing.
[[nodiscard]] base::Error writeNew(const std::string& path, std::string_view bytes, unsigned mode);

int devSign(const Args& args, std::FILE* out, std::FILE* err);

struct signArgs {
  std::string executable, manifest, outDir;
  std::string os = "linux", arch = "amd64";
};
// Options may come before, between and after the three plain arguments.
extern const base::Error errUsage;
[[nodiscard]] base::Result<signArgs> parseSignArgs(const Args& args);

// The path of the package written.
[[nodiscard]] base::Result<std::string> signPackage(const signArgs& a);

struct devIdentity {
  std::string key;   // the 64-byte private key
  std::string cert;  // the certificate's text as read
  ~devIdentity();
};
[[nodiscard]] base::Result<devIdentity> readDevIdentity();
[[nodiscard]] base::Result<std::string> readNamed(std::string_view variable);
[[nodiscard]] base::Result<std::string> readLimited(const std::string& path, size_t limit);
// One PEM block of a PKCS#8 Ed25519 key, only white space after it.
[[nodiscard]] base::Result<std::string> parseDevKey(std::string_view bytes);

// "<namespace>-<name>-<version>-<os>-<arch>.vtmod.tar.gz" (or ".vtmod.zip").
std::string packageName(bool zip, const manifest::Manifest& m);

// The filled manifest and its signature packed with the program, written
// as a new file in outDir; gives its path. The zip form is for "windows".
[[nodiscard]] base::Result<std::string> writePackage(const std::string& outDir, const std::string& program,
                                                     const manifest::Filled& filled, const std::string& signature);

}  // namespace vantrel::dev
