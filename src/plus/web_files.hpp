#pragma once
// The edition's client files (src/plus/web), compiled into the program and
// served under /ext/.
#include "edition/extension.hpp"

namespace km::plus {

edition::Files webFiles();

}  // namespace km::plus
