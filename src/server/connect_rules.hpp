#pragma once
// Which vCenter servers a user may connect to (network mode may restrict
// them) and how a failed connect or sign-in is answered.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "log/logger.hpp"
#include "server/http.hpp"

namespace km::server {

class ConnectRules {
 public:
  // `network`: whether the server runs in network mode, whose answers keep
  // the details in the server's log; `servers`: the allowed servers (none:
  // any), entries that give no server key left out.
  ConnectRules(const log::Logger& log, std::function<base::Time()> now, bool network,
               const std::vector<std::string>& servers);

  // Whether only some servers are allowed.
  bool restricted() const { return allowed_.has_value(); }
  // Success unless the servers are restricted and `name` is not one.
  base::Status serverAllowed(std::string_view name) const;
  // The answer for a failed connect or sign-in.
  void writeConnectError(http::ResponseWriter& w, const base::Error& err) const;
  // The refused certificate in `err` as the answer's "certificate" object;
  // false (nothing written) when there is none.
  bool writeCertificate(base::JsonWriter& j, const base::Error& err) const;

 private:
  const log::Logger& log_;
  std::function<base::Time()> now_;
  bool network_;
  // The allowed servers' keys, and the entries as configured.
  std::optional<std::set<std::string, std::less<>>> allowed_;
  std::vector<std::string> allowedList_;
};

}  // namespace km::server
