/*
 * Makes a fresh key and a certificate signed with that same key, and returns both as PEM text. The
 * OpenSSL objects are freed before the return, so the caller owns nothing but two strings.
 */
#pragma once
// A self-signed certificate made on the spot, for TLS in tests.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <string>

namespace km::editiontest {

struct TestCertificate {
  std::string certificatePem;
  std::string keyPem;
};

// A self-signed P-256 certificate for localhost and 127.0.0.1, valid a day.
inline TestCertificate makeTestCertificate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  // The version field counts from zero: 2 means X.509 v3, which the extension below needs.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                             -1, -1, 0);
  // The name is copied here, so the CN must already be in it.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  // The certificate takes a copy, which is why san is freed next.
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  // Signing comes last because the signature covers every field set above.
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // Copied before BIO_free, which releases the memory data points into.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  };
  TestCertificate c;
  c.certificatePem = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  c.keyPem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

}  // namespace km::editiontest
