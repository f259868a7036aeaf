#include "vsphere/trust.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <ctime>
#include <memory>

#include "base/text.hpp"

namespace km::vsphere {

const base::ErrorId errInvalidServer{"server must be a host name or IP address, optionally with :port"};
const base::ErrorId errInvalidFingerprint{
    "certificate fingerprint must be a SHA-256 hash in hex (64 digits, colons optional)"};
const base::ErrorId errSessionExpired{"the vCenter session has expired"};

namespace {

bool isIP(std::string_view h) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(h), ec);
  return !ec;
}

std::string nameText(X509_NAME* name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || !name) return {};
  // RFC 2253 order and escaping, but UTF-8 kept as it is.
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  // The data still belongs to the BIO, so it is copied into the string before the BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

base::Time asn1Time(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  // struct tm counts years from 1900 and months from 0: 125 and 0 become January 2025. A missing
  // or unreadable time gives a default Time.
  return base::Time::fromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec)
      .utc();
}

}  // namespace

std::string UntrustedCertError::text() const {
  if (Changed)
    return "the certificate of " + Host + " (SHA-256 " + Fingerprint +
           ") does not match the one you trusted (SHA-256 " + Pinned + ")";
  return "the certificate of " + Host + " is not trusted by this computer: " + Reason.message();
}

base::Error UntrustedCertError::error() const { return base::Error::typed(*this, text()).causedBy(Reason); }

// Checks each dot-separated label: 1 to 63 letters, digits or hyphens, with no hyphen at either
// end. An empty label fails, so "vc..corp" and "vc.corp." are both refused, as is an underscore.
bool validHostname(std::string_view h) {
  if (h.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = h.find('.', start);
    std::string_view label =
        h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

base::Result<Endpoint> parseServer(std::string_view text) {
  std::string_view s = base::trimSpace(text);
  if (s.empty() || s.size() >= 260) return base::fail(errInvalidServer);
  if (s.find_first_of("/\\?#@ \t\r\n") != std::string_view::npos) return base::fail(errInvalidServer);
  std::string full = "https://" + std::string(s);
  auto u = boost::urls::parse_uri(full);
  if (!u) return base::fail(errInvalidServer);
  if (u->has_userinfo() || !u->encoded_path().empty()) return base::fail(errInvalidServer);
  std::string hostname;
  switch (u->host_type()) {
    case boost::urls::host_type::ipv4:
      hostname = u->host_address();
      break;
    case boost::urls::host_type::ipv6:
      hostname = u->host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::name:
      hostname = std::string(u->encoded_host());
      break;
    default:
      return base::fail(errInvalidServer);
  }
  if (hostname.empty()) return base::fail(errInvalidServer);
  // The host as the URL holds it: the raw text, brackets kept for IPv6.
  std::string host = std::string(u->encoded_host_and_port());
  std::string port = "443";
  if (u->has_port()) {
    std::string_view p = u->port();
    if (p.empty()) return base::fail(errInvalidServer);
    long v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return base::fail(errInvalidServer);
      v = v * 10 + (c - '0');
      // Testing after each digit keeps v from overflowing on a long port; 70000 is refused at its
      // fifth digit. Zero passes here and is caught below.
      if (v > 65535) return base::fail(errInvalidServer);
    }
    if (v < 1 || v > 65535) return base::fail(errInvalidServer);
    port = std::string(p);
  }
  if (u->host_type() == boost::urls::host_type::name && !isIP(hostname) && !validHostname(hostname))
    return base::fail(errInvalidServer);
  Endpoint ep;
  ep.host = host;
  ep.hostname = hostname;
  ep.port = port;
  ep.url = "https://" + host + "/sdk";
  return ep;
}

// Gives equal servers equal keys: "VC.Corp" and "vc.corp:443" both become "vc.corp:443". Going
// through a number also drops leading zeros, so port 0443 becomes 443.
base::Result<std::string> serverKey(std::string_view name) {
  auto ep = parseServer(name);
  if (!ep) return base::fail(ep.error());
  std::string host = base::asciiLower(ep->hostname);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  unsigned port = 443;
  if (!ep->port.empty()) port = static_cast<unsigned>(std::stoul(ep->port));
  return host + ":" + std::to_string(port);
}

std::string formatFingerprint(std::string_view bytes) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ':';
    // char may be signed; without the cast a byte such as 0xAB could give a negative index into
    // hex.
    auto b = static_cast<unsigned char>(bytes[i]);
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Blank input succeeds with an empty string, which verifyPinned takes as no pin. Colons are
// dropped wherever they stand, and the result is rebuilt from the bytes, so letter case and
// grouping do not matter.
base::Result<std::string> parseFingerprint(std::string_view text) {
  std::string_view s = base::trimSpace(text);
  if (s.empty()) return std::string();
  std::string digits;
  for (char c : s)
    if (c != ':') digits += c;
  if (digits.size() != 64) return base::fail(errInvalidFingerprint);
  std::string bytes;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 64; i += 2) {
    int hi = val(digits[i]), lo = val(digits[i + 1]);
    if (hi < 0 || lo < 0) return base::fail(errInvalidFingerprint);
    // Two digits make one byte: "aF" is 10 * 16 + 15 = 175.
    bytes += static_cast<char>(hi * 16 + lo);
  }
  return formatFingerprint(bytes);
}

// Hashes the whole encoded certificate, so a renewed certificate has a new fingerprint even if its
// key is kept. Returns an empty string when there is no certificate or the digest fails.
std::string fingerprintOf(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!cert || X509_digest(cert, EVP_sha256(), md, &n) != 1) return {};
  return formatFingerprint(std::string_view(reinterpret_cast<const char*>(md), n));
}

base::Status verifyPinned(const std::string& host, const std::string& pin, SSL* ssl, X509_STORE* roots) {
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (!leaf) return base::fail("server sent no certificate");

  struct StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
  };
  std::unique_ptr<STACK_OF(X509), StackFree> inter(sk_X509_new_null());
  if (chain) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* c = sk_X509_value(chain, i);
      if (X509_cmp(c, leaf) != 0) sk_X509_push(inter.get(), c);
    }
  }
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> vctx(X509_STORE_CTX_new(),
                                                                       X509_STORE_CTX_free);
  std::string reason = "certificate verification failed";
  bool trusted = false;
  if (vctx && X509_STORE_CTX_init(vctx.get(), roots, leaf, inter.get()) == 1) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    // Names come from the subject alternative names only: a certificate that
    // names its host in the common name alone, or with a partial wildcard
    // such as vc*.corp, does not match.
    X509_VERIFY_PARAM_set_hostflags(
        param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (isIP(host))
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    else
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (X509_verify_cert(vctx.get()) == 1) {
      trusted = true;
    } else {
      // OpenSSL's own words ("self-signed certificate", "certificate has
      // expired"), without a library's prefix.
      reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(vctx.get()));
    }
  }
  ERR_clear_error();
  if (trusted) return {};
  std::string fp = fingerprintOf(leaf);
  if (!pin.empty() && pin == fp) return {};
  UntrustedCertError e;
  e.Host = host;
  e.Fingerprint = fp;
  e.Subject = nameText(X509_get_subject_name(leaf));
  e.Issuer = nameText(X509_get_issuer_name(leaf));
  e.NotAfter = asn1Time(X509_get0_notAfter(leaf));
  e.Changed = !pin.empty();
  e.Pinned = pin;
  e.Reason = base::Error(reason);
  return base::fail(e.error());
}

}  // namespace km::vsphere
