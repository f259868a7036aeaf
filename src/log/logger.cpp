/*
 * Turns a log call into a timed record and passes it to the handler on the calling thread.
 */
#include "log/logger.hpp"

namespace km::log {

namespace {
class Discard final : public Handler {
 public:
  bool enabled(Level) const override { return false; }
  void handle(const Record&) override {}
};
}  // namespace

// A default logger gets a real handler, because log uses handler_ without a null check; the other
// constructor therefore needs a non-null one.
Logger::Logger() : handler_(std::make_shared<Discard>()) {}
Logger::Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

void Logger::log(Level level, std::string_view message, std::initializer_list<Attr> attrs) const {
  log(level, message, std::vector<Attr>(attrs));
}

void Logger::log(Level level, std::string_view message, std::vector<Attr> attrs) const {
  if (!handler_->enabled(level)) return;
  Record r;
  r.time = base::Time::nowLocal();
  r.level = level;
  r.message = std::string(message);
  r.attrs = std::move(attrs);
  handler_->handle(r);
}

}  // namespace km::log
