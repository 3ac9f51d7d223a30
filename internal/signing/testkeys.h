#pragma once
// Test-only: a root and one signing key per purpose, made once per test
// process, and builders for certificates with any JSON.
#include <gtest/gtest.h>

#include <string>

#include "internal/signing/signing.h"
#include "internal/signing/steps.h"

namespace vantrel::signing::testing {

inline std::string mustKey() {
  auto k = GenerateKey();
  EXPECT_TRUE(k.has_value());
  return k.value_or(std::string(kPrivateKeySize, '\0'));
}

inline std::string pubOf(std::string_view key) { return std::string(key.substr(kPublicKeySize)); }

inline std::chrono::sys_days day(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days(std::chrono::year_month_day{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)});
}

// Two parts: the JSON and the root's signature over it.
inline std::string certParts(std::string_view json, std::string_view rootKey) {
  return EncodeURL(json) + "." + EncodeURL(Sign(rootKey, json).value_or(""));
}

// A certificate's JSON for key under the root, with the purpose given.
inline std::string certJSON(std::string_view rootKey, std::string_view key, std::string_view purpose,
                            std::string_view issued = "2026-01-15") {
  return "{\"v\":2,\"root\":\"" + KeyID(rootKey.substr(kPublicKeySize)) + "\",\"pub\":\"" + EncodeStd(pubOf(key)) +
         "\",\"issued\":\"" + std::string(issued) + "\",\"purpose\":\"" + std::string(purpose) + "\"}";
}

struct Keys {
  std::string root, otherRoot;
  Verifier v;
  Signer revocation, release, developer, marketplace;

  Signer make(const Purpose& p, std::string_view rootKey) const {
    std::string key = mustKey();
    auto cert = Certify(rootKey, pubOf(key), p, day(2026, 1, 15));
    EXPECT_TRUE(cert.has_value());
    return Signer{key, cert.value_or("")};
  }
  Signer make(const Purpose& p) const { return make(p, root); }
  // A signer whose certificate is this JSON, signed by the root.
  Signer custom(std::string_view key, std::string_view json) const { return Signer{std::string(key), certParts(json, root)}; }

  static const Keys& Get() {
    static const Keys k = [] {
      Keys k;
      k.root = mustKey();
      k.otherRoot = mustKey();
      k.v.Roots[KeyID(pubOf(k.root))] = pubOf(k.root);
      k.revocation = k.make(PurposeRevocation);
      k.release = k.make(PurposeRelease);
      k.developer = k.make(PurposeDeveloper);
      k.marketplace = k.make(PurposeMarketplace);
      return k;
    }();
    return k;
  }
};

}  // namespace vantrel::signing::testing
