// When scheduled scans run: hourly, daily and weekly in the local zone, and
// across daylight-saving changes neither skipped nor doubled.
#include "plus/schedules/schedule.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "unit/stores/temp_dir.hpp"

namespace km::plus::schedules {
namespace {

// The local zone of a test: Berlin, which changes to summer time on the last
// Sunday of March and back on the last Sunday of October.
class Berlin : public ::testing::Test {
 protected:
  void SetUp() override { tzset(); }
  void TearDown() override {
    tz_.reset();
    tzset();
  }
  std::optional<stores::testing::ScopedEnv> tz_{std::in_place, "TZ", "Europe/Berlin"};
};

base::Time utc(int y, int mo, int d, int h, int mi) { return base::Time::fromCivil(y, mo, d, h, mi, 0); }

Schedule at(Every every, int hour, int minute, int weekday = 1) {
  Schedule s;
  s.server = "vc";
  s.username = "u";
  s.every = every;
  s.hour = hour;
  s.minute = minute;
  s.weekday = weekday;
  return s;
}

// The runs from `from` on, each the next after the one before.
std::vector<base::Time> runs(const Schedule& s, base::Time from, int n) {
  std::vector<base::Time> out;
  for (int i = 0; i < n; ++i) out.push_back(from = nextRun(s, from));
  return out;
}

TEST_F(Berlin, RunsHourlyDailyAndWeeklyInTheLocalZone) {
  struct Case {
    const char* name;
    Schedule s;
    base::Time after;
    base::Time next;
  };
  // 2026-06-10 is a Wednesday; Berlin is UTC+2 in June.
  const std::vector<Case> cases = {
      {"daily, later today", at(Every::Daily, 9, 0), utc(2026, 6, 10, 6, 0), utc(2026, 6, 10, 7, 0)},
      {"daily, exactly now: tomorrow", at(Every::Daily, 9, 0), utc(2026, 6, 10, 7, 0),
       utc(2026, 6, 11, 7, 0)},
      {"daily past midnight", at(Every::Daily, 0, 5), utc(2026, 6, 30, 22, 10), utc(2026, 7, 1, 22, 5)},
      {"hourly", at(Every::Hourly, 0, 15), utc(2026, 6, 10, 8, 20), utc(2026, 6, 10, 9, 15)},
      {"hourly, this hour", at(Every::Hourly, 0, 15), utc(2026, 6, 10, 8, 10), utc(2026, 6, 10, 8, 15)},
      {"weekly on Monday", at(Every::Weekly, 7, 30, 1), utc(2026, 6, 10, 12, 0), utc(2026, 6, 15, 5, 30)},
      {"weekly today, later", at(Every::Weekly, 23, 0, 3), utc(2026, 6, 10, 12, 0), utc(2026, 6, 10, 21, 0)},
      {"weekly today, gone", at(Every::Weekly, 7, 0, 3), utc(2026, 6, 10, 12, 0), utc(2026, 6, 17, 5, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nextRun(c.s, c.after).rfc3339(), c.next.local().rfc3339());
  }
}

TEST_F(Berlin, ADaylightSavingChangeNeitherSkipsNorDoublesARun) {
  // Spring: 02:00 becomes 03:00 on 2026-03-29; 02:30 does not exist that day.
  auto spring = runs(at(Every::Daily, 2, 30), utc(2026, 3, 27, 12, 0), 3);
  ASSERT_EQ(spring.size(), 3u);
  EXPECT_EQ(spring[0].rfc3339(), "2026-03-28T02:30:00+01:00");
  EXPECT_EQ(spring[1].rfc3339(), "2026-03-29T03:30:00+02:00");
  EXPECT_EQ(spring[2].rfc3339(), "2026-03-30T02:30:00+02:00");

  // Autumn: 03:00 becomes 02:00 on 2026-10-25; 02:30 happens twice, runs once.
  auto autumn = runs(at(Every::Daily, 2, 30), utc(2026, 10, 23, 12, 0), 3);
  EXPECT_EQ(autumn[0].rfc3339(), "2026-10-24T02:30:00+02:00");
  EXPECT_EQ(autumn[1].rfc3339(), "2026-10-25T02:30:00+02:00");
  EXPECT_EQ(autumn[2].rfc3339(), "2026-10-26T02:30:00+01:00");

  // Hourly runs stay an hour apart through both changes.
  for (base::Time from : {utc(2026, 3, 28, 23, 0), utc(2026, 10, 24, 23, 0)}) {
    auto hourly = runs(at(Every::Hourly, 0, 0), from, 6);
    for (size_t i = 1; i < hourly.size(); ++i) EXPECT_EQ(hourly[i].sub(hourly[i - 1]), base::kHour);
  }
}

TEST_F(Berlin, ATimeThatOccursTwiceRunsOnceWhateverWasComputedBefore) {
  // The C library resolves a wall time that occurs twice by the offset it
  // last saw; another schedule's next run in winter time must not make the
  // run of 02:30 that just ended come again at the second 02:30.
  const Schedule early = at(Every::Daily, 2, 30), late = at(Every::Daily, 3, 0);
  const base::Time firstRunEnded = utc(2026, 10, 25, 0, 35);  // 02:35 summer time
  for (const base::Time& other : {utc(2026, 10, 25, 1, 30), utc(2026, 10, 24, 12, 0)}) {
    SCOPED_TRACE(other.rfc3339());
    EXPECT_EQ(nextRun(late, other).rfc3339(), "2026-10-25T03:00:00+01:00");
    EXPECT_EQ(nextRun(early, firstRunEnded).rfc3339(), "2026-10-26T02:30:00+01:00");
    // Computed the day before, the run is at the first 02:30.
    EXPECT_EQ(nextRun(late, other).rfc3339(), "2026-10-25T03:00:00+01:00");
    EXPECT_EQ(nextRun(early, utc(2026, 10, 24, 12, 0)).rfc3339(), "2026-10-25T02:30:00+02:00");
  }
  const Schedule weekly = at(Every::Weekly, 2, 30, 0);  // Sundays
  EXPECT_EQ(nextRun(late, utc(2026, 10, 25, 1, 30)).rfc3339(), "2026-10-25T03:00:00+01:00");
  EXPECT_EQ(nextRun(weekly, firstRunEnded).rfc3339(), "2026-11-01T02:30:00+01:00");
}

TEST(Schedule, ChecksWhatTheUserSets) {
  struct Case {
    const char* name;
    std::function<void(Schedule&)> change;
    const char* error;  // "" when valid
  };
  const std::vector<Case> cases = {
      {"valid", [](Schedule&) {}, ""},
      {"no server", [](Schedule& s) { s.server.clear(); }, "server is required"},
      {"minute", [](Schedule& s) { s.minute = 60; }, "the minute must be from 0 to 59"},
      {"hour", [](Schedule& s) { s.hour = 24; }, "the hour must be from 0 to 23"},
      {"day", [](Schedule& s) { s.every = Every::Weekly, s.weekday = 7; },
       "the day must be from 0 (Sunday) to 6 (Saturday)"},
      {"files without folder", [](Schedule& s) { s.workbook = true; }, "a folder is required to write files"},
      {"relative folder", [](Schedule& s) { s.scanFile = true, s.folder = "out"; },
       "the folder must be an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule s = at(Every::Daily, 9, 0);
    c.change(s);
    auto st = s.check();
    EXPECT_EQ(st ? std::string() : st.error().message(), c.error);
  }
}

}  // namespace
}  // namespace km::plus::schedules
