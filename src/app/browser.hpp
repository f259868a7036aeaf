#pragma once
// Opening the user's browser on a loopback link, without waiting for it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace km::app {

// Opens `url` with the platform's launcher; returns once it has started.
base::Status openInBrowser(const base::Context& ctx, const std::string& url);

// Only http(s) URLs without user information whose host is 127.0.0.1, ::1 or
// localhost may be opened.
base::Status validate(std::string_view url);

struct Launcher {
  std::string program;
  std::vector<std::string> args;  // before the URL
};
// The launcher for this platform: the first of xdg-open and wslview on the
// search path `path`; under WSL (osrelease names microsoft) the Windows
// launcher when neither is found.
std::optional<Launcher> launcher(std::string_view path, std::string_view osrelease);

}  // namespace km::app
