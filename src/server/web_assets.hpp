#pragma once
// The client's files, compiled into the binary (generated from web/static).
#include <string_view>
#include <vector>

namespace km::web {

struct Asset {
  std::string_view path;  // "/index.html", "/app.js", ...
  std::string_view body;
};

const std::vector<Asset>& assets();

}  // namespace km::web
