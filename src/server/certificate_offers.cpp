/*
 * Hands out a stored fingerprint once: take removes what offer stored, and an offer arriving with
 * 256 entries held empties the map first, even for a known key.
 */
#include "server/certificate_offers.hpp"

namespace km::server {

void CertificateOffers::offer(const std::string& key, const std::string& fingerprint) {
  std::lock_guard lk(mu_);
  if (offered_.size() >= kMaxOffers) offered_.clear();
  offered_[key] = fingerprint;
}

std::optional<std::string> CertificateOffers::take(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = offered_.find(key);
  if (it == offered_.end()) return std::nullopt;
  std::string fingerprint = std::move(it->second);
  offered_.erase(it);
  return fingerprint;
}

}  // namespace km::server
