/*
 * Turns the text of a signed object into checked facts in stages. unwrap strips the text down to
 * what follows its prefix, decodeParts splits and decodes that, and decodeStrict reads the JSON of
 * one part into a record. decodeCert builds on decodeStrict and tests the certificate's fields,
 * and checkCert adds the root's signature and the purpose. Until checkCert has succeeded, a
 * certificate's contents are only claims. Apart from constants the functions share no state.
 */
#include "internal/signing/steps.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "base/utf8.h"

namespace vantrel::signing {

const base::Error ErrNotDevCert = base::New("not a developer certificate");
const base::Error ErrDevTooLong = base::New("the developer certificate is too long");
const base::Error ErrDevVersion = base::New("the developer certificate is for another version of Vantrel");
const base::Error ErrDevMalformed = base::New("the developer certificate's contents are malformed");
const base::Error ErrDevUnknownRoot = base::New("the developer certificate was signed by a key this build doesn't know");
const base::Error ErrDevBadSignature = base::New("the developer certificate's signature doesn't match");
const base::Error ErrDevWrongKey =
    base::New("the developer certificate was signed by a key not meant for developer certificates");
const base::Error ErrDevRevoked = base::New("the developer certificate has been revoked");
const base::Error ErrReservedNamespace = base::New("the developer certificate's namespace is reserved for Vantrel");

const base::Error ErrNotPackageSig = base::New("not a package signature");
const base::Error ErrSigTooLong = base::New("the package signature is too long");
const base::Error ErrSigVersion = base::New("the package signature is for another version of Vantrel");
const base::Error ErrSigMalformed = base::New("the package signature's certificate is malformed");
const base::Error ErrSigUnknownRoot = base::New("the package was signed under a key this build doesn't know");
const base::Error ErrSigBadSignature = base::New("the package signature doesn't match");
// A wrong purpose has no slot in packageWording: CheckSigner hands this value to checkCert, and
// translate then lets it through unchanged.
const base::Error ErrSigWrongKey = base::New("the package was signed under a key not meant for packages");
const base::Error ErrNotSignersNamespace = base::New("the package's namespace isn't its signer's");

const base::Error ErrNotIndex = base::New("it isn't a revocation list");
const base::Error ErrNotRelease = base::New("it isn't a signed release");
const base::Error ErrSignatureFails = base::New("its signature doesn't verify");
const base::Error ErrIndexWrongKey = base::New("it was signed by a key not meant for revocation lists");
const base::Error ErrReleaseWrongKey = base::New("it was signed by a key not meant for releases");
const base::Error ErrReleaseWithdrawn = base::New("it was signed by a release key that was withdrawn");

const base::Error ErrKeyNotCerts = base::New("the signing key isn't the certificate's");
const base::Error ErrCertOtherKey = base::New("the cert is for another signing key");

const base::Error errNotToken = base::New("not a token");
const base::Error errTooLong = base::New("too long");
const base::Error errVersion = base::New("another version");
const base::Error errMalformed = base::New("malformed");
const base::Error errUnknownRoot = base::New("unknown root");
const base::Error errBadSignature = base::New("bad signature");

// Copies the errors above, so it must stay below them: objects at namespace scope in one source
// file are initialized in order of definition.
const wording devWording{ErrNotDevCert,   ErrDevTooLong,     ErrDevVersion,
                         ErrDevMalformed, ErrDevUnknownRoot, ErrDevBadSignature};
const wording packageWording{ErrNotPackageSig, ErrSigTooLong,     ErrSigVersion,
                             ErrSigMalformed,  ErrSigUnknownRoot, ErrSigBadSignature};

const Purpose PurposeRevocation{"revocation"};
const Purpose PurposeRelease{"release"};
const Purpose PurposeDeveloper{"developer"};
const Purpose PurposeMarketplace{"marketplace"};

bool Purpose::Valid() const {
  return *this == PurposeRevocation || *this == PurposeRelease || *this == PurposeDeveloper ||
         *this == PurposeMarketplace;
}

base::Error translate(const base::Error& err, const wording& w) {
  if (err.Same(errNotToken)) return w.notToken;
  if (err.Same(errTooLong)) return w.tooLong;
  if (err.Same(errVersion)) return w.version;
  // With devWording the second test gives ErrDevMalformed back as itself; with packageWording it
  // becomes ErrSigMalformed.
  if (err.Same(errMalformed) || err.Same(ErrDevMalformed)) return w.malformed;
  if (err.Same(errUnknownRoot)) return w.unknownRoot;
  if (err.Same(errBadSignature)) return w.badSignature;
  return err;
}

base::Result<std::string> unwrap(std::string_view text, std::string_view prefix, std::string_view generic) {
  // The bound counts the raw text, white space included, and comes first so that the copy below
  // stays within kMaxToken bytes.
  if (text.size() > kMaxToken) return base::Fail(errTooLong);
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    base::Rune r = base::DecodeRune(text, i);
    // Size 1 marks a byte that couldn't be decoded, as distinct from a kRuneError really present
    // in the text. Such bytes are kept, so damaged input isn't quietly repaired.
    bool invalid = r.r == base::kRuneError && r.size == 1;
    if (invalid || !base::IsSpace(r.r)) s.append(text.substr(i, r.size));
    i += r.size;
  }
  if (s.starts_with(prefix)) return s.substr(prefix.size());
  if (s.starts_with(generic)) {
    // Digits and a dot after generic mean another version. With generic "ab", "ab7.x" gives i = 2,
    // j = 3 and errVersion, while "ab.x" leaves j at i and is simply not a token.
    size_t i = generic.size(), j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') j++;
    if (j > i && j < s.size() && s[j] == '.') return base::Fail(errVersion);
  }
  return base::Fail(errNotToken);
}

base::Result<std::vector<std::string>> decodeParts(std::string_view text, size_t n) {
  std::vector<std::string> parts;
  for (;;) {
    size_t dot = text.find('.');
    // Tested before decoding, so a surplus part is refused unread: with n = 2, the third round
    // ends here.
    if (parts.size() == n) return base::Fail(errNotToken);
    auto part = DecodeURL(text.substr(0, dot));
    if (!part || part->empty()) return base::Fail(errNotToken);
    if ((parts.size() == 1 || parts.size() == 3) && part->size() != kSignatureSize) return base::Fail(errNotToken);
    parts.push_back(std::move(*part));
    if (dot == std::string_view::npos) break;
    // After a trailing dot the rest is empty, and the next round refuses it, either as a surplus
    // part or as an empty one.
    text.remove_prefix(dot + 1);
  }
  if (parts.size() != n) return base::Fail(errNotToken);
  return parts;
}

namespace {

using json = nlohmann::json;

// Walks the tokens with one set of seen keys for each open object.
class strictWalk : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // Objects and arrays share this limit: 64 may be open at once, and the 65th ends the parse.
    if (open_.size() >= 64) return false;
    open_.emplace_back();
    return true;
  }
  // insert gives false for a key already seen in the innermost open object, which stops the
  // parser. {"v":1,"v":2} fails at its second key; {"a":{"v":1},"v":2} passes here because the
  // sets differ.
  bool key(string_t& k) override { return open_.back().insert(k).second; }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  // An array's own set stays empty; it is pushed so that arrays count towards the depth and
  // end_array has something to pop.
  bool start_array(std::size_t) override { return open_.size() < 64 && (open_.emplace_back(), true); }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::vector<std::unordered_set<std::string>> open_;
};

// One accepted key and where its value goes. Exactly one of text and number must be set:
// decodeFields writes through number whenever text is null.
struct field {
  const char* key;
  std::string* text = nullptr;
  int64_t* number = nullptr;
};

// Parses twice: the document tree keeps one value per key, so only the strictWalk pass can see a
// repeated key. A key missing from the input is no error here; its field keeps the default, and
// the caller has to test for that. On failure some fields may already be written.
base::Error decodeFields(std::string_view bytes, std::initializer_list<field> fields) {
  strictWalk walk;
  bool ok = false;
  try {
    // The final true is the strict flag: anything but white space after the value is an error.
    ok = json::sax_parse(bytes.begin(), bytes.end(), &walk, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return errMalformed;
  json doc = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return errMalformed;
  for (const auto& [k, v] : doc.items()) {
    auto f = std::find_if(fields.begin(), fields.end(), [&](const field& f) { return k == f.key; });
    if (f == fields.end()) return errMalformed;
    if (v.is_null()) continue;
    // Numbers must be integers that fit int64_t: 2.0 is a float and fails, and so does
    // 9223372036854775808, one above INT64_MAX.
    if (f->text) {
      if (!v.is_string()) return errMalformed;
      *f->text = v.get<std::string>();
    } else if (v.is_number_integer() && (!v.is_number_unsigned() || v.get<uint64_t>() <= uint64_t(INT64_MAX))) {
      *f->number = v.get<int64_t>();
    } else {
      return errMalformed;
    }
  }
  return {};
}

}  // namespace

// Fills a local record and moves it out only on success, so a failure leaves out untouched.
base::Error decodeStrict(std::string_view bytes, certificate& out) {
  certificate c;
  if (base::Error err = decodeFields(bytes, {{"v", nullptr, &c.v},
                                             {"root", &c.root},
                                             {"pub", &c.pub},
                                             {"issued", &c.issued},
                                             {"purpose", &c.purpose}}))
    return err;
  out = std::move(c);
  return {};
}

base::Error decodeStrict(std::string_view bytes, devPayload& out) {
  devPayload p;
  if (base::Error err = decodeFields(bytes, {{"v", nullptr, &p.v},
                                             {"kid", &p.kid},
                                             {"cid", &p.cid},
                                             {"ns", &p.ns},
                                             {"pub", &p.pub},
                                             {"issued", &p.issued},
                                             {"name", &p.name}}))
    return err;
  out = std::move(p);
  return {};
}

std::optional<std::chrono::sys_days> parseDay(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int n[3] = {0, 0, 0};
  // Start and length of year, month and day: "2026-01-15" gives n = {2026, 1, 15}.
  const int at[3][2] = {{0, 4}, {5, 2}, {8, 2}};
  for (int f = 0; f < 3; f++)
    for (int i = at[f][0]; i < at[f][0] + at[f][1]; i++) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      n[f] = n[f] * 10 + (s[i] - '0');
    }
  std::chrono::year_month_day d{std::chrono::year(n[0]), std::chrono::month(unsigned(n[1])),
                                std::chrono::day(unsigned(n[2]))};
  // Digits in the right places may still name no real day: 2026-02-30 gets this far and fails
  // here.
  if (!d.ok()) return std::nullopt;
  return std::chrono::sys_days(d);
}

// For years 0 to 9999 the zero padding gives the ten characters that parseDay reads back as the
// same day.
std::string formatDay(std::chrono::sys_days d) {
  std::chrono::year_month_day ymd(d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
  return buf;
}

bool idText(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

base::Result<certInfo> decodeCert(std::string_view bytes) {
  certificate c;
  if (base::Error err = decodeStrict(bytes, c)) return base::Fail(err);
  // Version 2 must name a purpose and version 1 must not. A missing or null "v" is still 0 and
  // ends as errVersion.
  if (c.v == 2) {
    if (c.purpose.empty()) return base::Fail(errMalformed);
  } else if (c.v == 1) {
    if (!c.purpose.empty()) return base::Fail(errMalformed);
  } else {
    return base::Fail(errVersion);
  }
  auto pub = DecodeStd(c.pub);
  // Fields left out of the JSON are still empty and fail these tests. The purpose's name isn't
  // judged here; checkCert compares it with the one wanted.
  if (!pub || pub->size() != kPublicKeySize || !parseDay(c.issued) || !idText(c.root))
    return base::Fail(errMalformed);
  return certInfo{std::move(c.root), std::move(*pub), Purpose(std::move(c.purpose))};
}

base::Result<certInfo> checkCert(const Verifier& v, std::string_view cert, std::string_view rootSig,
                                 const Purpose& want, const base::Error& wrongKey) {
  auto info = decodeCert(cert);
  if (!info) return info;
  auto root = v.Roots.find(info->root);
  // A stored key of the wrong size counts as unknown; Production stores an empty string when a
  // root key doesn't decode.
  if (root == v.Roots.end() || root->second.size() != kPublicKeySize) return base::Fail(errUnknownRoot);
  // The signature covers the certificate's bytes as received, so they are passed on as they came,
  // not rebuilt from the decoded fields.
  if (!Verify(root->second, cert, rootSig)) return base::Fail(errBadSignature);
  // Comes after the signature, so wrongKey is reported only for a certificate the root did sign.
  // Version 1 leaves the purpose empty, which equals none of the four named ones.
  if (info->purpose != want) return base::Fail(wrongKey);
  return info;
}

}  // namespace vantrel::signing
