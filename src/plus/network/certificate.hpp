#pragma once
// The service's TLS certificate: a PEM chain and key the administrator gives,
// or a self-signed certificate for the service's host names, made once in the
// configuration folder (owner-only files) and reused while it still covers
// those names and has not run out.
#include <string>
#include <vector>

#include "base/error.hpp"
#include "log/logger.hpp"

namespace km::plus::network {

struct Certificate {
  std::string chainPem;  // the leaf first
  std::string keyPem;
  std::string fingerprint;  // SHA-256 of the leaf, canonical text
  bool selfSigned = false;
};

inline constexpr const char* kSelfSignedCertFile = "tls-cert.pem";
inline constexpr const char* kSelfSignedKeyFile = "tls-key.pem";

// Reads a given chain and key; the key must belong to the first certificate.
// Errors name the flag and the file at fault.
base::Result<Certificate> loadCertificate(const std::string& certFile, const std::string& keyFile);

// The self-signed certificate in `folder` for `hosts` (names or IP addresses),
// made when there is none, it does not cover every host, or it runs out
// within a month. A new one replacing another is a warning on `logger` that
// says why: every browser that trusted the old one will now be warned.
base::Result<Certificate> selfSignedCertificate(const std::string& folder,
                                                const std::vector<std::string>& hosts,
                                                const log::Logger& logger = {});

}  // namespace km::plus::network
