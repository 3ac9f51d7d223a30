/*
 * Reads certificates and private keys from PEM text held in memory. Both public functions walk the
 * text through one shared block reader: one writes each certificate that parses back out as PEM,
 * the other keeps the first and tests a private key against it. OpenSSL objects are held by owning
 * pointers, and its error queue is put back after the reads and the key check, so failures met
 * here do not surface in later calls on the thread.
 */
#include "base/http/pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "base/format.h"

namespace vantrel::http {

namespace {

struct bioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct x509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct keyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using bioPtr = std::unique_ptr<BIO, bioFree>;
using x509Ptr = std::unique_ptr<X509, x509Free>;
using keyPtr = std::unique_ptr<EVP_PKEY, keyFree>;

// The BIO reads the caller's bytes in place without copying, so text must outlive it.
bioPtr readOnly(std::string_view text) {
  // The whole size fits: callers bound what they read far below 2 GiB.
  return bioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Refuses every passphrase prompt: an encrypted key does not load.
int noPassphrase(char*, int, int, void*) { return -1; }

// Calls fn(der) for each CERTIFICATE block without headers, in order.
template <typename Fn>
void eachCertificate(std::string_view pem, Fn fn) {
  bioPtr in = readOnly(pem);
  if (!in) return;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    ERR_set_mark();
    int ok = PEM_read_bio(in.get(), &name, &header, &data, &len);
    // Has to be read before the pop, which discards the errors raised since the mark.
    unsigned long err = ok ? 0 : ERR_peek_last_error();
    ERR_pop_to_mark();
    if (!ok) {
      // Out of blocks; otherwise the damaged block was read past: go on.
      if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE || BIO_eof(in.get())) return;
      continue;
    }
    if (std::strcmp(name, "CERTIFICATE") == 0 && (header == nullptr || header[0] == '\0')) {
      const unsigned char* p = data;
      x509Ptr x(d2i_X509(nullptr, &p, len));
      // d2i_X509 moves p past what it read, so a block with bytes left over after the certificate
      // is refused.
      if (x && p == data + len) fn(x.get());
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

}  // namespace

Certificates ParseCertificates(std::string_view pem) {
  Certificates out;
  bioPtr mem(BIO_new(BIO_s_mem()));
  if (!mem) return out;
  eachCertificate(pem, [&](X509* x) {
    if (PEM_write_bio_X509(mem.get(), x) == 1) out.Count++;
  });
  char* data = nullptr;
  // data points into memory owned by mem, so it is copied out before mem is freed.
  long n = BIO_get_mem_data(mem.get(), &data);
  if (n > 0) out.PEM.assign(data, static_cast<size_t>(n));
  return out;
}

base::Error CheckKeyPair(std::string_view certPEM, std::string_view certName, std::string_view keyPEM,
                         std::string_view keyName) {
  x509Ptr leaf;
  eachCertificate(certPEM, [&](X509* x) {
    // The reader frees x after this call, so keeping it takes a reference of its own. Later
    // certificates, such as the rest of a chain, are ignored.
    if (!leaf && X509_up_ref(x) == 1) leaf.reset(x);
  });
  if (!leaf) return base::Errorf("%s holds no PEM certificate", certName);
  bioPtr in = readOnly(keyPEM);
  ERR_set_mark();
  // Without the callback OpenSSL would ask for a passphrase on the terminal.
  keyPtr key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, noPassphrase, nullptr) : nullptr);
  ERR_pop_to_mark();
  if (!key) return base::Errorf("%s holds no unencrypted PEM private key", keyName);
  ERR_set_mark();
  bool match = X509_check_private_key(leaf.get(), key.get()) == 1;
  ERR_pop_to_mark();
  if (!match) return base::Errorf("the private key of %s does not match the certificate of %s", keyName, certName);
  return {};
}

}  // namespace vantrel::http
