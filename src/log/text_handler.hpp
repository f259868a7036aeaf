#pragma once
// The terminal's log output: one line per record,
//   time=2024-03-01T08:15:30.250+01:00 level=INFO msg="scan finished" took=1.5s
// with values quoted when they hold white space, quotes, "=", control
// characters or invalid UTF-8.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "log/logger.hpp"

namespace km::log {

class TextHandler final : public Handler {
 public:
  using Write = std::function<void(std::string_view)>;

  TextHandler(Level minLevel, Write write) : min_(minLevel), write_(std::move(write)) {}
  // Lines on standard error.
  static std::shared_ptr<TextHandler> toStderr(Level minLevel);

  bool enabled(Level level) const override { return static_cast<int>(level) >= static_cast<int>(min_); }
  void handle(const Record& record) override;

  // The line for one record, with its final line break.
  static std::string format(const Record& record);

 private:
  Level min_;
  Write write_;
  std::mutex mu_;
};

}  // namespace km::log
