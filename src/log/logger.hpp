#pragma once
// Structured logging: a lower-case message plus key/value attributes, at the
// levels debug, info, warn and error. A Logger hands each record to its
// handler; the application's handler keeps every record in the ring buffer and
// passes it on to the text handler on standard error.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/time.hpp"

namespace km::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// A duration attribute (nanoseconds), written in its standard text form
// ("1.5s", "2m3.2s", "350ms").
struct Dur {
  base::Duration ns;
};

struct Attr;
using Group = std::vector<Attr>;

using Value =
    std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool, base::Time, Dur, Group>;

struct Attr {
  std::string key;
  Value value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, int v) : key(std::move(k)), value(int64_t{v}) {}
  Attr(std::string k, long v) : key(std::move(k)), value(int64_t{v}) {}
  Attr(std::string k, long long v) : key(std::move(k)), value(int64_t{v}) {}
  Attr(std::string k, unsigned v) : key(std::move(k)), value(uint64_t{v}) {}
  Attr(std::string k, unsigned long v) : key(std::move(k)), value(uint64_t{v}) {}
  Attr(std::string k, unsigned long long v) : key(std::move(k)), value(uint64_t{v}) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, base::Time v) : key(std::move(k)), value(v) {}
  Attr(std::string k, Dur v) : key(std::move(k)), value(v) {}
  Attr(std::string k, Group v) : key(std::move(k)), value(std::move(v)) {}
  // The empty value.
  Attr(std::string k, std::monostate) : key(std::move(k)) {}
};

struct Record {
  base::Time time;
  Level level = Level::Info;
  std::string message;
  std::vector<Attr> attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool enabled(Level level) const = 0;
  virtual void handle(const Record& record) = 0;
};

class Logger {
 public:
  // A logger that drops every record (for tests and tools).
  Logger();
  explicit Logger(std::shared_ptr<Handler> handler);

  void log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {}) const;
  void log(Level level, std::string_view message, std::vector<Attr> attrs) const;
  void debug(std::string_view m, std::initializer_list<Attr> a = {}) const { log(Level::Debug, m, a); }
  void info(std::string_view m, std::initializer_list<Attr> a = {}) const { log(Level::Info, m, a); }
  void warn(std::string_view m, std::initializer_list<Attr> a = {}) const { log(Level::Warn, m, a); }
  void error(std::string_view m, std::initializer_list<Attr> a = {}) const { log(Level::Error, m, a); }

  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
};

}  // namespace km::log
