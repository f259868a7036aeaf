#pragma once
// A scheduled scan: which server to scan as whom, when (hourly, daily at a
// time, weekly on a day at a time, in the computer's local zone), what to
// write besides keeping the scan in the history, and how the last run went.
// The password is not part of it: it is held in memory only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "plus/notify/targets.hpp"

namespace km::plus::schedules {

enum class Every { Hourly, Daily, Weekly };
std::string_view everyText(Every e);  // "hourly", "daily", "weekly"
std::optional<Every> parseEvery(std::string_view s);

// A vCenter a schedule scans besides its first: one of the sources of a
// report of several, each with its own user (and password, held in memory).
struct ScheduleSource {
  std::string server;
  std::string username;
  std::string fingerprint;  // a confirmed certificate fingerprint, or ""
  bool operator==(const ScheduleSource&) const = default;
};

// The most vCenters one schedule scans.
inline constexpr size_t kMaxScheduleServers = 32;

struct Schedule {
  int64_t id = 0;
  std::string server;
  std::string username;
  std::string fingerprint;              // a confirmed certificate fingerprint, or ""
  std::vector<ScheduleSource> sources;  // the other vCenters it scans, each on its own
  Every every = Every::Daily;
  int hour = 0;     // daily and weekly, 0..23
  int minute = 0;   // 0..59; for hourly the minute past each hour
  int weekday = 1;  // weekly, 0 = Sunday
  bool paused = false;
  bool workbook = false;  // write an .xlsx into `folder`
  bool scanFile = false;  // write a scan file into `folder`
  std::string folder;
  notify::Targets notify;  // who hears of each run, and when
  // The account that made it: only it runs, changes or deletes it ("" in the
  // private-link mode, and for schedules made before there were accounts).
  std::string owner;

  // The last run: when it ended, and its counts or its error.
  base::Time lastRun;
  std::string lastError;
  int64_t lastVms = 0;
  int64_t lastHosts = 0;
  int64_t lastScan = 0;  // the history's id of the scan it kept, 0 when none

  // What the user may set is valid (times in range, a folder when writing:
  // an absolute one, or with `underRoot` one relative to the schedule folder).
  base::Status check(bool underRoot = false) const;
};

// The first run strictly after `after`, in the local zone. A daily or weekly
// time that a daylight-saving change skips runs at the same moment an hour
// later in wall-clock terms (once); a time that occurs twice runs at its
// first occurrence only.
base::Time nextRun(const Schedule& s, const base::Time& after);

}  // namespace km::plus::schedules
