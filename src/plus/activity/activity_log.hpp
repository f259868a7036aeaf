#pragma once
// Who did what: every action that changes what the team sees or what is kept
// (a connect, a closed scan, a kept scan deleted, a schedule changed, a
// sign-in), with the account and the time. Each is written to the server log
// at once and kept in the history database (a table of its own, written on a
// task of the log's own, so that nobody waits for the disk), aged out with the
// scans' retention and bounded in number. The newest are also held in memory:
// the pages are told of shared changes from there, and it is all there is when
// no history database is open.
//
// Anyone may record: record(account, action, detail). The account is the
// signed-in user ("" in the private-link mode, shown as the local user); the
// action is one of the names below or a feature's own (lower case, dashes);
// the detail names what it was done to (a server, a schedule) and never holds
// a secret.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "edition/extension.hpp"
#include "log/logger.hpp"

namespace km::plus::activity {

// The actions of the program's own (the core tells the first ones). The
// client shows each in words.
namespace action {
inline constexpr std::string_view kSignIn = edition::activity::kSignIn;
inline constexpr std::string_view kSignOut = edition::activity::kSignOut;
inline constexpr std::string_view kSignInFailed = edition::activity::kSignInFailed;
inline constexpr std::string_view kConnect = edition::activity::kConnect;
inline constexpr std::string_view kRefresh = edition::activity::kRefresh;
inline constexpr std::string_view kOpenScan = edition::activity::kOpenScan;
inline constexpr std::string_view kOpenDemo = edition::activity::kOpenDemo;
inline constexpr std::string_view kCloseScan = edition::activity::kCloseScan;
inline constexpr std::string_view kAddSource = "add-source";
inline constexpr std::string_view kRemoveSource = "remove-source";
inline constexpr std::string_view kStartComparison = "start-comparison";
inline constexpr std::string_view kEndComparison = "end-comparison";
inline constexpr std::string_view kKeepScan = "keep-scan";
inline constexpr std::string_view kDeleteScan = "delete-scan";
inline constexpr std::string_view kCreateSchedule = "create-schedule";
inline constexpr std::string_view kChangeSchedule = "change-schedule";
inline constexpr std::string_view kPauseSchedule = "pause-schedule";
inline constexpr std::string_view kResumeSchedule = "resume-schedule";
inline constexpr std::string_view kRunSchedule = "run-schedule";
inline constexpr std::string_view kDeleteSchedule = "delete-schedule";
// The service's own: a message after a scheduled run went out, or an attempt failed.
inline constexpr std::string_view kMessageSent = "message-sent";
inline constexpr std::string_view kMessageNotSent = "message-not-sent";
}  // namespace action

// True for the actions that change the report everyone signed in shares:
// the other pages are told and show it anew.
bool changesReport(std::string_view action);

struct Entry {
  int64_t seq = 0;  // grows by one per entry recorded in this run
  base::Time at;
  std::string account;
  std::string action;
  std::string detail;
};

class ActivityLog {
 public:
  // Entries held in memory.
  static constexpr size_t kRecent = 1000;
  // Entries kept in the database, whatever their age.
  static constexpr int64_t kMaxKept = 20000;
  // Entries waiting to be written; beyond this the oldest waiting one is
  // only in the server log and in memory.
  static constexpr size_t kMaxWaiting = 10000;

  // `clock` (tests) replaces the real one.
  explicit ActivityLog(log::Logger logger, std::function<base::Time()> clock = {});
  ~ActivityLog();  // writes what is waiting, then stops
  ActivityLog(const ActivityLog&) = delete;
  ActivityLog& operator=(const ActivityLog&) = delete;

  // Keeps the entries in the history database at `path` (opened and brought
  // to the current schema by the history store) from now on, those recorded
  // so far included; entries older than `keepDays` days go. A failure is
  // logged once and the log goes on in memory.
  base::Status attach(const std::string& path, int64_t keepDays);
  // Writes to `logger` from now on.
  void useLogger(log::Logger logger);

  void record(std::string_view account, std::string_view action, std::string_view detail = {});

  // The entries after `seq` held in memory, oldest first.
  std::vector<Entry> since(int64_t seq) const;
  // The seq of the newest entry, 0 before the first.
  int64_t last() const;
  // The account of the newest entry that changed the shared report, or "".
  std::string lastReportAccount() const;
  // At most `limit` entries, newest first: the database's when it is open
  // (with seq 0 for entries of earlier runs), else those in memory.
  base::Result<std::vector<Entry>> newest(size_t limit) const;
  // True while entries are kept in the database.
  bool persistent() const;
  // Waits until every entry recorded so far has been written.
  void flush();

 private:
  struct Db;
  void run();
  void writeLocked(std::unique_lock<std::mutex>& lock);

  log::Logger logger_;
  std::function<base::Time()> clock_;
  mutable std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::deque<Entry> recent_;
  std::deque<Entry> waiting_;
  std::shared_ptr<Db> db_;
  int64_t seq_ = 0;
  std::string lastReportAccount_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace km::plus::activity
