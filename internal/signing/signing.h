#pragma once
// The program's trust scheme. A root public key built into the program
// certifies signing keys, each for one purpose; a signing key signs the
// index, release files, developer certificates or marketplace packages; a
// developer certificate certifies a developer's own key for one namespace.
// Every signed object is a one-line token (a fixed prefix, then base64url
// parts joined by "."), and every Ed25519 signature covers exact bytes.
//
// Failures are fixed values compared with base::Is; each object words the
// shared failure kinds in its own way (the Err* values below).
//
// Threading: everything here is a pure function. A Verifier is built once
// and then only read, by any number of threads at once.
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sdk/manifest/manifest.h"

namespace vantrel::signing {

// ---- failures ----

// Developer certificates.
extern const base::Error ErrNotDevCert;        // "not a developer certificate"
extern const base::Error ErrDevTooLong;        // "the developer certificate is too long"
extern const base::Error ErrDevVersion;        // "the developer certificate is for another version of Vantrel"
extern const base::Error ErrDevMalformed;      // "the developer certificate's contents are malformed"
extern const base::Error ErrDevUnknownRoot;    // "the developer certificate was signed by a key this build doesn't know"
extern const base::Error ErrDevBadSignature;   // "the developer certificate's signature doesn't match"
extern const base::Error ErrDevWrongKey;       // "the developer certificate was signed by a key not meant for developer certificates"
extern const base::Error ErrDevRevoked;        // "the developer certificate has been revoked"
extern const base::Error ErrReservedNamespace; // "the developer certificate's namespace is reserved for Vantrel"

// Package signatures.
extern const base::Error ErrNotPackageSig;     // "not a package signature"
extern const base::Error ErrSigTooLong;        // "the package signature is too long"
extern const base::Error ErrSigVersion;        // "the package signature is for another version of Vantrel"
extern const base::Error ErrSigMalformed;      // "the package signature's certificate is malformed"
extern const base::Error ErrSigUnknownRoot;    // "the package was signed under a key this build doesn't know"
extern const base::Error ErrSigBadSignature;   // "the package signature doesn't match"
extern const base::Error ErrSigWrongKey;       // "the package was signed under a key not meant for packages"
extern const base::Error ErrNotSignersNamespace;  // "the package's namespace isn't its signer's"

// Signature lines of the index and of release files.
extern const base::Error ErrNotIndex;          // "it isn't a revocation list"
extern const base::Error ErrNotRelease;        // "it isn't a signed release"
extern const base::Error ErrSignatureFails;    // "its signature doesn't verify"
extern const base::Error ErrIndexWrongKey;     // "it was signed by a key not meant for revocation lists"
extern const base::Error ErrReleaseWrongKey;   // "it was signed by a key not meant for releases"
extern const base::Error ErrReleaseWithdrawn;  // "it was signed by a release key that was withdrawn"

// The signing side.
extern const base::Error ErrKeyNotCerts;       // "the signing key isn't the certificate's"
extern const base::Error ErrCertOtherKey;      // "the cert is for another signing key"

// ---- keys and purposes ----

inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kPrivateKeySize = 64;  // the seed, then the public key
inline constexpr size_t kSignatureSize = 64;
inline constexpr size_t kMaxToken = 4096;

// Lower-case hex of the first 8 bytes of SHA-256 over the public key.
std::string KeyID(std::string_view pub);

// What a signing key is certified to sign.
class Purpose {
 public:
  Purpose() = default;
  explicit Purpose(std::string s) : s_(std::move(s)) {}
  const std::string& String() const { return s_; }
  // One of "revocation", "release", "developer", "marketplace".
  bool Valid() const;
  bool operator==(const Purpose&) const = default;

 private:
  std::string s_;
};

extern const Purpose PurposeRevocation;
extern const Purpose PurposeRelease;
extern const Purpose PurposeDeveloper;
extern const Purpose PurposeMarketplace;

// ---- checked records ----

// A checked developer certificate.
struct DevCert {
  std::string Root;        // the root key id of the issuing key's certificate
  std::string SigningKey;  // the issuing signing key's id ("kid")
  std::string ID;          // "cid"
  std::string Namespace;   // "ns"
  std::string Pub;         // the developer's 32-byte public key
  std::optional<std::chrono::sys_days> Issued;
  std::string Name;
  bool operator==(const DevCert&) const = default;
};

// Who signed a package.
struct PackageSigner {
  std::string Root;
  std::string SigningKey;  // the marketplace key, or the key that issued Dev
  std::optional<DevCert> Dev;
  bool Marketplace() const { return !Dev.has_value(); }
  bool operator==(const PackageSigner&) const = default;
};

struct VerifiedPackage {
  PackageSigner Signer;
  manifest::Manifest Manifest;
};

struct Signer;

// What this build trusts; never written once built.
struct Verifier {
  std::map<std::string, std::string, std::less<>> Roots;  // key id -> 32-byte public key
  std::set<std::string, std::less<>> Revoked;             // withdrawn developer certificate ids
  // Withdrawn signing key id -> developer certificate ids it issued that stay valid.
  std::map<std::string, std::vector<std::string>, std::less<>> RevokedSigningKeys;
  std::set<std::string, std::less<>> RevokedDevCerts;

  // The signature line of the index over its body.
  [[nodiscard]] base::Error VerifyIndex(std::string_view line, std::string_view body) const;
  // The same for a release file; gives the release signing key's id.
  [[nodiscard]] base::Result<std::string> VerifyRelease(std::string_view line, std::string_view body) const;
  // A package's signature over its manifest's exact bytes, and the manifest.
  [[nodiscard]] base::Result<VerifiedPackage> VerifyPackage(std::string_view signature,
                                                            std::string_view manifest) const;
  // A developer certificate on its own.
  [[nodiscard]] base::Result<DevCert> VerifyDev(std::string_view text) const;
  // The makers' check of a signer before they sign with it.
  [[nodiscard]] base::Error CheckSigner(const Signer& s, const Purpose& p) const;
};

// The verifier this build trusts: the built-in root table and withdrawn lists.
Verifier Production();

// Namespace rules of developer certificates: ErrDevMalformed or ErrReservedNamespace.
[[nodiscard]] base::Error CheckNamespace(std::string_view ns);

// ---- the signing side (the makers' tools and tests) ----

struct Signer {
  std::string Key;   // the signing key's 64-byte private key
  std::string Cert;  // its certificate's two base64url parts: the JSON, ".", the root's signature

  [[nodiscard]] base::Error CheckPurpose(const Purpose& p) const;
  // Signature lines, without the line feed; the file is the line, "\n", the body.
  [[nodiscard]] base::Result<std::string> SignIndex(std::string_view body) const;
  [[nodiscard]] base::Result<std::string> SignRelease(std::string_view body) const;
  // A marketplace package signature over the manifest's bytes.
  [[nodiscard]] base::Result<std::string> SignPackage(std::string_view manifest) const;
  // A developer certificate; ID, Namespace, Pub, Issued and Name are taken from d.
  [[nodiscard]] base::Result<std::string> SignDev(const DevCert& d) const;
};

// A developer's package signature over the manifest's bytes.
[[nodiscard]] base::Result<std::string> SignDevPackage(std::string_view key, std::string_view cert,
                                                       std::string_view manifest);

// A signing key's certificate (the Signer's Cert), signed with the root's private key.
[[nodiscard]] base::Result<std::string> Certify(std::string_view rootKey, std::string_view pub,
                                                const Purpose& p, std::chrono::sys_days issued);

// A fresh Ed25519 private key (64 bytes) from the system's secure random source.
[[nodiscard]] base::Result<std::string> GenerateKey();
// Ed25519 over exact bytes; the key's halves must agree.
[[nodiscard]] base::Result<std::string> Sign(std::string_view key, std::string_view message);
bool Verify(std::string_view pub, std::string_view message, std::string_view sig);
std::string SHA256(std::string_view data);

// Private keys as PKCS#8 PEM ("PRIVATE KEY") and back (Ed25519 only).
[[nodiscard]] base::Result<std::string> MarshalPrivateKey(std::string_view key);
[[nodiscard]] base::Result<std::string> ParsePrivateKey(std::string_view pem);

// Strict base64: the standard alphabet with padding, and base64url without.
std::string EncodeStd(std::string_view data);
std::string EncodeURL(std::string_view data);
std::optional<std::string> DecodeStd(std::string_view s);
std::optional<std::string> DecodeURL(std::string_view s);

}  // namespace vantrel::signing
