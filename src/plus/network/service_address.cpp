/*
 * Turns the text of the -listen and -host flags into a checked address and a list of names, and
 * derives the Host header values and the service URL from them. parseListen comes first, because
 * serviceNames needs its result to choose default names. Names are kept lower case and without
 * brackets; brackets return only when a name is joined into a Host value or URL. Bad input comes
 * back as an error that quotes the flag's text.
 */
#include "plus/network/service_address.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>

#include "base/text.hpp"
#include "vsphere/trust.hpp"

namespace km::plus::network {
namespace {

bool isIPv6(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool isIPv4(const std::string& s) {
  unsigned char buf[4];
  return inet_pton(AF_INET, s.c_str(), buf) == 1;
}

// An IPv6 address needs brackets here, since its own colons would otherwise run into the one
// before the port.
std::string bracketed(const std::string& name) { return isIPv6(name) ? "[" + name + "]" : name; }

std::string withPort(const std::string& name, uint16_t port) {
  return fmt::format("{}:{}", bracketed(name), port);
}

}  // namespace

bool ListenAddress::loopback() const { return ip == "::1" || (isIPv4(ip) && ip.starts_with("127.")); }

std::vector<std::string> commaList(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    // "a, ,b" gives "a" and "b". The last item has no comma after it: substr then takes the rest
    // and the loop ends.
    size_t comma = text.find(',');
    std::string_view item = base::trimSpace(text.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

base::Result<ListenAddress> parseListen(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return base::fail(fmt::format("invalid -listen {}: {}", base::quoted(text), why));
  };
  // The last colon is the separator, so "[::1]:7443" splits into "[::1]" and "7443". A bare "::1"
  // splits into ":" and "1" and is refused, as ":" is no address.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("give host:port, or :port for every interface");
  std::string host(text.substr(0, colon));
  std::string_view portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // `end` must reach the end of the text, which refuses "80x". The range is checked on the wider
  // unsigned value, so 65536 is caught before the cast to uint16_t could turn it into 0.
  if (ec != std::errc() || end != portText.data() + portText.size() || port < 1 || port > 65535)
    return bad("the port must be a number from 1 to 65535");
  // Replaced by a fixed address rather than looked up, so the result holds an IP address or
  // nothing.
  if (host == "localhost") host = "127.0.0.1";
  if (!host.empty() && !isIPv4(host) && !isIPv6(host))
    return bad("the host must be an IP address or localhost");
  return ListenAddress{host, static_cast<uint16_t>(port)};
}

base::Result<std::vector<std::string>> serviceNames(std::string_view hostFlag, const ListenAddress& listen) {
  std::vector<std::string> names;
  for (auto& n : commaList(hostFlag)) {
    std::string name = base::asciiLower(n);
    // Stored bare, so that "[::1]" passes the address check; bracketed puts the brackets back on
    // output.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    if (!isIPv4(name) && !isIPv6(name) && !vsphere::validHostname(name))
      return base::fail(fmt::format("invalid -host {}: not a host name or IP address", base::quoted(n)));
    names.push_back(std::move(name));
  }
  if (names.empty()) {
    // The buffer is zeroed and its last byte is kept out of the call, so the name ends in a null
    // even when it was cut off.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) == 0 && vsphere::validHostname(buf))
      names.push_back(base::asciiLower(buf));
    if (listen.loopback()) names.push_back(listen.ip);
    // Reached when the machine's name is unusable and the service does not listen on loopback.
    if (names.empty())
      return base::fail(
          "the machine's host name cannot be used as a service name: give the names with -host");
  }
  return names;
}

std::vector<std::string> acceptedHosts(const std::vector<std::string>& names, uint16_t port) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    // On port 443 "::1" gives "[::1]:443" and "[::1]"; on 7443 just "[::1]:7443".
    out.push_back(withPort(n, port));
    if (port == 443) out.push_back(bracketed(n));
  }
  return out;
}

std::string serviceUrl(const std::vector<std::string>& names, uint16_t port) {
  if (names.empty()) return "";
  const std::string& first = names.front();
  return port == 443 ? "https://" + bracketed(first) + "/" : "https://" + withPort(first, port) + "/";
}

}  // namespace km::plus::network
