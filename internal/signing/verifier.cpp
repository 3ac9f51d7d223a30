// The built-in trust of this build and the makers' checks of a signer.
#include "base/format.h"
#include "base/jsontext.h"
#include "internal/signing/steps.h"

namespace vantrel::signing {

namespace {

// Root key id -> root public key (standard base64). The public half of the
// makers' root pair; its private half never enters the source tree.
struct rootRow {
  std::string_view id, pub;
};
constexpr rootRow kRoots[] = {
    {"c6e8a6d777fbd643", "2+mQ6BrIxgoqy9aNp+xIAk9a2V0SY+852oPkT1WHglo="},
};

// Withdrawn developer certificates and signing keys: none in this build.
constexpr std::string_view kRevoked[] = {""};
constexpr std::string_view kRevokedDevCerts[] = {""};

}  // namespace

Verifier Production() {
  Verifier v;
  for (const rootRow& r : kRoots) v.Roots[std::string(r.id)] = DecodeStd(r.pub).value_or(std::string());
  for (std::string_view id : kRevoked)
    if (!id.empty()) v.Revoked.emplace(id);
  for (std::string_view id : kRevokedDevCerts)
    if (!id.empty()) v.RevokedDevCerts.emplace(id);
  return v;
}

base::Error Signer::CheckPurpose(const Purpose& p) const {
  auto parts = decodeParts(Cert, 2);
  if (!parts) return translate(parts.error(), packageWording);
  auto cert = decodeCert((*parts)[0]);
  if (!cert) return translate(cert.error(), packageWording);
  if (cert->purpose != p) return ErrSigWrongKey;
  if (Key.size() != kPrivateKeySize || cert->pub != std::string_view(Key).substr(kPublicKeySize))
    return ErrKeyNotCerts;
  return {};
}

base::Error Verifier::CheckSigner(const Signer& s, const Purpose& p) const {
  if (base::Error err = s.CheckPurpose(p)) return err;
  auto parts = decodeParts(s.Cert, 2);
  if (!parts) return translate(parts.error(), packageWording);
  auto cert = checkCert(*this, (*parts)[0], (*parts)[1], p, ErrSigWrongKey);
  return cert ? base::Error() : translate(cert.error(), packageWording);
}

base::Result<std::string> Certify(std::string_view rootKey, std::string_view pub, const Purpose& p,
                                  std::chrono::sys_days issued) {
  if (rootKey.size() != kPrivateKeySize || pub.size() != kPublicKeySize)
    return base::Fail(base::New("a certificate needs a 64-byte root key and a 32-byte public key"));
  if (!p.Valid()) return base::Fail(base::Errorf("%q is not a purpose", p.String()));
  std::string cert = "{\"v\":2,\"root\":";
  base::AppendJSONString(cert, KeyID(rootKey.substr(kPublicKeySize)));
  cert += ",\"pub\":";
  base::AppendJSONString(cert, EncodeStd(pub));
  cert += ",\"issued\":";
  base::AppendJSONString(cert, formatDay(issued));
  cert += ",\"purpose\":";
  base::AppendJSONString(cert, p.String());
  cert += "}";
  auto sig = Sign(rootKey, cert);
  if (!sig) return base::Fail(sig.error());
  return EncodeURL(cert) + "." + EncodeURL(*sig);
}

}  // namespace vantrel::signing
