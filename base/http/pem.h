#pragma once
// Certificates and key pairs read from PEM text with OpenSSL, so that a
// configuration can be checked when it is read instead of at the first
// connection. OpenSSL stays out of this header. Any thread.
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::http {

// The certificates of a PEM text that parse, written again as PEM, and how
// many they are. Blocks of other types or with headers, and certificates
// that do not parse, are passed over.
struct Certificates {
  std::string PEM;
  int Count = 0;
};
[[nodiscard]] Certificates ParseCertificates(std::string_view pem);

// Checks a client certificate and its private key as one pair: the first
// certificate that parses, and an unencrypted private key that belongs to
// it. Failures name the files: "<certName> holds no PEM certificate",
// "<keyName> holds no unencrypted PEM private key", "the private key of
// <keyName> does not match the certificate of <certName>".
[[nodiscard]] base::Error CheckKeyPair(std::string_view certPEM, std::string_view certName, std::string_view keyPEM,
                                       std::string_view keyName);

}  // namespace vantrel::http
