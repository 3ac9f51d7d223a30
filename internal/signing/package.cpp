// Developer certificates (VANTREL-DEV-1.) and package signatures (VANTREL-SIG-1.).
#include <algorithm>

#include "base/jsontext.h"
#include "base/utf8.h"
#include "internal/signing/steps.h"

namespace vantrel::signing {

namespace {

// The full prefix names the one version read here. The generic one lets "VANTREL-DEV-2." be
// reported as another version, while "VANTREL-DEV-x." is no certificate at all.
constexpr std::string_view kDevPrefix = "VANTREL-DEV-1.";
constexpr std::string_view kDevGeneric = "VANTREL-DEV-";
constexpr std::string_view kSigPrefix = "VANTREL-SIG-1.";
constexpr std::string_view kSigGeneric = "VANTREL-SIG-";

// 1 to 100 characters, no control character, no invalid UTF-8 nor U+FFFD,
// no white space at either end.
bool nameRule(std::string_view s) {
  // Counts decoded characters, not bytes: 100 times "é" is 200 bytes and passes.
  size_t count = 0;
  char32_t first = 0, last = 0;
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    // The two ranges are the control characters below the space, and DEL with U+0080 to U+009F.
    if (r.r == base::kRuneError || r.r <= 0x1F || (r.r >= 0x7F && r.r <= 0x9F)) return false;
    if (count++ == 0) first = r.r;
    last = r.r;
    i += r.size;
  }
  return count >= 1 && count <= 100 && !base::IsSpace(first) && !base::IsSpace(last);
}

// Used when a certificate is read and when one is issued, so SignDev refuses the same field values
// as the reading side. An empty name means none was given and skips nameRule. The namespace comes
// last, so a malformed field is reported before a reserved namespace.
base::Error validateDev(const DevCert& d) {
  if (!idText(d.Root) || !idText(d.SigningKey) || !idText(d.ID) || d.Pub.size() != kPublicKeySize || !d.Issued ||
      (!d.Name.empty() && !nameRule(d.Name)))
    return errMalformed;
  return CheckNamespace(d.Namespace);
}

// Steps 7 and 8 of the check: the record from a payload, validated.
base::Result<DevCert> buildDev(const std::string& root, const devPayload& p) {
  auto pub = DecodeStd(p.pub);
  auto issued = parseDay(p.issued);
  if (!pub || !issued) return base::Fail(errMalformed);
  // The root comes from the issuing certificate; the payload doesn't carry it.
  DevCert d{root, p.kid, p.cid, p.ns, std::move(*pub), issued, p.name};
  if (base::Error err = validateDev(d)) return base::Fail(err);
  return d;
}

// The full check of a developer certificate's four decoded parts.
base::Result<DevCert> verifyDev(const Verifier& v, const std::vector<std::string>& parts,
                                const base::Error& wrongKey) {
  auto cert = checkCert(v, parts[0], parts[1], PurposeDeveloper, wrongKey);
  if (!cert) return base::Fail(cert.error());
  devPayload p;
  if (base::Error err = decodeStrict(parts[2], p)) return base::Fail(err);
  // Payload checks run before the payload's signature is verified, so a payload of version 2 is
  // reported as a version error whatever its signature.
  if (p.v != 1) return base::Fail(errVersion);
  // The payload must name the very key whose certificate stands before it.
  if (p.kid != KeyID(cert->pub)) return base::Fail(errMalformed);
  // The signature covers the decoded payload bytes as they arrived, not a rebuilt JSON text.
  if (!Verify(cert->pub, parts[2], parts[3])) return base::Fail(errBadSignature);
  // For a withdrawn signing key the map lists the certificates that stay valid. With {"dev-0",
  // "dev-1"} the certificate dev-1 is kept; with {"dev-2"} it is refused. A key without an entry
  // withdraws nothing.
  auto withdrawn = v.RevokedSigningKeys.find(p.kid);
  if (v.RevokedDevCerts.contains(p.cid) || v.Revoked.contains(p.cid) ||
      (withdrawn != v.RevokedSigningKeys.end() &&
       std::find(withdrawn->second.begin(), withdrawn->second.end(), p.cid) == withdrawn->second.end()))
    return base::Fail(ErrDevRevoked);
  // The field rules come after revocation, so a revoked certificate is reported as revoked even if
  // a field is malformed too.
  return buildDev(cert->root, p);
}

// Reads the signer's own certificate payload. The root's signature isn't checked, since a signer
// holds no roots.
base::Result<certInfo> ownCert(const std::string& cert) {
  auto parts = decodeParts(cert, 2);
  if (!parts) return base::Fail(parts.error());
  return decodeCert((*parts)[0]);
}

}  // namespace

base::Error CheckNamespace(std::string_view ns) {
  // The form is checked before the reserved list; an empty error means the namespace may be used.
  if (!manifest::ValidNamespace(ns)) return ErrDevMalformed;
  if (manifest::IsReservedNamespace(ns)) return ErrReservedNamespace;
  return {};
}

base::Result<DevCert> Verifier::VerifyDev(std::string_view text) const {
  auto rest = unwrap(text, kDevPrefix, kDevGeneric);
  if (!rest) return base::Fail(translate(rest.error(), devWording));
  auto parts = decodeParts(*rest, 4);
  if (!parts) return base::Fail(translate(parts.error(), devWording));
  auto d = verifyDev(*this, *parts, ErrDevWrongKey);
  if (!d) return base::Fail(translate(d.error(), devWording));
  return d;
}

base::Result<VerifiedPackage> Verifier::VerifyPackage(std::string_view signature, std::string_view text) const {
  auto fail = [](const base::Error& err) { return base::Fail(translate(err, packageWording)); };
  auto rest = unwrap(signature, kSigPrefix, kSigGeneric);
  if (!rest) return fail(rest.error());
  // Two dots make three parts: certificate payload, certificate signature, package signature. Four
  // dots make five, with the developer's payload and its signature in between.
  size_t dots = size_t(std::count(rest->begin(), rest->end(), '.'));
  if (dots != 2 && dots != 4) return base::Fail(ErrNotPackageSig);
  auto parts = decodeParts(*rest, dots + 1);
  if (!parts) return fail(parts.error());
  if (parts->back().size() != kSignatureSize) return base::Fail(ErrNotPackageSig);

  PackageSigner signer;
  std::string key;
  if (dots == 2) {
    auto cert = checkCert(*this, (*parts)[0], (*parts)[1], PurposeMarketplace, ErrSigWrongKey);
    if (!cert) return fail(cert.error());
    // No developer certificate in the signer marks the marketplace form; the namespace check below
    // relies on this.
    signer = {cert->root, KeyID(cert->pub), std::nullopt};
    key = cert->pub;
  } else {
    // Reads the first four parts; the fifth is the signature over text.
    auto d = verifyDev(*this, *parts, ErrSigWrongKey);
    if (!d) return fail(d.error());
    signer = {d->Root, d->SigningKey, *d};
    key = d->Pub;
  }
  // Checked on the exact text before it is parsed, so a changed manifest gives a signature error
  // and never reaches the parser.
  if (!Verify(key, text, parts->back())) return base::Fail(ErrSigBadSignature);

  auto m = manifest::Parse(text);
  if (!m) return base::Fail(m.error());
  // A developer may sign for exactly one namespace: "acm" doesn't match a certificate for "acme".
  // The marketplace form has no such tie, but its manifest must meet the marketplace's own
  // requirements.
  if (signer.Dev) {
    if (m->Namespace != signer.Dev->Namespace) return base::Fail(ErrNotSignersNamespace);
  } else if (base::Error err = m->Marketplace()) {
    return base::Fail(err);
  }
  return VerifiedPackage{std::move(signer), std::move(*m)};
}

// Reads a developer certificate without a Verifier: structure, purpose, key ID and field rules are
// checked, but neither signature. It returns the parts without prefix or white space, ready to be
// pasted into a package signature.
base::Result<readDevResult> readDev(std::string_view text) {
  auto fail = [](const base::Error& err) { return base::Fail(translate(err, devWording)); };
  auto rest = unwrap(text, kDevPrefix, kDevGeneric);
  if (!rest) return fail(rest.error());
  auto parts = decodeParts(*rest, 4);
  if (!parts) return fail(parts.error());
  auto cert = decodeCert((*parts)[0]);
  if (!cert) return fail(cert.error());
  if (cert->purpose != PurposeDeveloper) return base::Fail(ErrDevWrongKey);
  devPayload p;
  if (decodeStrict((*parts)[2], p) || p.kid != KeyID(cert->pub)) return base::Fail(ErrDevMalformed);
  auto d = buildDev(cert->root, p);
  if (!d) return fail(d.error());
  return readDevResult{std::move(*rest), std::move(*d)};
}

base::Result<std::string> SignDevPackage(std::string_view key, std::string_view cert, std::string_view text) {
  auto dev = readDev(cert);
  if (!dev) return base::Fail(dev.error());
  // The length comes first, because substr throws when a key is shorter than its start position.
  if (key.size() != kPrivateKeySize || key.substr(kPublicKeySize) != dev->cert.Pub)
    return base::Fail(ErrKeyNotCerts);
  auto m = manifest::Parse(text);
  if (!m) return base::Fail(m.error());
  // The same comparison VerifyPackage makes, done here so that no signature is produced for a
  // package it would refuse.
  if (m->Namespace != dev->cert.Namespace) return base::Fail(ErrNotSignersNamespace);
  auto sig = Sign(key, text);
  if (!sig) return base::Fail(sig.error());
  // The certificate's four parts plus this signature make the five-part form.
  return std::string(kSigPrefix) + dev->parts + "." + EncodeURL(*sig);
}

base::Result<std::string> Signer::SignPackage(std::string_view text) const {
  // The certificate must be for the marketplace and belong to Key; otherwise nothing is signed.
  if (base::Error err = CheckPurpose(PurposeMarketplace)) return base::Fail(err);
  auto m = manifest::Parse(text);
  if (!m) return base::Fail(m.error());
  if (base::Error err = m->Marketplace()) return base::Fail(err);
  auto sig = Sign(Key, text);
  if (!sig) return base::Fail(sig.error());
  return std::string(kSigPrefix) + Cert + "." + EncodeURL(*sig);
}

base::Result<std::string> Signer::SignDev(const DevCert& d) const {
  auto cert = ownCert(Cert);
  if (!cert) return base::Fail(translate(cert.error(), devWording));
  if (cert->purpose != PurposeDeveloper) return base::Fail(ErrDevWrongKey);
  if (Key.size() != kPrivateKeySize || cert->pub != std::string_view(Key).substr(kPublicKeySize))
    return base::Fail(ErrCertOtherKey);
  DevCert out = d;
  // Root and SigningKey are taken from the signer's certificate, and whatever the caller set in
  // them is ignored.
  out.Root = cert->root;
  out.SigningKey = KeyID(cert->pub);
  // Must come before formatDay below, which dereferences Issued; an unset day is refused here.
  if (base::Error err = validateDev(out)) return base::Fail(translate(err, devWording));
  // The JSON is built by hand to keep it compact and its keys in a fixed order. These bytes are
  // signed and then carried unchanged in the token.
  std::string payload = "{\"v\":1,\"kid\":";
  base::AppendJSONString(payload, out.SigningKey);
  payload += ",\"cid\":";
  base::AppendJSONString(payload, out.ID);
  payload += ",\"ns\":";
  base::AppendJSONString(payload, out.Namespace);
  payload += ",\"pub\":";
  base::AppendJSONString(payload, EncodeStd(out.Pub));
  payload += ",\"issued\":";
  base::AppendJSONString(payload, formatDay(*out.Issued));
  // An empty name leaves the key out instead of writing an empty string.
  if (!out.Name.empty()) {
    payload += ",\"name\":";
    base::AppendJSONString(payload, out.Name);
  }
  payload += "}";
  auto sig = Sign(Key, payload);
  if (!sig) return base::Fail(sig.error());
  return std::string(kDevPrefix) + Cert + "." + EncodeURL(payload) + "." + EncodeURL(*sig);
}

}  // namespace vantrel::signing
