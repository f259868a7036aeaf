#pragma once
// The two scan files of the comparison tests: the second differs from the
// first by a VM added, one removed, one renamed, one with more vCPUs and
// memory, a host upgraded (which resolves its support finding) and a
// datastore grown.
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "inventory/decode.hpp"
#include "inventory/records.hpp"

namespace km::plus::compare::testing {

inline std::string fixturePath(const std::string& name) {
  return std::string(KM_SOURCE_DIR) + "/tests/plus/compare/fixtures/" + name;
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::shared_ptr<const inventory::Inventory> fixture(const std::string& name) {
  auto inv = inventory::Decode(readText(fixturePath(name)));
  if (!inv) throw std::runtime_error(name + ": " + inv.error().message());
  return std::make_shared<const inventory::Inventory>(std::move(*inv));
}

}  // namespace km::plus::compare::testing
