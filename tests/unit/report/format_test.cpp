/*
 * Pins the exact text, number, unit and tone that the report's formatting helpers give for chosen
 * inputs. The tests go from plain strings (bytes, MHz, ratios, percentages, days) to cells, which
 * pair such a string with a raw number for sorting or export, and then to state labels picked from
 * inventory records. Many cases sit on a boundary: a rounding tie, a change of unit, a tone
 * threshold, a zero divisor or the ends of int64_t. The tests share no state, so each can run
 * alone.
 */
#include "report/format.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace km::report {
namespace {

using base::Time;

TEST(Format, TrimFloat) {
  // Below 10 one decimal is kept and a trailing ".0" is dropped; from 10 up the text is a whole
  // number. Ties go to the even digit: 12.5 gives "12", 13.5 gives "14" and 1.25 gives "1.2". 9.96
  // rounds to 10.0 and so reads "10".
  struct Case {
    double x;
    const char* want;
  } cases[] = {{12, "12"},   {1536, "1536"}, {9.5, "9.5"}, {2, "2"},   {0.3, "0.3"}, {12.5, "12"},
               {13.5, "14"}, {1.25, "1.2"},  {9.96, "10"}, {10, "10"}, {0, "0"}};
  for (const auto& c : cases) EXPECT_EQ(trimFloat(c.x), c.want) << c.x;

  // Values of any magnitude come out whole: every digit, no cut or overrun.
  const std::string huge = trimFloat(-1e300);
  // 1e300 has 301 digits, and the minus sign makes 302.
  EXPECT_EQ(huge.size(), 302u);
  EXPECT_EQ(huge.substr(0, 5), "-1000");
  EXPECT_EQ(pctText(-1e300), huge + "%");
  const std::string r = ratio(1e300, 1);
  // 301 digits, then ".0", then the four characters of " : 1"; unlike trimFloat, ratio keeps its
  // decimal at this size.
  EXPECT_EQ(r.size(), 301u + 2 + 4);
  EXPECT_EQ(r.substr(r.size() - 6), ".0 : 1");
}

TEST(Format, FmtBytes) {
  const int64_t G = int64_t(1) << 30, T = int64_t(1) << 40;
  // The unit is chosen before rounding, so 1048575, one byte short of 1 MiB, stays in KiB and its
  // 1023.999 rounds to "1024 KiB". Negative counts read as zero. INT64_MAX is just under 2^63, and
  // 2^63 / 2^40 = 8388608.
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0 B"},
               {-5, "0 B"},
               {1023, "1023 B"},
               {1024, "1 KiB"},
               {1536, "1.5 KiB"},
               {1048575, "1024 KiB"},
               {1048576, "1 MiB"},
               {10 * G, "10 GiB"},
               {T + T / 4, "1.2 TiB"},
               {INT64_MAX, "8388608 TiB"}};
  for (const auto& c : cases) EXPECT_EQ(fmtBytes(c.n), c.want) << c.n;
}

// fmtBytes and fmtMHz compute in integers; they must read exactly as
// trimFloat of the quotient.
TEST(Format, IntegerFormattersMatchTrimFloat) {
  // A fixed seed and wrapping unsigned arithmetic give the same values on each run, so a failure
  // repeats.
  uint64_t x = 12345;
  for (int i = 0; i < 20000; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    int shift = 10 * (1 + i % 4);
    // Odd rounds stay below 16 units, close to 10, where the decimal goes away; even rounds range
    // up to 1024 units.
    int64_t n = static_cast<int64_t>((x >> 20) % (uint64_t(1) << (shift + (i % 2 ? 4 : 10))));
    // Clearing the low shift - 2 bits leaves a multiple of a quarter unit. With shift 10, n = 1280
    // is 1.25 KiB, a tie that must read "1.2 KiB".
    if (i % 3 == 0) n = (n >> (shift - 2)) << (shift - 2);  // many exact halves and quarters
    // Below one unit fmtBytes would pick a smaller unit than units[i % 4], so one unit is added.
    if (n < (int64_t(1) << shift)) n += int64_t(1) << shift;
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (n >= (int64_t(1) << (shift + 10)) && shift < 40) continue;
    // n stays below 2^53 and the divisor is a power of two, so the double quotient is exact and
    // can serve as the reference.
    std::string want =
        trimFloat(static_cast<double>(n) / static_cast<double>(int64_t(1) << shift)) + " " + units[i % 4];
    ASSERT_EQ(fmtBytes(n), want) << n;
    // Starts at 10000 because smaller values are printed in MHz.
    int64_t mhz = static_cast<int64_t>(x % 10'000'000) + 10000;
    // Multiples of 500 give exact halves, such as 12500 for 12.5 GHz. 10000 is itself a multiple,
    // so the value can't fall below the GHz limit.
    if (i % 3 == 0) mhz = mhz / 500 * 500;
    ASSERT_EQ(fmtMHz(mhz), trimFloat(static_cast<double>(mhz) / 1000) + " GHz") << mhz;
  }
}

TEST(Format, FmtMHzRatioPluralPercent) {
  EXPECT_EQ(fmtMHz(9999), "9999 MHz");
  EXPECT_EQ(fmtMHz(-5), "-5 MHz");
  EXPECT_EQ(fmtMHz(10000), "10 GHz");
  // 25.6 rounds to 26, while 24.5 on the next line is a tie and goes to the even 24.
  EXPECT_EQ(fmtMHz(25600), "26 GHz");
  EXPECT_EQ(fmtMHz(24500), "24 GHz");

  EXPECT_EQ(ratio(8, 4), "2.0 : 1");
  EXPECT_EQ(ratio(4, 5), "0.8 : 1");
  // A zero or negative divisor gives a dash instead of a quotient.
  EXPECT_EQ(ratio(3, 0), "\u2014");
  EXPECT_EQ(ratio(3, -1), "\u2014");

  EXPECT_EQ(plural(1, "datastore", "datastores"), "1 datastore");
  EXPECT_EQ(plural(0, "datastore", "datastores"), "0 datastores");
  EXPECT_EQ(plural(3, "dead path", "dead paths"), "3 dead paths");

  // pctText keeps the tenth that trimFloat would round away from 10 up; pctString takes a part and
  // a whole and gives a whole percent.
  EXPECT_EQ(pctText(12.5), "12.5%");
  EXPECT_EQ(pctText(7), "7%");
  EXPECT_EQ(pctText(0), "0%");
  EXPECT_EQ(pctString(5, 6), "83%");
  EXPECT_EQ(pctString(5, 0), "0%");
  EXPECT_EQ(pctString(1, 8), "12%");     // 12.5 to even
  EXPECT_EQ(pctString(27, 200), "14%");  // 13.5 to even
}

TEST(Format, Days) {
  Time now = Time::unix(1'700'000'000);
  // A default Time counts as 0 days, not as the span since some epoch.
  EXPECT_EQ(days(now, Time()), 0);
  // Only full 24-hour spans count, so 23 h 59 min is still 0.
  EXPECT_EQ(days(now, now.add(-(23 * base::kHour + 59 * base::kMinute))), 0);
  EXPECT_EQ(days(now, now.add(-48 * base::kHour)), 2);
  EXPECT_EQ(days(now, now.add(base::kHour)), 0);
}

TEST(Format, Sockets) {
  inventory::VM vm;
  // With no cores per socket set, each vCPU counts as a socket. After that the quotient is used
  // but never drops below 1: 8 / 16 and 0 / 4 both give "1".
  vm.VCPU = 8;
  EXPECT_EQ(sockets(vm), "8");
  vm.CoresPerSocket = 16;
  EXPECT_EQ(sockets(vm), "1");
  vm.CoresPerSocket = 4;
  EXPECT_EQ(sockets(vm), "2");
  vm.VCPU = 0;
  EXPECT_EQ(sockets(vm), "1");
}

TEST(Format, NumberCells) {
  Cell mb = mbCell(4096);
  EXPECT_EQ(mb.text(), "4 GiB");
  // The number stays in the unit of the input, MB, though the text has moved on to GiB.
  EXPECT_EQ(mb.num(), 4096);
  EXPECT_EQ(mb.unit(), UnitMB);
  EXPECT_EQ(mb.tone(), Tone::None);

  EXPECT_EQ(daysCell(0).text(), "0 days");
  EXPECT_EQ(daysCell(1).text(), "1 day");
  EXPECT_EQ(daysCell(1).unit(), UnitDays);

  Cell r = ratioCell(3, 0);
  EXPECT_EQ(r.text(), "\u2014");
  // Without a quotient the cell carries neither number nor unit, so the dash can't be taken for a
  // zero.
  EXPECT_FALSE(r.hasNum());
  EXPECT_EQ(r.unit(), UnitNone);
  Cell r2 = ratioCell(1, 3);
  EXPECT_EQ(r2.text(), "0.3 : 1");
  // The number keeps full precision; only the text is rounded to 0.3.
  EXPECT_DOUBLE_EQ(r2.num(), 1.0 / 3);
  EXPECT_EQ(r2.unit(), UnitRatio);

  Cell i = intCell(0);
  EXPECT_TRUE(i.hasNum());
  EXPECT_EQ(i.text(), "0");
  EXPECT_EQ(intCell(INT64_MIN).text(), "-9223372036854775808");
  EXPECT_EQ(mbCell(INT64_MAX).text(), "8388608 TiB");  // saturates, no overflow
  EXPECT_EQ(bytesCell(1536).unit(), UnitBytes);
  EXPECT_EQ(mhzCell(2400).text(), "2400 MHz");
}

TEST(Format, DateCellKeepsZoneAndInstant) {
  // 23:30 at UTC-5 on 2 March is 04:30 UTC on 3 March. The text must keep the local date while the
  // number holds the UTC instant, with the offset of -5 * 3600 = -18000 s stored beside it.
  Time t = Time::fromCivil(2024, 3, 2, 23, 30, 0, 0, -5 * 3600);
  Cell c = dateCell(t);
  EXPECT_EQ(c.text(), "2024-03-02");
  EXPECT_EQ(c.unit(), UnitDate);
  EXPECT_EQ(c.num(), static_cast<double>(Time::fromCivil(2024, 3, 3, 4, 30, 0).unixSeconds()));
  EXPECT_EQ(c.offset(), -18000);

  Cell z = dateCell(Time());
  EXPECT_EQ(z.text(), "\u2014");
  EXPECT_FALSE(z.hasNum());
  EXPECT_EQ(z.unit(), UnitNone);

  // Seconds are dropped. The zone name is shown when there is one, otherwise the offset as hours
  // and minutes, so -(5 * 3600 + 1800) reads "-0530".
  EXPECT_EQ(fmtTime(Time::fromCivil(2026, 3, 1, 14, 5, 9, 0, 3600, "CET")), "2026-03-01 14:05 CET");
  EXPECT_EQ(fmtTime(Time::fromCivil(2026, 3, 1, 14, 5, 9, 0, 7200)), "2026-03-01 14:05 +0200");
  EXPECT_EQ(fmtTime(Time::fromCivil(2026, 3, 1, 14, 5, 9, 0, -(5 * 3600 + 1800))), "2026-03-01 14:05 -0530");
  EXPECT_EQ(fmtTime(Time()), "\u2014");
}

TEST(Format, FreePctCell) {
  struct Case {
    int64_t free, cap;
    // A share below crit is Crit, below warn is Warn, and a share equal to a limit belongs to the
    // milder side: 10% with crit 10 is Warn, 15% with warn 15 is Ok. Tenths are cut, not rounded,
    // so 9.99% can't show as "10%" beside a Crit tone. The 2^60 case would overflow if free were
    // simply multiplied by 100.
    double crit, warn;
    const char* text;
    Tone tone;
  } cases[] = {
      {10, 100, 10, 15, "10%", Tone::Warn},
      {999, 10000, 10, 15, "9.9%", Tone::Crit},
      {15, 100, 10, 15, "15%", Tone::Ok},
      {5, 0, 10, 15, "Unknown", Tone::Muted},
      {49, 1000, 5, 10, "4.9%", Tone::Crit},
      {99, 1000, 5, 10, "9.9%", Tone::Warn},
      {1, 10, 5, 10, "10%", Tone::Ok},
      {int64_t(1) << 60, (int64_t(1) << 60) * 4, 10, 15, "25%", Tone::Ok},
  };
  for (const auto& c : cases) {
    Cell cell = freePctCell(c.free, c.cap, c.crit, c.warn);
    EXPECT_EQ(cell.text(), c.text) << c.free << "/" << c.cap;
    EXPECT_EQ(cell.tone(), c.tone) << c.free << "/" << c.cap;
    EXPECT_EQ(cell.hasNum(), c.cap > 0);
  }
  // The number is the cut 9.9 as well, not 9.99, so it agrees with the text.
  EXPECT_EQ(freePctCell(999, 10000, 10, 15).num(), 9.9);
  EXPECT_EQ(freePctCell(999, 10000, 10, 15).unit(), UnitPercent);
}

TEST(Format, StateCells) {
  EXPECT_EQ(powerCell("poweredOn", false), Cell::lit("On", Tone::Ok));
  EXPECT_EQ(powerCell("poweredOff", false), Cell::lit("Off", Tone::Muted));
  EXPECT_EQ(powerCell("suspended", false), Cell::lit("Suspended", Tone::Muted));
  // An unknown power state is shown as it stands, and an empty one as a dash; the template flag,
  // tested last, wins over the power state.
  EXPECT_EQ(powerCell("weird", false), Cell::lit("weird", Tone::Muted));
  EXPECT_EQ(powerCell("", false), Cell::lit("\u2014", Tone::Muted));
  EXPECT_EQ(powerCell("poweredOn", true), Cell::lit("Template", Tone::Muted));

  inventory::Host h;
  EXPECT_EQ(hostStateCell(h), Cell::lit("Connected", Tone::Ok));
  h.InMaintenance = true;
  EXPECT_EQ(hostStateCell(h), Cell::lit("Maintenance", Tone::Warn));
  // InMaintenance is still set here, so this also proves that a lost connection outranks
  // maintenance.
  h.ConnectionState = "disconnected";
  EXPECT_EQ(hostStateCell(h), Cell::lit("disconnected", Tone::Crit));

  inventory::HostNIC n;
  EXPECT_EQ(nicSpeedCell(n), Cell::lit("Link down", Tone::Crit));
  struct Case {
    int64_t speed;
    const char* text;
    Tone tone;
  } speeds[] = {{100, "100 Mb/s", Tone::Warn},
                {1000, "1 Gb/s", Tone::Warn},
                {2500, "2.5 Gb/s", Tone::Warn},
                {10000, "10 Gb/s", Tone::None},
                {25000, "25 Gb/s", Tone::None}};
  for (const auto& c : speeds) {
    // Only the speed changes from the default NIC above, and that is enough to leave "Link down".
    n.SpeedMbps = c.speed;
    Cell cell = nicSpeedCell(n);
    EXPECT_EQ(cell.text(), c.text);
    EXPECT_EQ(cell.tone(), c.tone);
    EXPECT_EQ(cell.num(), static_cast<double>(c.speed));
    EXPECT_EQ(cell.unit(), UnitMbps);
  }

  inventory::Multipath m;
  // Dead paths are reported first, even while two paths are active; a missing active path comes
  // next, and the count of active paths is the normal case.
  m.Paths = 4;
  m.Active = 2;
  m.Dead = 1;
  EXPECT_EQ(pathStateCell(m), Cell::lit("1 dead path", Tone::Crit));
  m.Dead = 0;
  EXPECT_EQ(pathStateCell(m), Cell::lit("2 of 4 active", Tone::Ok));
  m.Active = 0;
  EXPECT_EQ(pathStateCell(m), Cell::lit("No active path", Tone::Crit));

  Time now = Time::unix(1'700'000'000);
  auto ago = [&](int d) { return now.add(-d * 24 * base::kHour); };
  // Up to 7 days is Ok, 8 to 30 is Warn and 31 or more is Crit.
  EXPECT_EQ(snapAgeCell(now, ago(7)).tone(), Tone::Ok);
  EXPECT_EQ(snapAgeCell(now, ago(8)).tone(), Tone::Warn);
  EXPECT_EQ(snapAgeCell(now, ago(30)).tone(), Tone::Warn);
  EXPECT_EQ(snapAgeCell(now, ago(31)).tone(), Tone::Crit);
  EXPECT_EQ(snapAgeCell(now, ago(31)).text(), "31 days");
}

TEST(Format, ToolsState) {
  // The rows fix an order of precedence. Template wins over all tools fields, then a missing
  // install named by either status or version, then tools not running. That last state hides the
  // version only on a powered-on VM: the powered-off row with guestToolsNotRunning still reads
  // "Upgrade available". A status of toolsNotRunning also beats a running status that says
  // otherwise.
  struct Case {
    bool tmpl;
    const char* power;
    const char* status;
    const char* version;
    const char* running;
    const char* text;
    Tone tone;
  } cases[] = {
      {true, "poweredOn", "toolsOk", "guestToolsCurrent", "", "Template", Tone::Muted},
      {false, "poweredOn", "notInstalled", "", "", "Not installed", Tone::Muted},
      {false, "poweredOff", "", "guestToolsNotInstalled", "", "Not installed", Tone::Muted},
      {false, "poweredOn", "", "guestToolsCurrent", "guestToolsNotRunning", "Not running", Tone::Crit},
      {false, "poweredOn", "notRunning", "guestToolsCurrent", "", "Not running", Tone::Crit},
      {false, "poweredOn", "toolsNotRunning", "guestToolsCurrent", "guestToolsRunning", "Not running",
       Tone::Crit},
      {false, "poweredOn", "toolsNotInstalled", "", "", "Not installed", Tone::Muted},
      {false, "poweredOff", "", "guestToolsNeedUpgrade", "guestToolsNotRunning", "Upgrade available",
       Tone::Warn},
      {false, "poweredOn", "", "guestToolsCurrent", "", "Current", Tone::Ok},
      {false, "poweredOn", "", "guestToolsSupportedNew", "", "Current", Tone::Ok},
      {false, "poweredOn", "", "guestToolsUnmanaged", "", "Guest managed", Tone::Ok},
      {false, "poweredOn", "", "guestToolsSupportedOld", "", "Upgrade available", Tone::Warn},
      {false, "poweredOn", "", "guestToolsTooOld", "", "Outdated", Tone::Warn},
      {false, "poweredOn", "", "guestToolsBlacklisted", "", "Outdated", Tone::Warn},
      {false, "poweredOn", "", "guestToolsTooNew", "", "Too new for host", Tone::Warn},
      {false, "poweredOn", "", "", "", "Unknown", Tone::Muted},
      {false, "suspended", "", "", "", "Not running", Tone::Muted},
  };
  for (const auto& c : cases) {
    inventory::VM vm;
    vm.Template = c.tmpl;
    vm.PowerState = c.power;
    vm.Tools.Status = c.status;
    vm.Tools.VersionStatus = c.version;
    vm.Tools.RunningStatus = c.running;
    State s = toolsState(vm);
    EXPECT_EQ(s.text, c.text) << c.version << " " << c.power;
    EXPECT_EQ(s.tone, c.tone) << c.version << " " << c.power;
  }
}

TEST(Format, SaturatingArithmetic) {
  EXPECT_EQ(satAdd(INT64_MAX, 1), INT64_MAX);
  EXPECT_EQ(satAdd(INT64_MIN, -1), INT64_MIN);
  EXPECT_EQ(satSub(INT64_MIN, 1), INT64_MIN);
  // The clamp follows the sign of the true product, which is negative here.
  EXPECT_EQ(satMul(INT64_MAX, -2), INT64_MIN);
  EXPECT_EQ(mib(2), 2097152);
  EXPECT_EQ(pctCeilTenth(1200, 1000), 120);
  // 33.33 goes up to 33.4 here but down to 33.3 in freePct, and a share above 100 is not capped.
  EXPECT_EQ(pctCeilTenth(1, 3), 33.4);
  EXPECT_EQ(freePct(1, 3), 33.3);
}

}  // namespace
}  // namespace km::report
