/*
 * Builds revocation index texts for tests: a full body to alter by text replacement, or a small
 * one made from a sequence and entries. Bodies are edited first and signed last, since the
 * signature covers the body's exact bytes. The signed form is the signature line, a line feed and
 * that same body. Failed steps are reported through non-fatal gtest expectations, so the helpers
 * still return a text.
 */
#pragma once
// Test-only: a valid index body and signed texts made at test time.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/format.h"
#include "internal/signing/signing.h"

namespace vantrel::revocation::testing {

// 64 digits, the length of a SHA-256 in hex. It must stay above kBody, whose initializer reads it.
inline const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Lines are counted in the tests' messages: keep them in place.
inline const std::string kBody =
    "sequence: 7\n"
    "published: 2026-12-01\n"
    "revocations:\n"
    "  - module: acme/weather\n"
    "    versions: \">=1.0.0 <2.0.0\"\n"
    "    reason: security\n"
    "    text: Leaks the API key\n"
    "  - dev_cert: dev-123\n"
    "    reason: publisher\n"
    "    text: Key stolen\n"
    "  - signing_key: 0123456789abcdef\n"
    "    reason: other\n"
    "    text: Retired\n"
    "latest:\n"
    "  app:\n"
    "    - platform: linux/amd64\n"
    "      version: 0.37.0\n"
    "      built: 2026-11-30\n"
    "      packages:\n"
    "        - kind: tarball\n"
    "          file: vantrel-0.37.0-linux-x86_64.tar.gz\n"
    "          size: 1000\n"
    "          sha256: " + kHex + "\n"
    "  modules:\n"
    "    - id: acme/weather\n"
    "      version: 1.2.0\n"
    "      contract: 1\n"
    "      actions: [refresh]\n"
    "      kinds: [host, acme/station]\n"
    "      network: [api.weather.example:443]\n"
    "      secrets: false\n"
    "      packages:\n"
    "        - platform: linux/amd64\n"
    "          file: acme-weather-1.2.0-linux-amd64.vtmod.tar.gz\n"
    "          size: 2000\n"
    "          sha256: " + kHex + "\n";

// text with the nth occurrence of from replaced.
inline std::string replace(std::string text, std::string_view from, std::string_view to, int nth = 1) {
  size_t at = std::string::npos;
  // Each search resumes one character past the last hit, so overlapping occurrences count
  // separately.
  for (int i = 0; i < nth; i++) at = text.find(from, at == std::string::npos ? 0 : at + 1);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}
// With "platform: linux/amd64", nth 1 changes the app release and nth 2 the module's archive.
inline std::string with(std::string_view from, std::string_view to, int nth = 1) {
  return replace(kBody, from, to, nth);
}

// A signature line under any signer, whatever its purpose.
inline std::string line(std::string_view prefix, const signing::Signer& s, std::string_view body) {
  auto sig = signing::Sign(s.Key, body);
  EXPECT_TRUE(sig.has_value());
  // Cert already holds two parts joined by ".", so the signature becomes the third. If signing
  // failed, that part is empty.
  return std::string(prefix) + s.Cert + "." + signing::EncodeURL(sig.value_or(""));
}
inline std::string sign(const signing::Signer& s, std::string_view body) {
  return line("VANTREL-IDX-1.", s, body) + "\n" + std::string(body);
}
inline std::string signRelease(const signing::Signer& s, std::string_view body) {
  return line("VANTREL-REL-1.", s, body) + "\n" + std::string(body);
}

// A valid body with that sequence and these entries (YAML list items).
inline std::string body(int64_t sequence, std::string_view entries = "") {
  // Without entries the list is written inline as "revocations: []"; otherwise the items start on
  // their own line and must bring their own indentation.
  return base::Sprintf("sequence: %d\npublished: 2026-12-01\nrevocations:%s\nlatest:\n  app: []\n  modules: []\n",
                       sequence, entries.empty() ? std::string(" []") : "\n" + std::string(entries));
}

}  // namespace vantrel::revocation::testing
