#include "plus/schedules/schedule.hpp"

#include <fmt/format.h>

#include "plus/schedules/output_root.hpp"

namespace km::plus::schedules {

std::string_view everyText(Every e) {
  switch (e) {
    case Every::Hourly:
      return "hourly";
    case Every::Weekly:
      return "weekly";
    case Every::Daily:
      break;
  }
  return "daily";
}

std::optional<Every> parseEvery(std::string_view s) {
  if (s == "hourly") return Every::Hourly;
  if (s == "daily") return Every::Daily;
  if (s == "weekly") return Every::Weekly;
  return std::nullopt;
}

base::Status Schedule::check(bool underRoot) const {
  if (server.empty()) return base::fail("server is required");
  if (username.empty()) return base::fail("username is required");
  if (sources.size() + 1 > kMaxScheduleServers)
    return base::fail(fmt::format("a schedule scans at most {} vCenters", kMaxScheduleServers));
  for (size_t i = 0; i < sources.size(); ++i) {
    const ScheduleSource& src = sources[i];
    if (src.server.empty()) return base::fail("every vCenter needs its server");
    if (src.username.empty()) return base::fail("username is required for " + src.server);
    bool twice = src.server == server;
    for (size_t j = 0; j < i; ++j) twice = twice || sources[j].server == src.server;
    if (twice) return base::fail(src.server + " is in the schedule twice");
  }
  if (minute < 0 || minute > 59) return base::fail("the minute must be from 0 to 59");
  if (every != Every::Hourly && (hour < 0 || hour > 23)) return base::fail("the hour must be from 0 to 23");
  if (every == Every::Weekly && (weekday < 0 || weekday > 6))
    return base::fail("the day must be from 0 (Sunday) to 6 (Saturday)");
  if (underRoot) {
    if (auto why = relativeFolderProblem(folder); !why.empty()) return base::fail(why);
    return {};
  }
  if ((workbook || scanFile) && folder.empty()) return base::fail("a folder is required to write files");
  if (!folder.empty() && folder.front() != '/') return base::fail("the folder must be an absolute path");
  return {};
}

namespace {

// The first moment the local clock shows hour:minute on the given day (the
// day may run past the month's end). mktime resolves a wall time that occurs
// twice by the offset it saw last, so the earlier occurrence is looked for
// here: the same wall time half an hour or an hour before.
base::Time firstAt(const base::Civil& c, int day, int hour, int minute) {
  base::Time t = base::localFromCivil(c.year, c.month, day, hour, minute, 0);
  const base::Civil wall = t.local().civil();
  for (base::Duration back : {base::kHour, 30 * base::kMinute}) {
    base::Time earlier = t.add(-back);
    const base::Civil e = earlier.local().civil();
    if (e.year == wall.year && e.month == wall.month && e.day == wall.day && e.hour == wall.hour &&
        e.minute == wall.minute)
      return earlier;
  }
  return t;
}

}  // namespace

base::Time nextRun(const Schedule& s, const base::Time& after) {
  const base::Civil c = after.local().civil();
  if (s.every == Every::Hourly) {
    base::Time t = base::localFromCivil(c.year, c.month, c.day, c.hour, s.minute, 0);
    // Whole hours from a wall-clock minute: every hour, also across a change.
    while (t <= after) t = t.add(base::kHour);
    while (t.add(-base::kHour) > after) t = t.add(-base::kHour);
    return t;
  }
  // Up to eight days ahead covers every weekly time; mktime carries days
  // past the month's end.
  for (int d = 0; d <= 8; ++d) {
    if (s.every == Every::Weekly) {
      int64_t days = base::daysFromCivil(c.year, static_cast<unsigned>(c.month), 1) + (c.day - 1) + d;
      int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
      if (weekday != s.weekday) continue;
    }
    base::Time t = firstAt(c, c.day + d, s.hour, s.minute);
    if (t > after) return t;
  }
  return after.add(24 * base::kHour);  // unreachable for valid schedules
}

}  // namespace km::plus::schedules
