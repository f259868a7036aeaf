#pragma once
// The edition's client files (src/plus/web), compiled into the program and
// served under /ext/.
#include "server/http/file_system.hpp"

namespace km::plus {

server::http::Files webFiles();

}  // namespace km::plus
