#include "server/certificate_trust.hpp"

#include "vsphere/trust.hpp"

namespace km::server {

const base::ErrorId errListedCertificate{"the administrator trusts another certificate"};

namespace {

std::string offerKey(const std::string& user, const std::string& key) { return user + '\0' + key; }

}  // namespace

std::string CertificateTrust::listed(const std::string& key) const {
  if (!team_) return {};
  auto got = team_(key);
  if (!got) {
    log_.warn("could not read the trusted certificates of the service", {{"err", got.error().message()}});
    return {};
  }
  return *got;
}

std::string CertificateTrust::saved(const std::string& key) const {
  if (!pins_) return {};
  auto got = pins_->get(key);
  if (!got) {
    log_.warn("could not read trusted certificates", {{"err", got.error().message()}});
    return {};
  }
  return *got;
}

std::string CertificateTrust::trusted(const std::string& key) const {
  if (std::string fp = listed(key); !fp.empty()) return fp;
  return saved(key);
}

std::string CertificateTrust::pinFor(const std::string& user, const std::string& key,
                                     const std::string& fingerprint) {
  std::optional<std::string> shown;
  if (!fingerprint.empty()) shown = offers_.take(offerKey(user, key));
  if (std::string fp = listed(key); !fp.empty()) {
    if (!fingerprint.empty() && fingerprint != fp)
      log_.warn("ignoring a certificate fingerprint for a server whose certificate the administrator trusts",
                {{"server", key}});
    return fp;
  }
  if (!fingerprint.empty()) {
    if (shown && *shown == fingerprint) {
      if (pins_)
        if (auto st = pins_->set(key, fingerprint); !st)
          log_.warn("could not save the trusted certificate; it is used for this connection only",
                    {{"server", key}, {"err", st.error().message()}});
      return fingerprint;
    }
    log_.warn("ignoring a certificate fingerprint that was not just confirmed", {{"server", key}});
  }
  return saved(key);
}

base::Error CertificateTrust::refused(const std::string& user, const std::string& key, base::Error err) {
  const auto* u = base::as<vsphere::UntrustedCertError>(err);
  if (!u) return err;
  offers_.offer(offerKey(user, key), u->Fingerprint);
  if (listed(key).empty()) return err;
  return base::Error::withId(errListedCertificate, err.message()).causedBy(std::move(err));
}

}  // namespace km::server
