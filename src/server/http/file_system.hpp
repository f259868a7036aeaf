#pragma once
// Files served as they are: path ("/index.html") to contents. The contents
// live as long as the program (files compiled into it).
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace km::server::http {

using FileSystem = std::map<std::string, std::string_view, std::less<>>;
using Files = std::shared_ptr<const FileSystem>;

}  // namespace km::server::http
