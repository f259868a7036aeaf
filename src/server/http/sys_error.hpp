#pragma once
// The system's reason for a failed call, in the form "bind: Address already in use".
#include <string_view>

#include "base/error.hpp"

namespace km::server::http {

base::Error sysError(std::string_view what, int err);

}  // namespace km::server::http
