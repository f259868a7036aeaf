#pragma once
// The team service: network mode over HTTPS with the accounts of the users
// file, its flags, and the user command that keeps the accounts.
#include <string>

#include "plus/feature.hpp"

namespace km::plus::network {

class ServiceFeature final : public Feature {
 public:
  std::string_view name() const override { return "service"; }
  void flags(base::FlagSet& flags) override;
  std::vector<edition::Command> commands() override;
  base::Result<std::optional<edition::NetworkConfig>> networkMode(const log::Logger& logger) override;
  // The address users reach the service at ("https://name:port/"), once it
  // listens in network mode; "" otherwise.
  std::string url() const { return url_; }

 private:
  bool network_ = false;
  std::string listen_, host_, users_, tlsCert_, tlsKey_, servers_;
  std::string url_;
};

}  // namespace km::plus::network
