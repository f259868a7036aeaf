#pragma once
// The schedules as the history database keeps them, without passwords: a
// table of its own in history.db (created by the history's migrations), on
// a connection of its own.
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.hpp"
#include "plus/history/sqlite.hpp"
#include "plus/schedules/schedule.hpp"

namespace km::plus::schedules {

class ScheduleStore {
 public:
  // `path` is a history database that the history store has opened (and so
  // brought to the current schema).
  static base::Result<std::unique_ptr<ScheduleStore>> open(const std::string& path, int busyTimeoutMs = 5000);

  base::Result<std::vector<Schedule>> list() const;
  // Inserts a schedule with id 0 (and sets its id) or replaces the one with its id.
  base::Status save(Schedule& s);
  base::Result<bool> remove(int64_t id);

 private:
  ScheduleStore(std::string path, history::sqlite::Database db)
      : path_(std::move(path)), db_(std::move(db)) {}
  base::Error failure(const base::Error& err) const;

  std::string path_;
  mutable std::mutex mu_;
  mutable history::sqlite::Database db_;
};

}  // namespace km::plus::schedules
