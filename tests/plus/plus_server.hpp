#pragma once
// The real server on a loopback port with the Plus edition's history,
// messages and schedules, their database in a folder of the test's own and, for the
// schedules, a clock that the test sets.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/harness.hpp"
#include "base/flags.hpp"
#include "plus/extension.hpp"
#include "plus/history/history_feature.hpp"
#include "plus/notify/notify_feature.hpp"
#include "plus/pdf/report_feature.hpp"
#include "plus/schedules/schedules_feature.hpp"
#include "stores/pins.hpp"

namespace km::plus::testing {

// A clock the test moves; read by the scheduler's own task.
class TestClock {
 public:
  TestClock() : seconds_(base::Time::now().unixSeconds()) {}
  base::Time now() const { return base::Time::unix(seconds_.load()); }
  void advance(base::Duration d) { seconds_ += d / base::kSecond; }
  std::function<base::Time()> fn() {
    return [this] { return now(); };
  }

 private:
  std::atomic<int64_t> seconds_;
};

class PlusServer {
 public:
  // History in `db`; the schedules on `clock` when given; `flags` as on the
  // command line; the trusted certificates in `pins` when given.
  explicit PlusServer(const std::string& db, std::function<base::Time()> clock = {},
                      const std::vector<std::string>& flags = {},
                      std::shared_ptr<stores::pins::Store> pins = nullptr) {
    auto history = std::make_unique<history::HistoryFeature>(db);
    history_ = history.get();
    std::vector<FeaturePtr> features;
    features.push_back(std::move(history));
    // Messages after runs: mail only with the -smtp flags.
    auto notify = std::make_unique<notify::NotifyFeature>(*history_, [] { return std::string(); });
    notify::NotifyFeature* notifier = notify.get();
    features.push_back(std::move(notify));
    features.push_back(std::make_unique<schedules::SchedulesFeature>(*history_, std::move(clock), notifier));
    // The print reports, of the report shown and of a kept scan.
    history::HistoryFeature* kept = history_;
    features.push_back(std::make_unique<pdf::ReportFeature>(
        commands::Augment(), pdf::ReportFeature::Since(),
        [kept](edition::ResponseWriter& w, edition::Request& r) { return kept->keptScanOrAnswer(w, r); }));
    auto ext = std::make_shared<Extension>(std::move(features));
    base::FlagSet set;
    ext->flags(set);
    auto parsed = set.parse(flags);
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message());
    h_ = std::make_unique<apitest::Harness>([ext, pins](server::Config& c) {
      c.edition = edition::Edition{"Plus", ext};
      c.pins = pins;
    });
  }
  ~PlusServer() { h_->srv->shutdown(base::Context::background()); }
  PlusServer(const PlusServer&) = delete;
  PlusServer& operator=(const PlusServer&) = delete;

  apitest::Harness& h() { return *h_; }
  history::HistoryFeature& history() { return *history_; }
  apitest::Response call(std::string_view method, std::string_view target,
                         std::optional<std::string> body = std::nullopt) {
    return h_->call(method, target, {}, std::move(body));
  }
  boost::json::value json(std::string_view target) {
    auto r = call("GET", target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return r.status == 200 ? r.json() : boost::json::value();
  }
  // The log records with this message.
  size_t logged(std::string_view message) {
    size_t n = 0;
    for (const auto& r : h_->capture->all()) n += r.message == message;
    return n;
  }

 private:
  history::HistoryFeature* history_ = nullptr;
  std::unique_ptr<apitest::Harness> h_;
};

// Polls `pred` until it holds (false after `limit`).
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

}  // namespace km::plus::testing
