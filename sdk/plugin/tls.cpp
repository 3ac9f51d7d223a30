// A P-256 key and a self-signed certificate for "localhost", made in memory.
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/base64.h"
#include "sdk/plugin/plugin.h"
#include "sdk/plugin/tls.h"

namespace vantrel::plugin {

namespace {

// Makes the identities both ends use for TLS and converts certificates to PEM. NewKeyPair builds a
// key, a certificate signed with that key, and their texts; the base64 DER form travels to the
// other end, where certPEMFromBase64 parses it and turns it into PEM for gRPC. OpenSSL objects are
// freed by hand, and bioText copies a memory BIO's contents, so its result outlives the BIO.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, size_t(n));
}

bool addExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy, so ext is freed here whether or not it succeeds.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

base::Result<KeyPair> NewKeyPair() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return base::Fail(base::New("making a key: P-256 key generation failed"));
  X509* cert = X509_new();
  KeyPair out;
  bool ok = cert != nullptr;
  if (ok) {
    X509_set_version(cert, 2);
    unsigned char serial[16];
    FILE* r = fopen("/dev/urandom", "rb");
    ok = r && fread(serial, 1, sizeof serial, r) == sizeof serial;
    if (r) fclose(r);
    // Clearing the top bit, 0x9c to 0x1c for example, keeps the serial's DER form within 16 bytes,
    // with no leading zero for the sign.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    ok = ok && bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    ok = ok && X509_set_pubkey(cert, key) == 1;
    // The peer loads this certificate as its root, so it is marked as an authority.
    ok = ok && addExt(cert, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && addExt(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
    // The same function makes the host's client certificate and the child's server certificate,
    // hence both uses.
    ok = ok && addExt(cert, NID_ext_key_usage, "serverAuth,clientAuth");
    ok = ok && addExt(cert, NID_subject_alt_name, "DNS:localhost");
    // Signed last, since the signature covers the fields set above.
    ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
  }
  if (ok) {
    BIO* b = BIO_new(BIO_s_mem());
    ok = PEM_write_bio_X509(b, cert) == 1;
    out.CertPEM = bioText(b);
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    ok = ok && PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    out.KeyPEM = bioText(b);
    BIO_free(b);
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    ok = ok && n > 0;
    if (n > 0) out.CertDERBase64 = base::Base64Encode(std::string_view(reinterpret_cast<char*>(der), size_t(n)));
    OPENSSL_free(der);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return base::Fail(base::New("making a certificate failed"));
  return out;
}

std::optional<std::string> certPEMFromBase64(std::string_view b64) {
  auto der = base::Base64Decode(b64);
  if (!der || der->empty()) return std::nullopt;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  X509* cert = d2i_X509(nullptr, &p, long(der->size()));
  // d2i_X509 moves p past what it parsed; if p stops short of the end, extra bytes follow the
  // certificate and the input is refused.
  if (!cert || p != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) {
    X509_free(cert);
    return std::nullopt;
  }
  BIO* b = BIO_new(BIO_s_mem());
  std::optional<std::string> out;
  if (PEM_write_bio_X509(b, cert) == 1) out = bioText(b);
  BIO_free(b);
  X509_free(cert);
  return out;
}

}  // namespace vantrel::plugin
