#pragma once
// One libcurl transfer set up the way every message leaves the service: no
// signals, bounded times, only the protocols asked for, and the peer's
// certificate verified against the system's trust store and its name, or
// else accepted only when its SHA-256 fingerprint equals a pinned one.
#include <curl/curl.h>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace km::plus::notify {

class Transfer {
 public:
  // `protocols`: libcurl's list ("smtp,smtps", "https"). `pin`: a canonical
  // fingerprint, or "" for the trust store.
  Transfer(const char* protocols, std::string pin, base::Duration timeout);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* handle() const { return curl_; }
  // Runs the transfer; the error names `what` and says what went wrong
  // (libcurl's own words, and the server's reply code when there is one).
  base::Status perform(std::string_view what);
  long responseCode() const;

 private:
  static CURLcode setUpTls(CURL* curl, void* sslCtx, void* self);

  CURL* curl_ = nullptr;
  std::string pin_;
  char errors_[CURL_ERROR_SIZE] = {};
};

}  // namespace km::plus::notify
