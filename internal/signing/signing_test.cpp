#include "internal/signing/signing.h"

#include <gtest/gtest.h>

#include "internal/signing/steps.h"
#include "internal/signing/testkeys.h"

namespace vantrel::signing {
namespace {

using testing::Keys;
using testing::certJSON;
using testing::certParts;
using testing::mustKey;
using testing::pubOf;

TEST(Coders, Strict) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\xfd\x00\x01"}) {
    EXPECT_EQ(DecodeStd(EncodeStd(s)), s);
    EXPECT_EQ(DecodeURL(EncodeURL(s)), s);
  }
  EXPECT_EQ(EncodeStd("fo"), "Zm8=");
  EXPECT_EQ(EncodeURL("\xfb\xff"), "-_8");
  struct Case {
    std::string text;
    bool std, url;
  };
  const Case cases[] = {
      {"Zm8=", true, false},   // padding: only the standard form
      {"Zm8", false, true},    // no padding: only the URL form
      {"Zm9=", false, false},  // padding bits not zero
      {"Zm9", false, false},
      {"Zg==", true, false},
      {"Zh==", false, false},
      {"Zg=", false, false},
      {"Z===", false, false},
      {"Zm 8", false, false},
      {"Zm8\n", false, false},
      {"+/8=", true, false},
      {"-_8", false, true},
      {"+/8", false, false},
      {"Z", false, false},
      {"Zm8==", false, false},
      {"=Zm8", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeStd(c.text).has_value(), c.std) << c.text;
    EXPECT_EQ(DecodeURL(c.text).has_value(), c.url) << c.text;
  }
}

TEST(Keys, IDAndSignatures) {
  std::string key = mustKey();
  ASSERT_EQ(key.size(), kPrivateKeySize);
  std::string id = KeyID(pubOf(key));
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // RFC 8032's first test key: its id is the hex of SHA-256's first 8 bytes.
  auto pub = DecodeStd("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  ASSERT_TRUE(pub);
  EXPECT_EQ(KeyID(*pub), "21fe31dfa154a261");

  auto sig = Sign(key, "body");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(Verify(pubOf(key), "body", *sig));
  EXPECT_FALSE(Verify(pubOf(key), "body\n", *sig));
  EXPECT_FALSE(Verify(pubOf(key).substr(1), "body", *sig));
  EXPECT_FALSE(Verify(pubOf(key), "body", sig->substr(1)));
  // A key whose halves disagree signs nothing.
  std::string mixed = key.substr(0, 32) + pubOf(mustKey());
  EXPECT_FALSE(Sign(mixed, "body"));

  auto pem = MarshalPrivateKey(key);
  ASSERT_TRUE(pem);
  EXPECT_EQ(pem->rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(ParsePrivateKey(*pem), key);
  EXPECT_FALSE(ParsePrivateKey("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
  EXPECT_FALSE(ParsePrivateKey(""));
}

TEST(Production, RootTable) {
  Verifier v = Production();
  ASSERT_EQ(v.Roots.size(), 1u);
  for (const auto& [id, pub] : v.Roots) {
    EXPECT_EQ(pub.size(), kPublicKeySize);
    EXPECT_EQ(id, KeyID(pub));
  }
  EXPECT_TRUE(v.Revoked.empty());
  EXPECT_TRUE(v.RevokedDevCerts.empty());
  EXPECT_TRUE(v.RevokedSigningKeys.empty());
  // A certificate under a root the build doesn't know fails before its purpose is looked at.
  const Keys& k = Keys::Get();
  auto line = k.release.SignIndex("body");
  EXPECT_FALSE(line);
  auto index = k.revocation.SignIndex("body");
  ASSERT_TRUE(index);
  EXPECT_TRUE(v.VerifyIndex(*index, "body").Same(ErrSignatureFails));
}

TEST(Steps, Unwrap) {
  const std::string p = "VANTREL-DEV-1.", g = "VANTREL-DEV-";
  struct Case {
    std::string name, text;
    base::Error want;  // empty: accepted
    std::string rest;
  };
  const Case cases[] = {
      {"plain", p + "abc.def", {}, "abc.def"},
      {"wrapped and indented", "  VANTREL-DEV-\n    1.abc\n    .def\n", {}, "abc.def"},
      {"unicode spaces", "\u2003" + p + "abc\u00a0.def\u3000", {}, "abc.def"},
      {"4096 bytes", p + "abc" + std::string(4096 - p.size() - 3, ' '), {}, "abc"},
      {"4097 bytes", p + "abc" + std::string(4097 - p.size() - 3, ' '), errTooLong, ""},
      {"version 2", "VANTREL-DEV-2.abc", errVersion, ""},
      {"version 10", "VANTREL-DEV-10.abc", errVersion, ""},
      {"letter", "VANTREL-DEV-x.abc", errNotToken, ""},
      {"dot at once", "VANTREL-DEV-.abc", errNotToken, ""},
      {"digits without dot", "VANTREL-DEV-2", errNotToken, ""},
      {"other object", "VANTREL-SIG-1.abc", errNotToken, ""},
      {"lower case", "vantrel-dev-1.abc", errNotToken, ""},
      {"empty", "", errNotToken, ""},
  };
  for (const auto& c : cases) {
    auto got = unwrap(c.text, p, g);
    if (c.want) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Same(c.want)) << c.name << ": " << got.error().Text();
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.rest) << c.name;
    }
  }
}

TEST(Steps, DecodeParts) {
  const std::string sig = EncodeURL(std::string(64, 's'));
  const std::string a = EncodeURL("cert");
  struct Case {
    std::string name, text;
    size_t n;
    bool ok;
  };
  const Case cases[] = {
      {"three", a + "." + sig + "." + a, 3, true},
      {"five", a + "." + sig + "." + a + "." + sig + "." + a, 5, true},
      {"too few", a + "." + sig, 3, false},
      {"too many", a + "." + sig + "." + a + "." + a, 3, false},
      {"empty part", a + "." + sig + ".", 3, false},
      {"empty first", "." + sig + "." + a, 3, false},
      {"padding", EncodeURL("ce") + "=." + sig + "." + a, 3, false},
      {"plus", "Y+Jl." + sig + "." + a, 3, false},
      {"slash", "Y/Jl." + sig + "." + a, 3, false},
      {"second 63 bytes", a + "." + EncodeURL(std::string(63, 's')) + "." + a, 3, false},
      {"second 65 bytes", a + "." + EncodeURL(std::string(65, 's')) + "." + a, 3, false},
      {"fourth 63 bytes", a + "." + sig + "." + a + "." + EncodeURL(std::string(63, 's')) + "." + a, 5, false},
      {"space", a + " ." + sig + "." + a, 3, false},
  };
  for (const auto& c : cases) {
    auto got = decodeParts(c.text, c.n);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!c.ok && !got) {
      EXPECT_TRUE(got.error().Same(errNotToken)) << c.name;
    }
  }
}

TEST(Steps, Certificates) {
  const Keys& k = Keys::Get();
  const std::string rootID = KeyID(pubOf(k.root));
  const std::string pub = EncodeStd(pubOf(k.developer.Key));
  auto cert = [&](std::string_view rest) {
    return "{\"v\":2,\"root\":\"" + rootID + "\",\"pub\":\"" + pub + "\"" + std::string(rest) + "}";
  };
  const std::string ok = cert(",\"issued\":\"2026-01-15\",\"purpose\":\"developer\"");
  struct Case {
    std::string name, json;
    base::Error want;  // empty: decodes
  };
  const Case cases[] = {
      {"valid", ok, {}},
      {"keys in another order",
       "{\"purpose\":\"developer\",\"issued\":\"2026-01-15\",\"pub\":\"" + pub + "\",\"root\":\"" + rootID +
           "\",\"v\":2}",
       {}},
      {"white space around", " \n{ \"v\" : 2 ,\"root\":\"" + rootID + "\",\"pub\":\"" + pub +
                                 "\",\"issued\":\"2026-01-15\",\"purpose\":\"developer\"}\n\t",
       {}},
      {"far past", cert(",\"issued\":\"0001-01-01\",\"purpose\":\"developer\""), {}},
      {"far future", cert(",\"issued\":\"9999-12-31\",\"purpose\":\"developer\""), {}},
      {"leap day", cert(",\"issued\":\"2028-02-29\",\"purpose\":\"developer\""), {}},
      {"unknown purpose decodes", cert(",\"issued\":\"2026-01-15\",\"purpose\":\"signing\""), {}},
      {"extra key", cert(",\"issued\":\"2026-01-15\",\"purpose\":\"developer\",\"x\":1"), errMalformed},
      {"key in another case", cert(",\"Issued\":\"2026-01-15\",\"purpose\":\"developer\""), errMalformed},
      {"repeated key", cert(",\"issued\":\"2026-01-15\",\"purpose\":\"developer\",\"purpose\":\"release\""),
       errMalformed},
      {"repeated nested key", cert(",\"issued\":\"2026-01-15\",\"purpose\":{\"a\":1,\"a\":2}"), errMalformed},
      {"nested object", cert(",\"issued\":\"2026-01-15\",\"purpose\":{\"a\":1}"), errMalformed},
      {"two values", ok + "{}", errMalformed},
      {"trailing text", ok + " x", errMalformed},
      {"v 2.0", "{\"v\":2.0" + ok.substr(6), errMalformed},
      {"v as text", "{\"v\":\"2\"" + ok.substr(6), errMalformed},
      {"v huge", "{\"v\":18446744073709551615" + ok.substr(6), errMalformed},
      {"a list", "[" + ok + "]", errMalformed},
      {"not JSON", "v=2", errMalformed},
      {"truncated", ok.substr(0, ok.size() - 1), errMalformed},
      {"invalid UTF-8", cert(",\"issued\":\"2026-01-15\",\"purpose\":\"dev\xff\""), errMalformed},
      {"v 3", "{\"v\":3" + ok.substr(6), errVersion},
      {"v missing", "{" + ok.substr(7), errVersion},
      {"v null", "{\"v\":null" + ok.substr(6), errVersion},
      {"v 2 without purpose", cert(",\"issued\":\"2026-01-15\""), errMalformed},
      {"v 1 with purpose", "{\"v\":1" + ok.substr(6), errMalformed},
      {"pub 31 bytes", "{\"v\":2,\"root\":\"" + rootID + "\",\"pub\":\"" + EncodeStd(std::string(31, 'p')) +
                           "\",\"issued\":\"2026-01-15\",\"purpose\":\"developer\"}",
       errMalformed},
      {"pub in the URL form", "{\"v\":2,\"root\":\"" + rootID + "\",\"pub\":\"" + EncodeURL(pubOf(k.developer.Key)) +
                                  "\",\"issued\":\"2026-01-15\",\"purpose\":\"developer\"}",
       errMalformed},
      {"30 February", cert(",\"issued\":\"2026-02-30\",\"purpose\":\"developer\""), errMalformed},
      {"a time of day", cert(",\"issued\":\"2026-01-15T00:00:00Z\",\"purpose\":\"developer\""), errMalformed},
      {"short day", cert(",\"issued\":\"2026-1-15\",\"purpose\":\"developer\""), errMalformed},
      {"no issued", cert(",\"purpose\":\"developer\""), errMalformed},
      {"root with a slash", "{\"v\":2,\"root\":\"a/b\",\"pub\":\"" + pub +
                                "\",\"issued\":\"2026-01-15\",\"purpose\":\"developer\"}",
       errMalformed},
      {"root 65 characters", "{\"v\":2,\"root\":\"" + std::string(65, 'r') + "\",\"pub\":\"" + pub +
                                 "\",\"issued\":\"2026-01-15\",\"purpose\":\"developer\"}",
       errMalformed},
  };
  for (const auto& c : cases) {
    auto got = decodeCert(c.json);
    if (c.want) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Same(c.want)) << c.name << ": " << got.error().Text();
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(got->pub, pubOf(k.developer.Key)) << c.name;
    }
  }
  // Version 1 without a purpose decodes, and fits no purpose.
  auto v1 = decodeCert("{" + ok.substr(7, ok.find(",\"purpose\"") - 7) + ",\"v\":1}");
  ASSERT_TRUE(v1) << v1.error().Text();
  EXPECT_EQ(v1->purpose, Purpose());
}

TEST(Steps, CheckCertOrder) {
  const Keys& k = Keys::Get();
  const std::string key = k.developer.Key;
  const std::string json = certJSON(k.root, key, "developer");
  const std::string sig = Sign(k.root, json).value();
  const base::Error wrong = base::New("wrong key");
  struct Case {
    std::string name, json, sig;
    Purpose want;
    base::Error err;
  };
  const std::string unknownRoot = certJSON(k.otherRoot, key, "release");
  const Case cases[] = {
      {"accepted", json, sig, PurposeDeveloper, {}},
      {"wrong purpose", json, sig, PurposeRelease, wrong},
      {"unknown root, purpose also wrong", unknownRoot, Sign(k.otherRoot, unknownRoot).value(), PurposeDeveloper,
       errUnknownRoot},
      {"bad root signature, purpose also wrong", json, Sign(k.otherRoot, json).value(), PurposeRelease,
       errBadSignature},
      {"malformed before the root", "{}", sig, PurposeDeveloper, errVersion},
  };
  for (const auto& c : cases) {
    auto got = checkCert(k.v, c.json, c.sig, c.want, wrong);
    if (c.err) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Same(c.err)) << c.name << ": " << got.error().Text();
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->root, KeyID(pubOf(k.root)));
    }
  }
  // A root of the wrong length is unknown.
  Verifier bad = k.v;
  bad.Roots.begin()->second.pop_back();
  EXPECT_TRUE(checkCert(bad, json, sig, PurposeDeveloper, wrong).error().Same(errUnknownRoot));
}

TEST(Lines, IndexAndRelease) {
  const Keys& k = Keys::Get();
  const std::string body = "sequence: 7\npublished: 2026-01-15\n";
  const std::string index = k.revocation.SignIndex(body).value();
  const std::string release = k.release.SignRelease(body).value();
  ASSERT_EQ(index.rfind("VANTREL-IDX-1.", 0), 0u);
  ASSERT_EQ(release.rfind("VANTREL-REL-1.", 0), 0u);
  EXPECT_TRUE(k.v.VerifyIndex(index, body).ok());
  auto id = k.v.VerifyRelease(release, body);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, KeyID(pubOf(k.release.Key)));
  EXPECT_NE(*id, KeyID(pubOf(k.root)));

  // A line of exactly 4096 bytes: the certificate's JSON padded with white space.
  std::string json = certJSON(k.root, k.revocation.Key, "revocation");
  std::string padded = json.substr(0, json.size() - 1) + std::string(2931 - json.size(), ' ') + "}";
  Signer wide = k.custom(k.revocation.Key, padded);
  std::string line4096 = wide.SignIndex(body).value();
  ASSERT_EQ(line4096.size(), 4096u);
  EXPECT_TRUE(k.v.VerifyIndex(line4096, body).ok());
  std::string padded2 = json.substr(0, json.size() - 1) + std::string(2932 - json.size(), ' ') + "}";
  std::string line4098 = k.custom(k.revocation.Key, padded2).SignIndex(body).value();
  ASSERT_EQ(line4098.size(), 4098u);

  const Signer unknown = k.make(PurposeRelease, k.otherRoot);
  const Signer v3 = k.custom(k.revocation.Key, "{\"v\":3" + json.substr(6));
  const Signer badJSON = k.custom(k.revocation.Key, json + " {}");
  Verifier withdrawn = k.v;
  withdrawn.RevokedSigningKeys[KeyID(pubOf(k.release.Key))] = {};
  withdrawn.RevokedSigningKeys[KeyID(pubOf(k.revocation.Key))] = {};

  struct Case {
    std::string name;
    const Verifier* v;
    bool isIndex;
    std::string line, body;
    base::Error want;
  };
  // A line under whatever the certificate says, past the signer's own checks.
  auto sign = [&](const Signer& s, bool idx) {
    std::string sig = EncodeURL(Sign(s.Key, body).value());
    return std::string(idx ? "VANTREL-IDX-1." : "VANTREL-REL-1.") + s.Cert + "." + sig;
  };
  const Case cases[] = {
      {"index", &k.v, true, index, body, {}},
      {"index of 4096 bytes", &k.v, true, line4096, body, {}},
      {"index of 4097 bytes", &k.v, true, line4096 + "A", body, ErrNotIndex},
      {"index of 4098 bytes", &k.v, true, line4098, body, ErrNotIndex},
      {"index ending in CR", &k.v, true, index + "\r", body, ErrNotIndex},
      {"index with LF", &k.v, true, index + "\n", body, ErrNotIndex},
      {"trailing space", &k.v, true, index + " ", body, ErrNotIndex},
      {"space inside", &k.v, true, index.substr(0, 30) + " " + index.substr(30), body, ErrNotIndex},
      {"release line as index", &k.v, true, release, body, ErrNotIndex},
      {"another version", &k.v, true, "VANTREL-IDX-2." + index.substr(14), body, ErrNotIndex},
      {"two parts", &k.v, true, index.substr(0, index.rfind('.')), body, ErrNotIndex},
      {"last part short", &k.v, true, index.substr(0, index.size() - 2), body, ErrNotIndex},
      {"certificate v3", &k.v, true, sign(v3, true), body, ErrNotIndex},
      {"certificate not JSON", &k.v, true, sign(badJSON, true), body, ErrNotIndex},
      {"index under release key", &k.v, true, sign(k.release, true), body, ErrIndexWrongKey},
      {"release under revocation key", &k.v, false, sign(k.revocation, false), body, ErrReleaseWrongKey},
      {"unknown root, purpose also wrong", &k.v, true, sign(unknown, true), body, ErrSignatureFails},
      {"body changed", &k.v, true, index, "sequence: 8\npublished: 2026-01-15\n", ErrSignatureFails},
      {"body with an extra line feed", &k.v, true, index, body + "\n", ErrSignatureFails},
      {"release body changed", &k.v, false, release, body + "x", ErrSignatureFails},
      {"index with a withdrawn key", &withdrawn, true, index, body, {}},
      {"release with a withdrawn key", &withdrawn, false, release, body, ErrReleaseWithdrawn},
      {"release as index", &k.v, false, index, body, ErrNotRelease},
  };
  for (const auto& c : cases) {
    base::Error err;
    if (c.isIndex) err = c.v->VerifyIndex(c.line, c.body);
    else if (auto id = c.v->VerifyRelease(c.line, c.body); !id) err = id.error();
    if (c.want) EXPECT_TRUE(err.Same(c.want)) << c.name << ": " << err.Text();
    else EXPECT_TRUE(err.ok()) << c.name << ": " << err.Text();
  }
  // A root signature forged with another key also reads as a signature failure.
  Signer forged{k.revocation.Key, EncodeURL(json) + "." + EncodeURL(Sign(k.otherRoot, json).value())};
  EXPECT_TRUE(k.v.VerifyIndex(forged.SignIndex(body).value(), body).Same(ErrSignatureFails));
}

TEST(Lines, SignerChecks) {
  const Keys& k = Keys::Get();
  const Signer mismatched{k.release.Key, k.revocation.Cert};
  const Signer broken{k.revocation.Key, "not a cert"};
  EXPECT_TRUE(k.release.SignIndex("b").error().Same(ErrIndexWrongKey));
  EXPECT_TRUE(k.revocation.SignRelease("b").error().Same(ErrReleaseWrongKey));
  EXPECT_TRUE(mismatched.SignIndex("b").error().Same(ErrCertOtherKey));
  EXPECT_TRUE(broken.SignIndex("b").error().Same(ErrNotIndex));
  EXPECT_TRUE(broken.SignRelease("b").error().Same(ErrNotRelease));

  EXPECT_TRUE(k.v.CheckSigner(k.marketplace, PurposeMarketplace).ok());
  EXPECT_TRUE(k.v.CheckSigner(k.release, PurposeMarketplace).Same(ErrSigWrongKey));
  EXPECT_TRUE(k.v.CheckSigner(Signer{k.release.Key, k.marketplace.Cert}, PurposeMarketplace).Same(ErrKeyNotCerts));
  EXPECT_TRUE(k.v.CheckSigner(k.make(PurposeMarketplace, k.otherRoot), PurposeMarketplace).Same(ErrSigUnknownRoot));
  EXPECT_TRUE(k.v.CheckSigner(broken, PurposeMarketplace).Same(ErrNotPackageSig));
  EXPECT_TRUE(Production().CheckSigner(k.marketplace, PurposeMarketplace).Same(ErrSigUnknownRoot));

  EXPECT_FALSE(Certify(k.root, pubOf(k.release.Key), Purpose("signing"), testing::day(2026, 1, 1)));
  EXPECT_TRUE(Purpose("release").Valid());
  EXPECT_FALSE(Purpose("Release").Valid());
  EXPECT_FALSE(Purpose().Valid());
}

}  // namespace
}  // namespace vantrel::signing
