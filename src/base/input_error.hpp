#pragma once
// An error that the user's input caused, as opposed to a failure of the
// server or the network. Its text is the wrapped error's, and it unwraps to
// it; the connect answer gives it 400.
#include "base/error.hpp"

namespace km::base {

struct InputError {};

// The wrapped error marked as the user's input.
Error inputError(Error err);
// True when an InputError is anywhere in the chain.
bool isInputError(const Error& err);

}  // namespace km::base
