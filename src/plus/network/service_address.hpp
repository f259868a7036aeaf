#pragma once
// Where the team service listens and the names users reach it by: the -listen
// address, the -host names (by default the machine's host name, and with a
// loopback -listen that address as well), the Host header values they give
// and the URL printed at start.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace km::plus::network {

inline constexpr const char* kDefaultListen = ":7443";

struct ListenAddress {
  std::string ip;  // "" for every interface
  uint16_t port = 0;
  bool loopback() const;
};

// "host:port" with an IP address, "localhost" or nothing as the host.
base::Result<ListenAddress> parseListen(std::string_view text);

// The names from a comma-separated -host text, lower case, each a host name
// or an IP address (IPv6 with or without brackets). Empty text: the machine's
// host name, and the listen address when it is a loopback one.
base::Result<std::vector<std::string>> serviceNames(std::string_view hostFlag, const ListenAddress& listen);

// The accepted Host header values: each name with the port, and the bare
// name as well when the port is 443 (browsers leave the default port out).
std::vector<std::string> acceptedHosts(const std::vector<std::string>& names, uint16_t port);

// https://first-name[:port]/
std::string serviceUrl(const std::vector<std::string>& names, uint16_t port);

// Splits a comma-separated flag value; blank entries are dropped.
std::vector<std::string> commaList(std::string_view text);

}  // namespace km::plus::network
