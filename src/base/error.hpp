#pragma once
// Errors are values. An Error carries its full text (the "context: cause" chain
// already composed), the error it wraps, and either a fixed identity or a typed
// payload so callers can test for it without looking at the text.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace km::base {

// A fixed error: compared by address, never by text.
struct ErrorId {
  const char* text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : msg_(std::move(message)) {}
  // A fixed error value.
  Error(const ErrorId& id) : msg_(id.text), id_(&id) {}  // NOLINT(implicit)

  // "context: cause".
  static Error wrap(std::string_view context, Error cause);
  // A full message of the caller's own that still keeps `cause` for is()/as().
  static Error withCause(std::string message, Error cause);
  // An error with a typed payload, found later with as<T>().
  template <class T>
  static Error typed(T payload, std::string message) {
    Error e(std::move(message));
    e.payload_ = std::make_shared<const T>(std::move(payload));
    e.type_ = &typeid(T);
    return e;
  }
  // An error with identity `id` but a text of its own.
  static Error withId(const ErrorId& id, std::string message) {
    Error e(std::move(message));
    e.id_ = &id;
    return e;
  }

  // A copy of this error (text, identity, payload kept) that also wraps
  // `cause`: for an error that is a fixed or typed value and wraps another.
  Error causedBy(Error cause) const {
    Error e(*this);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return msg_; }
  const Error* cause() const { return cause_.get(); }
  const ErrorId* id() const { return id_; }
  const void* payload(const std::type_info& t) const {
    return (type_ && *type_ == t) ? payload_.get() : nullptr;
  }

 private:
  std::string msg_;
  std::shared_ptr<const Error> cause_;
  const ErrorId* id_ = nullptr;
  std::shared_ptr<const void> payload_;
  const std::type_info* type_ = nullptr;
};

// True when `id` stands anywhere in the chain of `err`.
bool is(const Error& err, const ErrorId& id);

// The first payload of type T in the chain, or nullptr.
template <class T>
const T* as(const Error& err) {
  for (const Error* e = &err; e; e = e->cause())
    if (const void* p = e->payload(typeid(T))) return static_cast<const T*>(p);
  return nullptr;
}

// A value or the error that kept it from being made. Marked [[nodiscard]] so
// that a call whose outcome is dropped does not compile: every failure is
// checked, passed on, logged, or visibly ignored with a reason.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(Base b) : Base(std::move(b)) {}  // NOLINT(implicit)
};
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string msg) { return std::unexpected<Error>(Error(std::move(msg))); }
inline std::unexpected<Error> fail(const ErrorId& id) { return std::unexpected<Error>(Error(id)); }

}  // namespace km::base
