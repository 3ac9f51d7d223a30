// Signature lines: the first line of the signed index and of release files.
#include "internal/signing/steps.h"

namespace vantrel::signing {

namespace {

// One kind of signature line: a prefix, then the certificate's payload, the certificate's
// signature and the body's signature, joined by dots. The reference members must outlive the
// object. verify and sign share these settings, so both sides agree on prefix and purpose.
struct lineSig {
  std::string_view prefix;
  const Purpose& purpose;
  const base::Error& notFile;
  const base::Error& wrongKey;

  base::Result<std::vector<std::string>> parts(std::string_view line) const {
    // The limit counts the prefix too.
    if (!line.starts_with(prefix) || line.size() > kMaxToken) return base::Fail(notFile);
    std::string_view rest = line.substr(prefix.size());
    // The caller hands over the line without its line end.
    if (rest.find_first_of("\r\n") != std::string_view::npos) return base::Fail(notFile);
    auto p = decodeParts(rest, 3);
    if (!p || (*p)[2].size() != kSignatureSize) return base::Fail(notFile);
    return p;
  }

  // The certified signing key.
  base::Result<certInfo> verify(const Verifier& v, std::string_view line, std::string_view body) const {
    auto p = parts(line);
    if (!p) return base::Fail(p.error());
    auto cert = checkCert(v, (*p)[0], (*p)[1], purpose, wrongKey);
    if (!cert) {
      const base::Error& err = cert.error();
      // A wrong purpose keeps its own error. An unknown root or a bad root signature becomes
      // ErrSignatureFails, and the other certificate errors mean the line isn't of this kind.
      if (err.Same(wrongKey)) return cert;
      if (err.Same(errUnknownRoot) || err.Same(errBadSignature)) return base::Fail(ErrSignatureFails);
      return base::Fail(notFile);
    }
    // The certificate vouches for the key; this step ties that key to the body.
    if (!Verify(cert->pub, body, (*p)[2])) return base::Fail(ErrSignatureFails);
    return cert;
  }

  base::Result<std::string> sign(const Signer& s, std::string_view body) const {
    size_t dot = s.Cert.find('.');
    auto parts = decodeParts(s.Cert, 2);
    if (!parts || dot == std::string::npos) return base::Fail(notFile);
    auto cert = decodeCert((*parts)[0]);
    if (!cert) return base::Fail(notFile);
    // A certificate for another purpose, or one that doesn't belong to the key, is refused before
    // anything is signed.
    if (cert->purpose != purpose) return base::Fail(wrongKey);
    if (s.Key.size() != kPrivateKeySize || cert->pub != std::string_view(s.Key).substr(kPublicKeySize))
      return base::Fail(ErrCertOtherKey);
    auto sig = Sign(s.Key, body);
    if (!sig) return base::Fail(sig.error());
    // The certificate's text already holds two parts, so the result has the three that parts()
    // expects.
    return std::string(prefix) + s.Cert + "." + EncodeURL(*sig);
  }
};

const lineSig indexSig{"VANTREL-IDX-1.", PurposeRevocation, ErrNotIndex, ErrIndexWrongKey};
const lineSig releaseSig{"VANTREL-REL-1.", PurposeRelease, ErrNotRelease, ErrReleaseWrongKey};

}  // namespace

base::Error Verifier::VerifyIndex(std::string_view line, std::string_view body) const {
  auto cert = indexSig.verify(*this, line, body);
  return cert ? base::Error() : cert.error();
}

base::Result<std::string> Verifier::VerifyRelease(std::string_view line, std::string_view body) const {
  auto cert = releaseSig.verify(*this, line, body);
  if (!cert) return base::Fail(cert.error());
  std::string id = KeyID(cert->pub);
  // Looked up last, so this error means the signature itself held. An entry is enough here,
  // whatever certificates it lists.
  if (RevokedSigningKeys.contains(id)) return base::Fail(ErrReleaseWithdrawn);
  return id;
}

base::Result<std::string> Signer::SignIndex(std::string_view body) const { return indexSig.sign(*this, body); }
base::Result<std::string> Signer::SignRelease(std::string_view body) const { return releaseSig.sign(*this, body); }

}  // namespace vantrel::signing
