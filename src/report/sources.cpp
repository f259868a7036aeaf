#include "report/sources.hpp"

namespace km::report {

std::string withSource(std::string_view name, std::string_view vcenter) {
  std::string out(name);
  if (vcenter.empty()) return out;
  out.reserve(name.size() + vcenter.size() + 3);
  out += " (";
  out += vcenter;
  out += ')';
  return out;
}

SourceNames::SourceNames(const inventory::Inventory& inv) {
  byKey_.reserve(inv.Sources.size());
  for (const inventory::Source& s : inv.Sources)
    byKey_.emplace_back(s.OriginKey(), s.Server.empty() ? std::string_view(s.OriginKey()) : s.Server);
}

std::string_view SourceNames::of(std::string_view origin) const {
  if (origin.empty()) return {};
  for (const auto& [key, server] : byKey_)
    if (key == origin) return server;
  return {};
}

}  // namespace km::report
