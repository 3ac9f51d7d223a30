// Ed25519, SHA-256 and PKCS#8 PEM over OpenSSL 3, and the strict base64 coders.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

#include "internal/signing/signing.h"

namespace vantrel::signing {

namespace {

// These deleters let unique_ptr release the OpenSSL objects on each early return below.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// The view needn't end in a zero byte, so callers pass the length separately.
const auto* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

const base::Error errBadKey = base::New("the key isn't an Ed25519 private key");

// The public half OpenSSL derives from a key's seed.
std::optional<std::string> publicOf(EVP_PKEY* k) {
  std::string pub(kPublicKeySize, '\0');
  // Goes in as the buffer's size and comes back as the number of bytes written.
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(pub.data()), &n) != 1 || n != kPublicKeySize)
    return std::nullopt;
  return pub;
}

// A private key whose stored public half is the seed's.
base::Result<Pkey> privateKey(std::string_view key) {
  if (key.size() != kPrivateKeySize) return base::Fail(errBadKey);
  // An Ed25519 seed and public key are equally long, so kPublicKeySize serves as the seed's length
  // too. The key's text is the seed followed by the public half.
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u8(key), kPublicKeySize));
  if (!k) return base::Fail(errBadKey);
  auto pub = publicOf(k.get());
  // OpenSSL signs with the public half it derives from the seed. If the stored half differed,
  // signatures wouldn't verify under the key its holder presents.
  if (!pub || *pub != key.substr(kPublicKeySize)) return base::Fail(errBadKey);
  return k;
}

// Gives the seed followed by the derived public half, the layout privateKey takes apart.
base::Result<std::string> rawKey(EVP_PKEY* k) {
  std::string seed(kPublicKeySize, '\0');
  size_t n = seed.size();
  if (EVP_PKEY_get_raw_private_key(k, reinterpret_cast<unsigned char*>(seed.data()), &n) != 1 ||
      n != kPublicKeySize)
    return base::Fail(errBadKey);
  auto pub = publicOf(k);
  if (!pub) return base::Fail(errBadKey);
  return seed + *pub;
}

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes reserve 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts through uint8_t keep bytes above 0x7F from being sign-extended into the
    // neighbouring bits.
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 | uint8_t(data[i + 2]);
    // Takes six bits at a time from the top: "Man" is 0x4D616E, which gives 19, 22, 5, 46 and so
    // "TWFu".
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // One leftover byte gives two characters and two leftover bytes give three, with the missing
    // low bits zero. "M" becomes "TQ==" with padding and "TQ" without.
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(data[i + 1])) << 8 : 0);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

// Only the alphabet's characters, the padding exactly as the form wants it,
// and the bits past the last byte zero.
std::optional<std::string> decode(std::string_view s, std::string_view alphabet, bool pad) {
  std::array<int8_t, 256> value;
  value.fill(-1);
  for (size_t i = 0; i < alphabet.size(); i++) value[uint8_t(alphabet[i])] = int8_t(i);
  if (pad) {
    if (s.size() % 4 != 0) return std::nullopt;
    // At most two '=' are removed. A third stays in the text and fails the alphabet lookup below.
    size_t n = 0;
    while (n < 2 && n < s.size() && s[s.size() - 1 - n] == '=') n++;
    s.remove_suffix(n);
  }
  // A single character in the last group carries six bits, too few for a byte.
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int8_t v = value[uint8_t(c)];
    if (v < 0) return std::nullopt;
    // Old bits may run off the top of acc: at most 12 are still waiting to be written, and the
    // shift and mask below read just those.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // Gives each byte string one accepted spelling. "TQ==" leaves the four bits 0000 and decodes to
  // "M"; "TR==" leaves 0001 and is refused, though its first eight bits are the same.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string EncodeStd(std::string_view data) { return encode(data, kStd, true); }
std::string EncodeURL(std::string_view data) { return encode(data, kURL, false); }
std::optional<std::string> DecodeStd(std::string_view s) { return decode(s, kStd, true); }
std::optional<std::string> DecodeURL(std::string_view s) { return decode(s, kURL, false); }

std::string SHA256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &n, EVP_sha256(), nullptr);
  return out;
}

// The first 8 bytes of the key's hash as 16 lower-case hex digits; a byte 0xA7 becomes "a7".
std::string KeyID(std::string_view pub) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string sum = SHA256(pub), out;
  for (int i = 0; i < 8; i++) {
    out += kHex[uint8_t(sum[i]) >> 4];
    out += kHex[uint8_t(sum[i]) & 15];
  }
  return out;
}

bool Verify(std::string_view pub, std::string_view message, std::string_view sig) {
  if (pub.size() != kPublicKeySize || sig.size() != kSignatureSize) return false;
  Pkey k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u8(pub), pub.size()));
  Ctx ctx(EVP_MD_CTX_new());
  // Ed25519 hashes the message itself, so no digest is named, and the message goes in with one
  // call instead of in pieces.
  if (!k || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1) return false;
  // OpenSSL reports a mismatch and an error with different values, and just 1 means the signature
  // holds.
  return EVP_DigestVerify(ctx.get(), u8(sig), sig.size(), u8(message), message.size()) == 1;
}

base::Result<std::string> Sign(std::string_view key, std::string_view message) {
  auto k = privateKey(key);
  if (!k) return base::Fail(k.error());
  Ctx ctx(EVP_MD_CTX_new());
  std::string sig(kSignatureSize, '\0');
  size_t n = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k->get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, u8(message), message.size()) != 1 ||
      n != kSignatureSize)
    return base::Fail(base::New("signing failed"));
  return sig;
}

base::Result<std::string> GenerateKey() {
  unsigned char seed[kPublicKeySize];
  if (RAND_priv_bytes(seed, sizeof seed) != 1) return base::Fail(base::New("no random bytes for a key"));
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed));
  // Wipes the stack copy before the null check, so it is gone on the failing path too. OpenSSL
  // holds its own copy by then.
  OPENSSL_cleanse(seed, sizeof seed);
  if (!k) return base::Fail(errBadKey);
  return rawKey(k.get());
}

base::Result<std::string> MarshalPrivateKey(std::string_view key) {
  auto k = privateKey(key);
  if (!k) return base::Fail(k.error());
  Bio bio(BIO_new(BIO_s_mem()));
  // The null cipher writes the key unencrypted, the form ParsePrivateKey reads back.
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), k->get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return base::Fail(base::New("the key can't be written as PEM"));
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own memory, so the text is copied before bio is freed.
  return std::string(data, size_t(n));
}

base::Result<std::string> ParsePrivateKey(std::string_view pem) {
  if (pem.size() > kMaxToken) return base::Fail(errBadKey);
  // The BIO reads pem in place without copying it; it is gone before the caller's view ends.
  Bio bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  if (!bio) return base::Fail(errBadKey);
  // An encrypted key is refused, never asked a passphrase for.
  pem_password_cb* noPassphrase = [](char*, int, int, void*) { return 0; };
  Pkey k(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  // The PEM reader also accepts other key types, such as RSA, so the type is checked before the
  // raw bytes are taken.
  if (!k || EVP_PKEY_get_id(k.get()) != EVP_PKEY_ED25519) return base::Fail(errBadKey);
  return rawKey(k.get());
}

}  // namespace vantrel::signing
