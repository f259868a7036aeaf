#pragma once
// InputError marks an error that the user's input caused (a command's
// Tools.connect gives it for a bad server name, user name or fingerprint).
#include "base/input_error.hpp"

namespace km::edition {

using base::InputError;
using base::inputError;
using base::isInputError;

}  // namespace km::edition
