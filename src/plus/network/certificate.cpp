#include "plus/network/certificate.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <optional>

#include "stores/files.hpp"
#include "vsphere/trust.hpp"

namespace km::plus::network {
namespace {

constexpr long kValidDays = 825;
// 30 days, or 2,592,000 seconds: a stored certificate with less time left than this is replaced.
constexpr long kRenewBeforeSeconds = 30L * 24 * 3600;
constexpr size_t kMaxPemBytes = 1 << 20;

// One deleter type serves the three OpenSSL handles: the pointer type picks the overload. The
// early returns below rely on it to free what was made so far.
struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using X509Ptr = std::unique_ptr<X509, Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;

// Takes the oldest queued OpenSSL error, usually the root cause, and empties the rest of the queue
// so that a later failure does not report a stale one.
std::string sslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The BIO reads straight from the memory of `text` without copying it, so the string must stay
// alive and unchanged while the BIO is read.
BioPtr memoryBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// `out` needs room for 16 bytes, the size of an IPv6 address; an IPv4 address fills the first
// four. On false, `family` is left as it was.
bool isIp(const std::string& host, unsigned char* out, int* family) {
  if (inet_pton(AF_INET, host.c_str(), out) == 1) return *family = AF_INET, true;
  if (inet_pton(AF_INET6, host.c_str(), out) == 1) return *family = AF_INET6, true;
  return false;
}

// True when the certificate is valid for the whole list, so an empty list passes. Addresses and
// names need different checks because a certificate stores them as different kinds of alternative
// name.
bool covers(X509* cert, const std::vector<std::string>& hosts) {
  for (const auto& h : hosts) {
    unsigned char ip[16];
    int family = 0;
    bool ok = isIp(h, ip, &family)
                  ? X509_check_ip_asc(cert, h.c_str(), 0) == 1
                  : X509_check_host(cert, h.data(), h.size(), X509_CHECK_FLAG_NO_WILDCARDS, nullptr) == 1;
    if (!ok) return false;
  }
  return true;
}

std::string fingerprintOf(X509* cert) { return vsphere::fingerprintOf(cert); }

X509Ptr leafOf(const std::string& chainPem) {
  auto bio = memoryBio(chainPem);
  X509Ptr leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return leaf;
}

KeyPtr keyOf(const std::string& keyPem) {
  auto bio = memoryBio(keyPem);
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return key;
}

enum class PemFault { kNone, kNoCertificate, kNoKey, kNotItsKey };

PemFault checkPair(const std::string& chainPem, const std::string& keyPem) {
  X509Ptr leaf = leafOf(chainPem);
  if (!leaf) return PemFault::kNoCertificate;
  KeyPtr key = keyOf(keyPem);
  if (!key) return PemFault::kNoKey;
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return PemFault::kNotItsKey;
  }
  return PemFault::kNone;
}

Certificate certificateOf(std::string chainPem, std::string keyPem, bool selfSigned) {
  std::string fingerprint = fingerprintOf(leafOf(chainPem).get());
  return Certificate{std::move(chainPem), std::move(keyPem), std::move(fingerprint), selfSigned};
}

// The names and addresses a certificate is for, as the -host flag lists them.
std::string namesOf(X509* cert) {
  std::string out;
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
    std::string name;
    if (g->type == GEN_DNS) {
      name.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                  static_cast<size_t>(ASN1_STRING_length(g->d.dNSName)));
    } else if (g->type == GEN_IPADD) {
      char text[INET6_ADDRSTRLEN] = {};
      int len = ASN1_STRING_length(g->d.iPAddress);
      if (inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(g->d.iPAddress), text, sizeof text))
        name = text;
    }
    if (!name.empty()) out += (out.empty() ? "" : ", ") + name;
  }
  GENERAL_NAMES_free(sans);
  return out.empty() ? "no name" : out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

base::Result<std::string> readPem(const std::string& path) {
  // Three outcomes: a read error, an empty optional for a file that does not exist, or the
  // contents. The second becomes an error here, so callers see one kind of failure.
  auto data = stores::readLimited(path, kMaxPemBytes);
  if (!data) return base::fail(data.error());
  if (!*data) return base::fail(fmt::format("open {}: no such file or directory", path));
  return std::move(**data);
}

// A new EC P-256 key and a certificate for `hosts` signed with it.
base::Result<Certificate> makeSelfSigned(const std::vector<std::string>& hosts) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::fail("make a key: " + sslError());
  X509Ptr cert(X509_new());
  // Version numbers count from zero, so 2 means X.509 v3, the version that allows the extensions
  // added below.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return base::fail("no random source for the certificate");
  serial[0] &= 0x7f;  // a positive number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour ago, so a client whose clock runs a little behind does not see a
  // certificate from the future.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidDays * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string cn = hosts.empty() ? "localhost" : hosts.front();
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Kestrelmark Plus"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                             -1, -1, 0);
  // Issuer equal to subject is what makes the certificate self-issued. The name is copied, so its
  // entries must be complete by now.
  X509_set_issuer_name(cert.get(), name);

  std::string san;
  for (const auto& h : hosts) {
    unsigned char ip[16];
    int family = 0;
    san += (san.empty() ? "" : ",") + std::string(isIp(h, ip, &family) ? "IP:" : "DNS:") + h;
  }
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  std::pair<int, std::string> exts[] = {{NID_basic_constraints, "critical,CA:FALSE"},
                                        {NID_key_usage, "critical,digitalSignature"},
                                        {NID_ext_key_usage, "serverAuth"},
                                        {NID_subject_alt_name, san}};
  for (const auto& [nid, value] : exts) {
    // Without hosts the alternative name text is empty, and that extension is left out.
    if (value.empty()) continue;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (!ext) return base::fail("certificate extension: " + sslError());
    // X509_add_ext stores a copy, so the local extension is freed right after.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields and extensions set above; a change
  // after this would invalidate it.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    return base::fail("sign the certificate: " + sslError());

  BioPtr certOut(BIO_new(BIO_s_mem())), keyOut(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(certOut.get(), cert.get());
  // No cipher and no passphrase: the key is written as unencrypted PEM, which lets the service
  // start without asking for one.
  PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return Certificate{bioText(certOut.get()), bioText(keyOut.get()), fingerprintOf(cert.get()), true};
}

// The stored certificate, when it can still be used for `hosts`; otherwise
// why it cannot (empty when there is none to speak of).
struct Stored {
  std::optional<Certificate> usable;
  std::string replaced;  // "the previous one was for …", or "" when there was none
};

Stored stored(const std::string& certPath, const std::string& keyPath,
              const std::vector<std::string>& hosts) {
  auto chain = readPem(certPath);
  auto key = readPem(keyPath);
  if (!chain || !key) return {};
  if (checkPair(*chain, *key) != PemFault::kNone) return {{}, "the previous one could not be read"};
  X509Ptr leaf = leafOf(*chain);
  if (!covers(leaf.get(), hosts)) return {{}, "the previous one was for " + namesOf(leaf.get())};
  time_t soon = std::time(nullptr) + kRenewBeforeSeconds;
  if (X509_cmp_time(X509_get0_notAfter(leaf.get()), &soon) <= 0)
    return {{}, "the previous one was running out"};
  return {certificateOf(std::move(*chain), std::move(*key), true), {}};
}

}  // namespace

base::Result<Certificate> loadCertificate(const std::string& certFile, const std::string& keyFile) {
  auto chain = readPem(certFile);
  if (!chain) return base::fail(base::Error::wrap("-tls-cert", chain.error()));
  auto key = readPem(keyFile);
  if (!key) return base::fail(base::Error::wrap("-tls-key", key.error()));
  switch (checkPair(*chain, *key)) {
    case PemFault::kNoCertificate:
      return base::fail(fmt::format(
          "-tls-cert {} holds no PEM certificate (a text file with \"-----BEGIN CERTIFICATE-----\")",
          certFile));
    case PemFault::kNoKey:
      return base::fail(fmt::format(
          "-tls-key {} holds no PEM private key (a text file with \"-----BEGIN PRIVATE KEY-----\")",
          keyFile));
    case PemFault::kNotItsKey:
      return base::fail(
          fmt::format("-tls-key {}: the key does not belong to the certificate in {}", keyFile, certFile));
    case PemFault::kNone:
      break;
  }
  return certificateOf(std::move(*chain), std::move(*key), false);
}

base::Result<Certificate> selfSignedCertificate(const std::string& folder,
                                                const std::vector<std::string>& hosts,
                                                const log::Logger& logger) {
  std::string certPath = folder + "/" + kSelfSignedCertFile;
  std::string keyPath = folder + "/" + kSelfSignedKeyFile;
  Stored old = stored(certPath, keyPath, hosts);
  if (old.usable) return std::move(*old.usable);
  auto c = makeSelfSigned(hosts);
  if (!c) return c;
  if (old.replaced.empty())
    logger.info(fmt::format("made a new certificate for {}", joined(hosts)), {{"file", certPath}});
  else
    logger.warn(fmt::format("made a new certificate for {} ({}): its fingerprint changed", joined(hosts),
                            old.replaced),
                {{"file", certPath}});
  // The key first: a certificate is only ever found next to its own key.
  if (auto st = stores::writeAtomic(keyPath, ".tls-key-", c->keyPem); !st)
    return base::fail(base::Error::wrap("save the TLS key", st.error()));
  if (auto st = stores::writeAtomic(certPath, ".tls-cert-", c->chainPem); !st)
    return base::fail(base::Error::wrap("save the TLS certificate", st.error()));
  return c;
}

}  // namespace km::plus::network
