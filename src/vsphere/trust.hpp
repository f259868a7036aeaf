#pragma once
// What counts as a server name, the canonical certificate fingerprint, and
// the trust decision for a server's certificate: the system trust store
// first, then a fingerprint the user pinned.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace km::vsphere {

extern const base::ErrorId
    errInvalidServer;  // "server must be a host name or IP address, optionally with :port"
extern const base::ErrorId errInvalidFingerprint;  // "certificate fingerprint must be a SHA-256 hash in hex
                                                   // (64 digits, colons optional)"
extern const base::ErrorId errSessionExpired;      // "the vCenter session has expired"

// The certificate was refused by the system and not pinned (or pinned
// differently). Found in an error chain with base::as<UntrustedCertError>.
struct UntrustedCertError {
  std::string Host;
  std::string Fingerprint;
  std::string Subject;
  std::string Issuer;
  base::Time NotAfter;
  bool Changed = false;
  // With Changed: the fingerprint that was trusted before.
  std::string Pinned;
  base::Error Reason;

  std::string text() const;
  base::Error error() const;  // typed error wrapping Reason
};

// An endpoint URL as parseServer returns it.
struct Endpoint {
  std::string url;       // https://host[:port]/sdk
  std::string host;      // host as the URL holds it, with port when given (IPv6 in brackets)
  std::string hostname;  // without port and brackets
  std::string port;      // "443" when none was given
};

base::Result<Endpoint> parseServer(std::string_view text);
bool validHostname(std::string_view h);
// The key a server is known by (pins, allowed servers): its host name in lower
// case, ":" and the port (443 when none is given), an IPv6 host in brackets.
base::Result<std::string> serverKey(std::string_view name);
// Canonical upper-case, colon-separated form; empty for blank input.
base::Result<std::string> parseFingerprint(std::string_view text);
std::string formatFingerprint(std::string_view bytes);
std::string fingerprintOf(X509* cert);

// After a handshake with chain verification switched off: accept when the
// system trusts the chain for `host`, else when `pin` equals the leaf's
// fingerprint, else an UntrustedCertError.
base::Status verifyPinned(const std::string& host, const std::string& pin, SSL* ssl, X509_STORE* roots);

}  // namespace km::vsphere
