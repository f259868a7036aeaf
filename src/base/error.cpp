/*
 * Builds the links of an error chain and searches it from the outermost error inwards.
 */
#include "base/error.hpp"

namespace km::base {

Error Error::wrap(std::string_view context, Error cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  // The text is complete before the cause is moved, since it reads the cause's message.
  return withCause(std::move(text), std::move(cause));
}

Error Error::withCause(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool is(const Error& err, const ErrorId& id) {
  for (const Error* e = &err; e; e = e->cause())
    if (e->id() == &id) return true;
  return false;
}

}  // namespace km::base
