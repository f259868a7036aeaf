#pragma once
// The team service: network mode over HTTPS with the accounts of the users
// file, its flags, and the user command that keeps the accounts.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plus/accounts/tokens.hpp"
#include "plus/activity/activity_log.hpp"
#include "plus/feature.hpp"

namespace km::plus::network {

// What the service answers a request that carries an API token: nothing for
// a text that is no API token, else its account or the refusal (401 for an
// unknown, removed or expired token, 403 for a change by a read-only one).
std::optional<edition::TokenCheck> checkToken(accounts::Tokens& tokens, std::string_view token,
                                              const edition::Request& r);

class ServiceFeature final : public Feature {
 public:
  // The API tokens' uses are counted in `activity` when given.
  explicit ServiceFeature(activity::ActivityLog* activity = nullptr) : activity_(activity) {}
  std::string_view name() const override { return "service"; }
  void flags(base::FlagSet& flags) override;
  std::vector<edition::Command> commands() override;
  base::Result<std::optional<edition::NetworkConfig>> networkMode(const log::Logger& logger) override;
  std::string networkSummary() override;
  void close(const base::Context& ctx) override;
  // The address users reach the service at ("https://name:port/"), once it
  // listens in network mode; "" otherwise.
  std::string url() const { return url_; }

  // In network mode, once it started: the one folder schedules write into.
  const std::optional<std::string>& scheduleRoot() const { return scheduleRoot_; }

 private:
  bool network_ = false;
  std::string listen_, host_, users_, tlsCert_, tlsKey_, servers_, scheduleDir_;
  std::optional<std::string> scheduleRoot_;
  std::shared_ptr<accounts::Tokens> tokens_;
  activity::ActivityLog* activity_ = nullptr;
  std::string url_;
};

}  // namespace km::plus::network
