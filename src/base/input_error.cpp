/*
 * Marks an error by wrapping it in one whose empty payload can be found by type.
 */
#include "base/input_error.hpp"

namespace km::base {

Error inputError(Error err) {
  std::string text = err.message();
  return Error::typed(InputError{}, std::move(text)).causedBy(std::move(err));
}

bool isInputError(const Error& err) { return as<InputError>(err) != nullptr; }

}  // namespace km::base
