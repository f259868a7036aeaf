#pragma once
// The certificate fingerprints shown to users whose connect failed on an
// untrusted certificate: a confirmed connect may pin only the fingerprint
// that was just offered to the same user for the same server.
//
// Lock: `mu_` guards the offers; it is a leaf.
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace km::server {

class CertificateOffers {
 public:
  // Remembers the fingerprint offered under `key` (user and server); past
  // 256 offers the old ones are forgotten.
  void offer(const std::string& key, const std::string& fingerprint);
  // The fingerprint offered under `key`, which is then forgotten.
  std::optional<std::string> take(const std::string& key);

 private:
  static constexpr size_t kMaxOffers = 256;
  std::mutex mu_;
  std::map<std::string, std::string> offered_;
};

}  // namespace km::server
