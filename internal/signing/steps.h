#pragma once
// The steps every signed object shares: unwrapping a token, decoding its
// parts, strict JSON, the signing-key certificate and its check against the
// roots. Their failures are the generic kinds below, which each object turns
// into its own wording (wording, translate).
//
// Threading: pure functions; any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/signing/signing.h"

namespace vantrel::signing {

// The six generic failure kinds (the wrong-key failure is the caller's).
extern const base::Error errNotToken;
extern const base::Error errTooLong;
extern const base::Error errVersion;
extern const base::Error errMalformed;
extern const base::Error errUnknownRoot;
extern const base::Error errBadSignature;

struct wording {
  base::Error notToken, tooLong, version, malformed, unknownRoot, badSignature;
};
extern const wording devWording;
extern const wording packageWording;

// The object's value for a generic kind; other failures pass through, but
// for packages a developer certificate's malformed wording becomes theirs.
base::Error translate(const base::Error& err, const wording& w);

// Bound, white space removed, prefix: the rest after the prefix.
[[nodiscard]] base::Result<std::string> unwrap(std::string_view text, std::string_view prefix,
                                               std::string_view generic);
// Exactly n base64url parts, none empty; the second and fourth 64 bytes.
[[nodiscard]] base::Result<std::vector<std::string>> decodeParts(std::string_view text, size_t n);

// The signing-key certificate's JSON.
struct certificate {
  int64_t v = 0;
  std::string root, pub, issued, purpose;
};
// The developer certificate's payload JSON.
struct devPayload {
  int64_t v = 0;
  std::string kid, cid, ns, pub, issued, name;
};
// Well-formed JSON, one object, no repeated key at any depth, no key the
// record lacks, values of the record's types (null leaves a field alone).
[[nodiscard]] base::Error decodeStrict(std::string_view bytes, certificate& out);
[[nodiscard]] base::Error decodeStrict(std::string_view bytes, devPayload& out);

// What a certificate says.
struct certInfo {
  std::string root;  // root key id
  std::string pub;   // the certified key, 32 bytes
  Purpose purpose;
};
[[nodiscard]] base::Result<certInfo> decodeCert(std::string_view bytes);
// decodeCert, then the root by id, its signature, then the purpose.
[[nodiscard]] base::Result<certInfo> checkCert(const Verifier& v, std::string_view cert, std::string_view rootSig,
                                               const Purpose& want, const base::Error& wrongKey);

// "YYYY-MM-DD" of a real day.
std::optional<std::chrono::sys_days> parseDay(std::string_view s);
std::string formatDay(std::chrono::sys_days d);
// 1 to 64 ASCII letters, digits, ".", "_" and "-".
bool idText(std::string_view s);

// The developer certificate as readDev gives it: its four parts as text
// (no prefix, no white space) and the record, no signature checked.
struct readDevResult {
  std::string parts;
  DevCert cert;
};
[[nodiscard]] base::Result<readDevResult> readDev(std::string_view text);

}  // namespace vantrel::signing
