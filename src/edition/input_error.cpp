/*
 * Wraps an error as an InputError, keeping its message as the text and the error itself as cause.
 */
#include "edition/input_error.hpp"

namespace km::edition {

base::Error inputError(base::Error err) {
  std::string text = err.message();
  return base::Error::typed(InputError{}, std::move(text)).causedBy(std::move(err));
}

bool isInputError(const base::Error& err) { return base::as<InputError>(err) != nullptr; }

}  // namespace km::edition
