#include "plus/notify/transfer.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

#include "vsphere/trust.hpp"

namespace km::plus::notify {

namespace {

constexpr long kConnectSeconds = 20;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The pinned certificate replaces the chain check: only its own fingerprint
// is accepted.
int pinnedLeaf(X509_STORE_CTX* store, void* arg) {
  const std::string& pin = *static_cast<const std::string*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf && vsphere::fingerprintOf(leaf) == pin) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
  return 0;
}

}  // namespace

Transfer::Transfer(const char* protocols, std::string pin, base::Duration timeout) : pin_(std::move(pin)) {
  globalInit();
  curl_ = curl_easy_init();
  if (!curl_) return;
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errors_);
  curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout / base::kMillisecond));
  curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, pin_.empty() ? 2L : 0L);
  curl_easy_setopt(curl_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!pin_.empty()) {
    curl_easy_setopt(curl_, CURLOPT_SSL_CTX_FUNCTION, &Transfer::setUpTls);
    curl_easy_setopt(curl_, CURLOPT_SSL_CTX_DATA, this);
  }
}

Transfer::~Transfer() {
  if (curl_) curl_easy_cleanup(curl_);
}

CURLcode Transfer::setUpTls(CURL*, void* sslCtx, void* self) {
  auto* t = static_cast<Transfer*>(self);
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslCtx), pinnedLeaf, &t->pin_);
  return CURLE_OK;
}

long Transfer::responseCode() const {
  long code = 0;
  if (curl_) curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

base::Status Transfer::perform(std::string_view what) {
  if (!curl_) return base::fail(fmt::format("{}: out of memory", what));
  errors_[0] = 0;
  CURLcode rc = curl_easy_perform(curl_);
  if (rc == CURLE_OK) return {};
  std::string why = errors_[0] ? std::string(errors_) : std::string(curl_easy_strerror(rc));
  while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
  if (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE)
    why += pin_.empty() ? " (the certificate is not trusted by this system: pin its fingerprint)"
                        : " (the certificate does not match the pinned fingerprint)";
  long code = responseCode();
  if (code > 0 && why.find(std::to_string(code)) == std::string::npos)
    why += fmt::format(" (reply {})", code);
  return base::fail(fmt::format("{}: {}", what, why));
}

}  // namespace km::plus::notify
