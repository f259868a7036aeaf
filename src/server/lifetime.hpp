#pragma once
// Housekeeping endpoints: preferences, the program's own log, the page's
// heartbeat and quitting from the browser.
#include <functional>
#include <memory>

#include "log/buffer.hpp"
#include "log/logger.hpp"
#include "server/http.hpp"
#include "server/router.hpp"
#include "server/task_runner.hpp"
#include "stores/prefs.hpp"

namespace km::server {

class LifetimeEndpoints {
 public:
  // `prefs` and `logs` may be null (the browser keeps the preferences; no
  // log is kept); `network`: a network service, whose log stays on the
  // server and which is not quit from a browser; `onQuit` may be empty.
  LifetimeEndpoints(std::shared_ptr<stores::prefs::Store> prefs, std::shared_ptr<log::Buffer> logs,
                    bool network, std::function<void()> onQuit, TaskRunner& tasks, const log::Logger& log)
      : prefs_(std::move(prefs)),
        logs_(std::move(logs)),
        network_(network),
        onQuit_(std::move(onQuit)),
        tasks_(tasks),
        log_(log) {}

  void routes(Router& api);

 private:
  void handlePrefs(http::ResponseWriter& w, http::Request& r);
  void handleSetPrefs(http::ResponseWriter& w, http::Request& r);
  void handleLogs(http::ResponseWriter& w, http::Request& r);
  void handlePing(http::ResponseWriter& w, http::Request& r);
  void handleQuit(http::ResponseWriter& w, http::Request& r);

  std::shared_ptr<stores::prefs::Store> prefs_;
  std::shared_ptr<log::Buffer> logs_;
  bool network_;
  std::function<void()> onQuit_;
  TaskRunner& tasks_;
  const log::Logger& log_;
};

}  // namespace km::server
