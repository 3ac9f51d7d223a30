/*
 * Exercises developer certificates and package signatures from both sides: what the signer refuses
 * to issue and what the verifier refuses to accept. Shared fixtures supply keys, a certificate for
 * "acme" and a payload whose JSON fields can be replaced one at a time. Helpers sign such payloads
 * directly, past the signer's checks, so the verifier meets input that SignDev wouldn't produce.
 * Tables pair each input with its expected error, and a final loop mutates valid tokens at random
 * and demands a refusal from the expected set.
 */
#include <gtest/gtest.h>

#include <random>

#include "internal/signing/signing.h"
#include "internal/signing/steps.h"
#include "internal/signing/testkeys.h"

namespace vantrel::signing {
namespace {

using testing::Keys;
using testing::certJSON;
using testing::certParts;
using testing::mustKey;
using testing::pubOf;

const std::string kDigest(64, 'b');

std::string manifestIn(std::string_view ns, std::string_view extra = "") {
  return "id: acme/widget\nname: Widget\nversion: 1.0.0\ncontract: 1\nnamespace: " + std::string(ns) +
         "\nos: linux\narch: amd64\nsha256: " + kDigest + "\n" + std::string(extra);
}
// The developer manifest plus a publisher certificate and a full source, which the marketplace
// form needs.
const std::string kMarket = manifestIn("acme",
                                       "publisher_cert: acme-1\nsource:\n  url: https://example.com/w\n  tag: v1\n"
                                       "  commit: " + std::string(40, 'c') + "\n  licence: MIT\n");

// The developer of these tests: a key and a certificate for "acme".
struct Dev {
  // Declared first, so the key exists when the constructor derives the public half and has the
  // certificate issued.
  std::string key = mustKey();
  DevCert d;
  std::string cert;
  Dev() {
    d.ID = "dev-1";
    d.Namespace = "acme";
    d.Pub = pubOf(key);
    d.Issued = testing::day(2026, 3, 1);
    d.Name = "Ada Lovelace";
    cert = Keys::Get().developer.SignDev(d).value();
  }
  static const Dev& Get() {
    // Built on first use and then shared, so the tests all see the same key and certificate.
    static const Dev dev;
    return dev;
  }
};

// The payload's JSON; each field can be replaced.
struct Payload {
  // The members hold raw JSON text, quotes included, so a test can put in a number, null or a
  // broken value. An empty name leaves that key out.
  std::string v = "1", kid, cid = "\"dev-1\"", ns = "\"acme\"", pub, issued = "\"2026-03-01\"", name;
  // Goes in right before the closing brace, so it must start with its own comma.
  std::string extra;
  Payload() {
    // The defaults form a payload that verifies: the kid names the developer signing key and pub
    // is the key of Dev.
    kid = "\"" + KeyID(pubOf(Keys::Get().developer.Key)) + "\"";
    pub = "\"" + EncodeStd(pubOf(Dev::Get().key)) + "\"";
  }
  std::string json() const {
    std::string s = "{\"v\":" + v + ",\"kid\":" + kid + ",\"cid\":" + cid + ",\"ns\":" + ns + ",\"pub\":" + pub +
                    ",\"issued\":" + issued;
    if (!name.empty()) s += ",\"name\":" + name;
    return s + extra + "}";
  }
};

// The four parts of a developer certificate issued by s over this payload.
std::string devParts(const Signer& s, std::string_view payload, std::string_view signWith = {}) {
  // By default the issuer's own key signs. Another key gives a payload whose signature doesn't fit
  // the certificate before it.
  std::string key = signWith.empty() ? s.Key : std::string(signWith);
  return s.Cert + "." + EncodeURL(payload) + "." + EncodeURL(Sign(key, payload).value());
}
std::string devToken(const Payload& p) { return "VANTREL-DEV-1." + devParts(Keys::Get().developer, p.json()); }

// A developer-form package signature, made past the signing side's checks.
std::string devSig(std::string_view parts, std::string_view key, std::string_view manifest) {
  // SignDevPackage would refuse a wrong namespace, a foreign key or an invalid manifest; joining
  // the parts by hand gets such cases to the verifier.
  return "VANTREL-SIG-1." + std::string(parts) + "." + EncodeURL(Sign(key, manifest).value());
}

template <typename R>
base::Error errorOf(const R& r) {
  // An empty error stands for success, so one table can hold accepted and refused cases.
  return r ? base::Error() : r.error();
}

TEST(DevCerts, Verify) {
  const Keys& k = Keys::Get();
  const Dev& dev = Dev::Get();
  auto ok = k.v.VerifyDev(dev.cert);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Root, KeyID(pubOf(k.root)));
  EXPECT_EQ(ok->SigningKey, KeyID(pubOf(k.developer.Key)));
  EXPECT_EQ(ok->ID, "dev-1");
  EXPECT_EQ(ok->Namespace, "acme");
  EXPECT_EQ(ok->Pub, pubOf(dev.key));
  EXPECT_EQ(ok->Issued, testing::day(2026, 3, 1));
  EXPECT_EQ(ok->Name, "Ada Lovelace");

  std::string wrapped;
  // Breaks the token into indented lines of 60 characters, as a mail or a config file might; white
  // space must not change the result.
  for (size_t i = 0; i < dev.cert.size(); i += 60) wrapped += "    " + dev.cert.substr(i, 60) + "\n";
  EXPECT_EQ(k.v.VerifyDev(wrapped).value_or(DevCert{}), *ok);

  // Changes one thing in a valid payload and signs the result properly, so the refusal comes from
  // that change and not from a bad signature.
  auto with = [](auto f) {
    Payload p;
    f(p);
    return devToken(p);
  };
  const std::string kid = KeyID(pubOf(k.developer.Key));
  const Signer market = k.make(PurposeMarketplace);
  // Certified by a root the verifier doesn't list.
  const Signer unknown = k.make(PurposeDeveloper, k.otherRoot);
  const std::string json = certJSON(k.root, k.developer.Key, "developer");
  // The certificate is written for k.root but signed with k.otherRoot, so the root is found and
  // its signature fails.
  const Signer forgedRoot{k.developer.Key, EncodeURL(json) + "." + EncodeURL(Sign(k.otherRoot, json).value())};
  // Replaces the first six characters, the brace and a one-digit version, by version 1, and cuts
  // the text off before "purpose". A certificate without a purpose must not issue developer
  // certificates.
  const Signer v1 = k.custom(k.developer.Key, "{\"v\":1" + json.substr(6, json.find(",\"purpose\"") - 6) + "}");
  // Copies, so each withdrawal acts on its own verifier and the shared one stays unchanged.
  Verifier revoked = k.v, revokedDev = k.v, withdrawn = k.v, kept = k.v;
  revoked.Revoked.insert("dev-1");
  revokedDev.RevokedDevCerts.insert("dev-1");
  // The list names the certificates that outlive the withdrawal: dev-1 is missing here and present
  // in the next line.
  withdrawn.RevokedSigningKeys[kid] = {"dev-2"};
  kept.RevokedSigningKeys[kid] = {"dev-0", "dev-1"};
  // The prefix "VANTREL-DEV-1." is 14 characters long; what follows are the bare parts.
  const std::string rest = dev.cert.substr(14);

  struct Case {
    std::string name;
    const Verifier* v;
    std::string text;
    base::Error want;
  };
  // An empty error in the last column means the text must be accepted. The padded case is 4097
  // characters long purely through trailing spaces, which shows that the length is checked before
  // white space is removed. A payload version of 1.0 is malformed, whereas 2 is a well-formed
  // version that isn't known.
  const Case cases[] = {
      {"valid", &k.v, dev.cert, {}},
      {"too long before white space goes", &k.v, dev.cert + std::string(4097 - dev.cert.size(), ' '), ErrDevTooLong},
      {"version 2", &k.v, "VANTREL-DEV-2." + rest, ErrDevVersion},
      {"letter version", &k.v, "VANTREL-DEV-x." + rest, ErrNotDevCert},
      {"three parts", &k.v, "VANTREL-DEV-1." + rest.substr(0, rest.rfind('.')), ErrNotDevCert},
      {"a package prefix", &k.v, "VANTREL-SIG-1." + rest, ErrNotDevCert},
      {"issued by a marketplace key", &k.v, "VANTREL-DEV-1." + devParts(market, Payload().json()), ErrDevWrongKey},
      {"issuing certificate v1", &k.v, "VANTREL-DEV-1." + devParts(v1, Payload().json()), ErrDevWrongKey},
      {"unknown root", &k.v, "VANTREL-DEV-1." + devParts(unknown, Payload().json()), ErrDevUnknownRoot},
      {"forged root signature", &k.v, "VANTREL-DEV-1." + devParts(forgedRoot, Payload().json()), ErrDevBadSignature},
      {"payload v2", &k.v, with([](Payload& p) { p.v = "2"; }), ErrDevVersion},
      {"payload v 1.0", &k.v, with([](Payload& p) { p.v = "1.0"; }), ErrDevMalformed},
      {"payload extra key", &k.v, with([](Payload& p) { p.extra = ",\"x\":1"; }), ErrDevMalformed},
      {"payload repeated key", &k.v, with([](Payload& p) { p.extra = ",\"cid\":\"dev-2\""; }), ErrDevMalformed},
      {"kid of another key", &k.v, with([](Payload& p) { p.kid = "\"0000000000000000\""; }), ErrDevMalformed},
      {"payload signed by another key", &k.v,
       "VANTREL-DEV-1." + devParts(k.developer, Payload().json(), k.marketplace.Key), ErrDevBadSignature},
      {"in Revoked", &revoked, dev.cert, ErrDevRevoked},
      {"in RevokedDevCerts", &revokedDev, dev.cert, ErrDevRevoked},
      {"issuer withdrawn, not kept", &withdrawn, dev.cert, ErrDevRevoked},
      {"issuer withdrawn, kept", &kept, dev.cert, {}},
      {"pub 31 bytes", &k.v, with([](Payload& p) { p.pub = "\"" + EncodeStd(std::string(31, 'p')) + "\""; }),
       ErrDevMalformed},
      {"pub not base64", &k.v, with([](Payload& p) { p.pub = "\"pub\""; }), ErrDevMalformed},
      {"30 February", &k.v, with([](Payload& p) { p.issued = "\"2026-02-30\""; }), ErrDevMalformed},
      {"no issued", &k.v, with([](Payload& p) { p.issued = "null"; }), ErrDevMalformed},
      {"cid 65 characters", &k.v, with([](Payload& p) { p.cid = "\"" + std::string(65, 'c') + "\""; }),
       ErrDevMalformed},
      {"cid with a space", &k.v, with([](Payload& p) { p.cid = "\"dev 1\""; }), ErrDevMalformed},
      {"name of 100 characters", &k.v, with([](Payload& p) { p.name = "\"" + std::string(100, 'n') + "\""; }), {}},
      {"name of 100 accented characters", &k.v, with([](Payload& p) {
         std::string n;
         // Two bytes for one character: the name is 200 bytes long but still 100 characters, the
         // longest allowed.
         for (int i = 0; i < 100; i++) n += "\xc3\xa9";
         p.name = "\"" + n + "\"";
       }),
       {}},
      {"name of 101 characters", &k.v, with([](Payload& p) { p.name = "\"" + std::string(101, 'n') + "\""; }),
       ErrDevMalformed},
      {"name with a tab", &k.v, with([](Payload& p) { p.name = "\"Ada\\tL\""; }), ErrDevMalformed},
      {"name ending in a space", &k.v, with([](Payload& p) { p.name = "\"Ada \""; }), ErrDevMalformed},
      {"name starting with a no-break space", &k.v, with([](Payload& p) { p.name = "\"\\u00a0Ada\""; }),
       ErrDevMalformed},
      {"name with U+FFFD", &k.v, with([](Payload& p) { p.name = "\"A\\ufffd\""; }), ErrDevMalformed},
      {"name with U+0085", &k.v, with([](Payload& p) { p.name = "\"A\\u0085B\""; }), ErrDevMalformed},
      {"namespace vantrel", &k.v, with([](Payload& p) { p.ns = "\"vantrel\""; }), ErrReservedNamespace},
      {"namespace Ab", &k.v, with([](Payload& p) { p.ns = "\"Ab\""; }), ErrDevMalformed},
      {"namespace of one letter", &k.v, with([](Payload& p) { p.ns = "\"a\""; }), ErrDevMalformed},
  };
  for (const auto& c : cases) {
    base::Error err = errorOf(c.v->VerifyDev(c.text));
    // The wanted error must be the exact one, so a case refused for a different reason fails.
    if (c.want) EXPECT_TRUE(err.Same(c.want)) << c.name << ": " << err.Text();
    else EXPECT_TRUE(err.ok()) << c.name << ": " << err.Text();
  }
}

TEST(DevCerts, ReadDev) {
  const Keys& k = Keys::Get();
  const Dev& dev = Dev::Get();
  // White space before, inside and after the token must disappear from the parts.
  auto r = readDev("  " + dev.cert.substr(0, 40) + "\n  " + dev.cert.substr(40) + "\n");
  ASSERT_TRUE(r) << r.error().Text();
  // The parts come back without the 14-character prefix, ready for a package signature.
  EXPECT_EQ(r->parts, dev.cert.substr(14));
  EXPECT_EQ(r->cert, k.v.VerifyDev(dev.cert).value());

  // Neither signature is checked here: the root's nor the issuer's.
  const std::string json = certJSON(k.root, k.developer.Key, "developer");
  // Right in length but no signature of the root; the payload below is signed by the marketplace
  // key, so both signatures are wrong.
  const Signer forged{k.developer.Key, EncodeURL(json) + "." + EncodeURL(std::string(64, 'x'))};
  const std::string unchecked = "VANTREL-DEV-1." + devParts(forged, Payload().json(), k.marketplace.Key);
  auto loose = readDev(unchecked);
  ASSERT_TRUE(loose) << loose.error().Text();
  // ... but every verifier refuses a package signed under it.
  std::string m = manifestIn("acme");
  // The signing side accepts this certificate, since it has no roots to check it against. The next
  // check shows the verifier refusing the outcome.
  auto sig = SignDevPackage(dev.key, unchecked, m);
  ASSERT_TRUE(sig) << sig.error().Text();
  EXPECT_TRUE(errorOf(k.v.VerifyPackage(*sig, m)).Same(ErrSigBadSignature));

  Payload p;
  // The key ID is compared even here, because that needs no signature check, just the
  // certificate's public key.
  p.kid = "\"0000000000000000\"";
  EXPECT_TRUE(errorOf(readDev(devToken(p))).Same(ErrDevMalformed));
  EXPECT_TRUE(errorOf(readDev("VANTREL-DEV-1." + devParts(k.marketplace, Payload().json()))).Same(ErrDevWrongKey));
  EXPECT_TRUE(errorOf(readDev("VANTREL-DEV-3." + dev.cert.substr(14))).Same(ErrDevVersion));
  p = Payload();
  // Well formed but reserved, so the error is the reserved one and not the malformed one.
  p.ns = "\"docker\"";
  EXPECT_TRUE(errorOf(readDev(devToken(p))).Same(ErrReservedNamespace));
}

TEST(Packages, Verify) {
  const Keys& k = Keys::Get();
  const Dev& dev = Dev::Get();
  const std::string m = manifestIn("acme");
  const std::string devPkg = SignDevPackage(dev.key, dev.cert, m).value();
  const std::string marketPkg = k.marketplace.SignPackage(kMarket).value();

  auto d = k.v.VerifyPackage(devPkg, m);
  ASSERT_TRUE(d) << d.error().Text();
  // Which of the two forms was used shows in the signer: the developer form carries the
  // certificate, the marketplace form doesn't.
  EXPECT_FALSE(d->Signer.Marketplace());
  EXPECT_EQ(d->Signer.Root, KeyID(pubOf(k.root)));
  EXPECT_EQ(d->Signer.SigningKey, KeyID(pubOf(k.developer.Key)));
  // The package reports the same certificate record that verifying the certificate alone gives.
  EXPECT_EQ(d->Signer.Dev, k.v.VerifyDev(dev.cert).value());
  EXPECT_EQ(d->Manifest.ID, "acme/widget");
  auto mk = k.v.VerifyPackage(marketPkg, kMarket);
  ASSERT_TRUE(mk) << mk.error().Text();
  EXPECT_TRUE(mk->Signer.Marketplace());
  EXPECT_EQ(mk->Signer.SigningKey, KeyID(pubOf(k.marketplace.Key)));
  EXPECT_EQ(mk->Manifest.PublisherCert, "acme-1");

  const std::string devRest = dev.cert.substr(14);
  // The package signature alone, used below to build tokens with too few or too many parts.
  const std::string sigPart = devPkg.substr(devPkg.rfind('.') + 1);
  // Yields the four parts over a changed payload, correctly signed by the developer signing key,
  // so the change itself is what gets refused.
  auto payloadCert = [&](auto f) {
    Payload p;
    f(p);
    return devParts(k.developer, p.json());
  };
  Verifier revoked = k.v;
  revoked.RevokedDevCerts.insert("dev-1");
  const Signer unknown = k.make(PurposeDeveloper, k.otherRoot);
  // A prefix of "acme", to show that namespaces are compared whole.
  const std::string acm = manifestIn("acm");
  // Correctly signed below but without a source, so the refusal has to come from the marketplace
  // rules.
  const std::string noSource = manifestIn("acme", "publisher_cert: acme-1\n");
  // Correctly signed below as well, so the parser is reached and its error comes back.
  const std::string invalid = manifestIn("acme", "secrets: yes\n");

  struct Case {
    std::string name;
    const Verifier* v;
    std::string sig, manifest;
    base::Error want;
  };
  // The dot cases cover the counts around the two valid forms: one, three and five dots are
  // refused, two and four are read. Swapping the certificates between the forms gives the
  // wrong-key error in both directions. The cases with a changed manifest alter one byte or append
  // text, and each must fail as a signature error, not as a parsing error.
  const Case cases[] = {
      {"developer form", &k.v, devPkg, m, {}},
      {"marketplace form", &k.v, marketPkg, kMarket, {}},
      {"wrapped", &k.v, devPkg.substr(0, 100) + "\n  " + devPkg.substr(100), m, {}},
      {"three dots", &k.v, "VANTREL-SIG-1." + devRest.substr(0, devRest.rfind('.')) + "." + sigPart, m,
       ErrNotPackageSig},
      {"five dots", &k.v, devPkg + "." + sigPart, m, ErrNotPackageSig},
      {"one dot", &k.v, "VANTREL-SIG-1." + sigPart + "." + sigPart, m, ErrNotPackageSig},
      {"last part 63 bytes", &k.v, devPkg.substr(0, devPkg.rfind('.') + 1) + EncodeURL(std::string(63, 's')), m,
       ErrNotPackageSig},
      {"too long", &k.v, devPkg + std::string(4097 - devPkg.size(), '\n'), m, ErrSigTooLong},
      {"another version", &k.v, "VANTREL-SIG-7." + devPkg.substr(14), m, ErrSigVersion},
      {"marketplace form under a developer cert", &k.v,
       "VANTREL-SIG-1." + k.developer.Cert + "." + EncodeURL(Sign(k.developer.Key, kMarket).value()), kMarket,
       ErrSigWrongKey},
      {"developer form under a marketplace cert", &k.v,
       devSig(devParts(k.marketplace, Payload().json()), dev.key, m), m, ErrSigWrongKey},
      {"manifest byte changed", &k.v, devPkg, "id: acme/widgeu" + m.substr(15), ErrSigBadSignature},
      {"manifest with a comment", &k.v, devPkg, m + "# note\n", ErrSigBadSignature},
      {"manifest with a trailing line feed", &k.v, devPkg, m + "\n", ErrSigBadSignature},
      {"marketplace manifest changed", &k.v, marketPkg, kMarket + "\n", ErrSigBadSignature},
      {"signed by the wrong developer key", &k.v, devSig(devRest, k.release.Key, m), m, ErrSigBadSignature},
      {"unknown root", &k.v, devSig(devParts(unknown, Payload().json()), dev.key, m), m, ErrSigUnknownRoot},
      {"payload v2", &k.v, devSig(payloadCert([](Payload& p) { p.v = "2"; }), dev.key, m), m, ErrSigVersion},
      {"payload malformed", &k.v, devSig(payloadCert([](Payload& p) { p.extra = ",\"x\":0"; }), dev.key, m), m,
       ErrSigMalformed},
      {"namespace of bad form", &k.v, devSig(payloadCert([](Payload& p) { p.ns = "\"Ab\""; }), dev.key, m), m,
       ErrSigMalformed},
      {"reserved namespace", &k.v, devSig(payloadCert([](Payload& p) { p.ns = "\"vantrel\""; }), dev.key, m), m,
       ErrReservedNamespace},
      {"revoked", &revoked, devPkg, m, ErrDevRevoked},
      {"namespace a prefix of the cert's", &k.v, devSig(devRest, dev.key, acm), acm, ErrNotSignersNamespace},
      {"marketplace without source", &k.v,
       "VANTREL-SIG-1." + k.marketplace.Cert + "." + EncodeURL(Sign(k.marketplace.Key, noSource).value()), noSource,
       manifest::ErrMarketplaceNeeds},
      {"manifest invalid", &k.v, devSig(devRest, dev.key, invalid), invalid, manifest::ErrWrongType},
  };
  for (const auto& c : cases) {
    base::Error err = errorOf(c.v->VerifyPackage(c.sig, c.manifest));
    // Uses Is where the certificate test uses Same, because manifest errors arrive with details
    // such as the line number around the basic error.
    if (c.want) EXPECT_TRUE(base::Is(err, c.want)) << c.name << ": " << err.Text();
    else EXPECT_TRUE(err.ok()) << c.name << ": " << err.Text();
  }
  // The eight fixed lines come first, so the added "secrets" line is the ninth.
  EXPECT_EQ(errorOf(k.v.VerifyPackage(devSig(devRest, dev.key, invalid), invalid)).Text(),
            "manifest line 9: secrets: the wrong type");
  // Index 23 is the case "marketplace without source". A case inserted before it moves the index.
  EXPECT_EQ(errorOf(k.v.VerifyPackage(cases[23].sig, noSource)).Text(),
            "manifest: source: a marketplace package needs it");
}

TEST(Packages, SigningSide) {
  const Keys& k = Keys::Get();
  const Dev& dev = Dev::Get();
  const std::string m = manifestIn("acme");

  // A fresh key, valid in itself, whose public half isn't the one in the certificate.
  EXPECT_TRUE(errorOf(SignDevPackage(mustKey(), dev.cert, m)).Same(ErrKeyNotCerts));
  // One byte short: refused for its length before the public half is cut out.
  EXPECT_TRUE(errorOf(SignDevPackage(dev.key.substr(1), dev.cert, m)).Same(ErrKeyNotCerts));
  EXPECT_TRUE(errorOf(SignDevPackage(dev.key, dev.cert, manifestIn("other"))).Same(ErrNotSignersNamespace));
  EXPECT_TRUE(base::Is(errorOf(SignDevPackage(dev.key, dev.cert, "")), manifest::ErrNotYAML));
  // One part where four are needed.
  EXPECT_TRUE(errorOf(SignDevPackage(dev.key, "VANTREL-DEV-1.x", m)).Same(ErrNotDevCert));

  // The key and the certificate belong together, but the purpose is the developer one.
  EXPECT_TRUE(errorOf(k.developer.SignPackage(kMarket)).Same(ErrSigWrongKey));
  // The purpose fits here and the key doesn't, which gives a different error from the line above.
  EXPECT_TRUE(errorOf(Signer{k.release.Key, k.marketplace.Cert}.SignPackage(kMarket)).Same(ErrKeyNotCerts));
  // The plain developer manifest has no source, so the marketplace signer refuses to sign it.
  EXPECT_TRUE(base::Is(errorOf(k.marketplace.SignPackage(m)), manifest::ErrMarketplaceNeeds));
  // "x.y" has two parts like a real certificate, but neither decodes.
  EXPECT_TRUE(errorOf(Signer{k.marketplace.Key, "x.y"}.SignPackage(kMarket)).Same(ErrNotPackageSig));

  DevCert d = dev.d;
  EXPECT_TRUE(errorOf(k.marketplace.SignDev(d)).Same(ErrDevWrongKey));
  EXPECT_TRUE(errorOf(Signer{k.release.Key, k.developer.Cert}.SignDev(d)).Same(ErrCertOtherKey));
  EXPECT_TRUE(errorOf(Signer{k.developer.Key, "x.y"}.SignDev(d)).Same(ErrNotDevCert));
  d.Namespace = "sql";
  // The certificate's own signer refuses a reserved namespace, before any verifier sees it.
  EXPECT_TRUE(errorOf(k.developer.SignDev(d)).Same(ErrReservedNamespace));
  d = dev.d;
  // A certificate without an issue day must be refused before the day is formatted.
  d.Issued.reset();
  EXPECT_TRUE(errorOf(k.developer.SignDev(d)).Same(ErrDevMalformed));
  d = dev.d;
  // White space at the end breaks the name rule on the signing side as well.
  d.Name = "trailing ";
  EXPECT_TRUE(errorOf(k.developer.SignDev(d)).Same(ErrDevMalformed));

  // The payload: keys in order, compact, "name" only when set, the certificate's root and key filled in.
  d = dev.d;
  d.Name.clear();
  // Must not reach the token; the root read back further down is the real one.
  d.Root = "ignored";
  auto token = k.developer.SignDev(d);
  ASSERT_TRUE(token) << token.error().Text();
  // Part 2 is the payload, after the issuing certificate's payload and signature.
  auto parts = decodeParts(token->substr(14), 4).value();
  // Compared as whole text, because key order and the lack of spaces are part of what gets signed.
  EXPECT_EQ(parts[2], "{\"v\":1,\"kid\":\"" + KeyID(pubOf(k.developer.Key)) + "\",\"cid\":\"dev-1\",\"ns\":\"acme\","
                      "\"pub\":\"" + EncodeStd(pubOf(dev.key)) + "\",\"issued\":\"2026-03-01\"}");
  auto back = k.v.VerifyDev(*token);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Root, KeyID(pubOf(k.root)));
  // A key left out of the payload reads back as an empty name.
  EXPECT_EQ(back->Name, "");
}

// Bounded mutations of valid tokens and lines: none is accepted, and each is
// refused with one of its object's values.
TEST(Mutations, NoneAccepted) {
  const Keys& k = Keys::Get();
  const Dev& dev = Dev::Get();
  const std::string m = manifestIn("acme");
  const std::string body = "sequence: 1\n";
  const std::string index = k.revocation.SignIndex(body).value();
  const std::string release = k.release.SignRelease(body).value();
  const std::string devPkg = SignDevPackage(dev.key, dev.cert, m).value();
  const std::string marketPkg = k.marketplace.SignPackage(kMarket).value();

  // Index and release lines share one list; the developer certificate and the package signature
  // have their own. No manifest error is listed for packages: the manifest stays unchanged, so the
  // refusal has to come from the token.
  const std::vector<base::Error> lineErrs = {ErrNotIndex, ErrNotRelease, ErrSignatureFails, ErrIndexWrongKey,
                                             ErrReleaseWrongKey, ErrReleaseWithdrawn};
  const std::vector<base::Error> devErrs = {ErrNotDevCert,     ErrDevTooLong,      ErrDevVersion,
                                            ErrDevMalformed,   ErrDevUnknownRoot,  ErrDevBadSignature,
                                            ErrDevWrongKey,    ErrDevRevoked,      ErrReservedNamespace};
  const std::vector<base::Error> sigErrs = {ErrNotPackageSig,  ErrSigTooLong,      ErrSigVersion,
                                            ErrSigMalformed,   ErrSigUnknownRoot,  ErrSigBadSignature,
                                            ErrSigWrongKey,    ErrDevRevoked,      ErrReservedNamespace,
                                            ErrNotSignersNamespace};
  // Removes the same white space a token may contain, so two texts that differ just in layout
  // compare equal.
  auto stripped = [](std::string s) {
    std::erase_if(s, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; });
    return s;
  };
  // A fixed seed, and plain remainders instead of library distributions, so a failing round can be
  // repeated.
  std::mt19937 rng(20260115);
  auto mutate = [&](std::string s) {
    int ops = 1 + int(rng() % 3);
    // The empty check guards the remainder below: a truncation at position 0 leaves nothing to
    // choose a position from.
    for (int i = 0; i < ops && !s.empty(); i++) {
      size_t at = rng() % s.size();
      switch (rng() % 4) {
        // Flips a single bit, which often gives another valid base64 character and so gets past
        // the text checks to the signatures.
        case 0: s[at] = char(s[at] ^ (1 << (rng() % 8))); break;
        case 1: s.insert(s.begin() + long(at), char(rng() % 256)); break;
        case 2: s.erase(at, 1); break;
        // Cuts the text off at the chosen position, which may leave it empty.
        default: s.resize(at); break;
      }
    }
    return s;
  };
  // An accepted token has an empty error, which matches nothing in the lists, so acceptance fails
  // the test just as an unexpected error does.
  auto refusedWith = [](const base::Error& err, const std::vector<base::Error>& allowed) {
    for (const auto& a : allowed)
      if (err.Same(a)) return true;
    return false;
  };
  int tried = 0;
  for (int round = 0; round < 4000; round++) {
    std::string idx = mutate(index), rel = mutate(release), dc = mutate(dev.cert), dp = mutate(devPkg),
                mp = mutate(marketPkg);
    // Several edits can cancel out, for example an inserted character that is deleted again, and
    // the unchanged line would rightly verify. Lines are compared as they are, since white space
    // counts as a change in them.
    if (idx != index) {
      base::Error err = k.v.VerifyIndex(idx, body);
      ASSERT_TRUE(refusedWith(err, lineErrs)) << idx << ": " << err.Text();
      tried++;
    }
    if (rel != release) {
      base::Error err = errorOf(k.v.VerifyRelease(rel, body));
      ASSERT_TRUE(refusedWith(err, lineErrs)) << rel << ": " << err.Text();
      tried++;
    }
    // White space is no change to a token.
    if (stripped(dc) != stripped(dev.cert)) {
      base::Error err = errorOf(k.v.VerifyDev(dc));
      ASSERT_TRUE(refusedWith(err, devErrs)) << dc << ": " << err.Text();
      tried++;
    }
    // White space is left out of the comparison here too: an added space leaves a valid signature
    // that must be accepted.
    if (stripped(dp) != stripped(devPkg)) {
      base::Error err = errorOf(k.v.VerifyPackage(dp, m));
      ASSERT_TRUE(refusedWith(err, sigErrs)) << dp << ": " << err.Text();
      tried++;
    }
    if (stripped(mp) != stripped(marketPkg)) {
      base::Error err = errorOf(k.v.VerifyPackage(mp, kMarket));
      ASSERT_TRUE(refusedWith(err, sigErrs)) << mp << ": " << err.Text();
      tried++;
    }
  }
  // 4000 rounds with five texts make 20000 attempts at most. Up to 500 may be skipped as
  // unchanged; more would mean the mutations hardly test anything.
  EXPECT_GE(tried, 19500);
}

}  // namespace
}  // namespace vantrel::signing
