#include <arpa/inet.h>

#include <boost/url/parse.hpp>

#include "server/server.hpp"

namespace km::server {

namespace {
bool validHostname(std::string_view h) {
  for (;;) {
    auto dot = h.find('.');
    std::string_view label = h.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    h.remove_prefix(dot + 1);
  }
}
}  // namespace

bool validServerName(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (s.empty() || s.size() >= 260 || s.find_first_of("/\\?#@ \t\r\n") != std::string_view::npos) return false;
  std::string text = "https://" + std::string(s);
  auto u = boost::urls::parse_uri(text);
  if (!u || u->has_userinfo() || !u->encoded_path().empty() || u->has_query() || u->has_fragment()) return false;
  if (u->has_port()) {
    auto port = u->port();
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
      if (c < '0' || c > '9') return false;
    int v = std::stoi(std::string(port));
    if (v < 1 || v > 65535) return false;
  }
  switch (u->host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      return true;
    case boost::urls::host_type::name: {
      std::string host(u->encoded_host());
      if (host.empty()) return false;
      in_addr a{};
      if (::inet_pton(AF_INET, host.c_str(), &a) == 1) return true;
      return validHostname(host);
    }
    default:
      return false;
  }
}

}  // namespace km::server
