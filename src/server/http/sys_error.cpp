/*
 * Joins the caller's label and the strerror text for an errno value into one error.
 */
#include "server/http/sys_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace km::server::http {

base::Error sysError(std::string_view what, int err) {
  return base::Error(fmt::format("{}: {}", what, std::strerror(err)));
}

}  // namespace km::server::http
