#pragma once
// Which certificate fingerprint a vSphere connection may trust: one the user
// just confirmed after it was offered to them, the one saved in the pin store
// (link mode), or the one the team service's administrator lists for the
// server (network mode), which no user can override.
//
// Thread safety: every member may be called from any thread.
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "log/logger.hpp"
#include "server/certificate_offers.hpp"
#include "stores/pins.hpp"

namespace km::server {

// In the chain of a refused certificate whose server the administrator's
// trust list names: a user cannot trust another one.
extern const base::ErrorId errListedCertificate;  // "the administrator trusts another certificate"

class CertificateTrust {
 public:
  // The fingerprint listed for a server key, or "" when it is not listed.
  using TeamList = std::function<base::Result<std::string>(const std::string& key)>;

  // `pins` may be null (nothing is remembered), `team` empty (no list).
  CertificateTrust(std::shared_ptr<stores::pins::Store> pins, TeamList team, const log::Logger& log)
      : pins_(std::move(pins)), team_(std::move(team)), log_(log) {}

  // The pin for a connect by `user` to the server of `key`: the listed one
  // for a listed server; else a fingerprint that was just offered to this
  // user for this server and is now confirmed (saved in the pin store);
  // else the saved one.
  std::string pinFor(const std::string& user, const std::string& key, const std::string& fingerprint);
  // The fingerprint trusted for a server key without asking: the listed one,
  // else the saved one, else "".
  std::string trusted(const std::string& key) const;
  // A connect by `user` to `key` failed with `err`: a refused certificate is
  // offered to the user, and marked when its server is listed.
  base::Error refused(const std::string& user, const std::string& key, base::Error err);
  // Whether the administrator's list names the server.
  bool listedFor(const std::string& key) const { return !listed(key).empty(); }

 private:
  // The listed fingerprint, or nothing.
  std::string listed(const std::string& key) const;
  std::string saved(const std::string& key) const;

  CertificateOffers offers_;
  std::shared_ptr<stores::pins::Store> pins_;
  TeamList team_;
  const log::Logger& log_;
};

}  // namespace km::server
