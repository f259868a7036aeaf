#pragma once
// The entry of an edition's program: the core's command line, server and
// shutdown, with the edition's name and extension
// (`return edition::Main("Plus", extension, args);`).
#include "app/shell.hpp"

namespace km::edition {

using app::Main;

}  // namespace km::edition
