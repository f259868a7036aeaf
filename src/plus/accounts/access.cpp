#include "plus/accounts/access.hpp"

#include <string>
#include <vector>

#include "edition/host.hpp"

namespace km::plus::accounts {
namespace {

// The path's segments decoded one by one, as the router matches them, so an
// escaped name cannot pass for another route.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(edition::unescape(path.substr(0, slash), false));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

bool changesState(std::string_view method, std::string_view path) {
  if (method == "GET" || method == "HEAD") return false;
  if (method != "POST") return true;
  auto s = segments(path);
  using Path = std::vector<std::string>;
  // The POST routes that only read: keeping the session alive, signing out,
  // and a CSV export with the rows shown.
  if (s == Path{"api", "ping"} || s == Path{"api", "logout"}) return false;
  if (s.size() == 4 && s[0] == "api" && s[1] == "export" && s[2] == "csv" && !s[3].empty()) return false;
  return true;
}

}  // namespace km::plus::accounts
