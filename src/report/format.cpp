/*
 * Turns raw inventory numbers, times and states into the texts and cells the report shows.
 * Rounding sits in the private helpers at the top: the integer ones work exactly, the others let
 * printf round a double. The text formatters build on these, and the cell builders mostly wrap a
 * formatter's text, then attach the number behind it, its unit and, for states, a tone. Nothing is
 * kept between calls, so the functions can be called in any order. Unusable input such as a zero
 * time or a capacity of 0 gets a fixed text or value instead of a failure.
 */
#include "report/format.hpp"

#include <fmt/format.h>

#include <climits>
#include <cmath>
#include <cstdio>

#include "base/json.hpp"

namespace km::report {

namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = kKiB * 1024;
constexpr int64_t kGiB = kMiB * 1024;
constexpr int64_t kTiB = kGiB * 1024;

// printf rounds the exact binary value, exact halves to even. The buffer
// holds any double: a sign, up to 309 integer digits and ".d".
std::string fixed1(double x) {
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.1f", x);
  return std::string(buf, static_cast<size_t>(n));
}

// A small negative such as -0.4 prints as "-0", so the sign is dropped here.
std::string fixed0(double x) {
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.0f", x);
  std::string s(buf, static_cast<size_t>(n));
  if (s == "-0") s = "0";
  return s;
}

// One decimal with a trailing ".0" removed.
std::string oneDecimal(double x) {
  // Rounding comes first, so 9.96 becomes "10.0" and then "10". The "-0" test must follow the
  // trim: -0.04 prints as "-0.0" and only then turns into "-0".
  std::string s = fixed1(x);
  if (s.size() >= 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  if (s == "-0") s = "0";
  return s;
}

// floor(a * scale / b) and ceil(a * scale / b) for b > 0, exactly, clamped
// to the int64 range.
int64_t clamp128(__int128 q) {
  if (q > INT64_MAX) return INT64_MAX;
  if (q < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(q);
}

// The 128-bit product of two 64-bit values cannot overflow. Division truncates towards zero, which
// is too high for an inexact negative quotient: -1 * 1000 / 3 gives -333 and is stepped down to
// -334.
int64_t floorScaled(int64_t a, int64_t scale, int64_t b) {
  __int128 n = static_cast<__int128>(a) * scale;
  __int128 q = n / b;
  if (n % b != 0 && n < 0) --q;
  return clamp128(q);
}

// The mirror case: truncation is too low only for an inexact positive quotient, so 1 * 1000 / 3
// gives 333 and is stepped up to 334.
int64_t ceilScaled(int64_t a, int64_t scale, int64_t b) {
  __int128 n = static_cast<__int128>(a) * scale;
  __int128 q = n / b;
  if (n % b != 0 && n > 0) ++q;
  return clamp128(q);
}

// trimFloat(n / 2^shift), computed exactly in integers: the quotient is
// rounded half to even as a whole number from 10 up, else to one decimal.
std::string scaled(uint64_t n, int shift) {
  // The shift must be at least 1, or half would be 0 and every exact value would count as a tie.
  // The callers pass 10 to 40.
  const uint64_t one = uint64_t(1) << shift, mask = one - 1, half = one >> 1;
  auto roundEven = [&](uint64_t x) {
    uint64_t q = x >> shift, r = x & mask;
    // A remainder of exactly half rounds up only from an odd quotient. For 1280 bytes as KiB,
    // 12800 / 1024 is 12 with remainder 512, so 12 tenths stay and the text is "1.2".
    if (r > half || (r == half && (q & 1))) ++q;
    return q;
  };
  // Only values below 10 units go on to be multiplied by 10, which keeps that product far inside
  // 64 bits.
  if (n >= 10 * one) return fmt::format("{}", roundEven(n));
  uint64_t t = roundEven(n * 10);  // tenths, at most 100
  // Values just under 10 units can round to 100 tenths, which prints "10" like the whole-number
  // branch.
  if (t % 10 == 0) return fmt::format("{}", t / 10);
  return fmt::format("{}.{}", t / 10, t % 10);
}

// k tenths as pctText shows them: one decimal, ".0" dropped, "%".
std::string tenthsPct(int64_t k) {
  // The sign is kept apart because -5 / 10 is 0 in integers and would lose it; -5 tenths must read
  // "-0.5%".
  const char* sign = k < 0 ? "-" : "";
  // Negating in unsigned arithmetic also gives INT64_MIN its magnitude, where a signed negation
  // would overflow.
  uint64_t a = k < 0 ? 0 - static_cast<uint64_t>(k) : static_cast<uint64_t>(k);
  if (a % 10 == 0) return fmt::format("{}{}%", sign, a / 10);
  return fmt::format("{}{}.{}%", sign, a / 10, a % 10);
}

}  // namespace

int64_t satAdd(int64_t a, int64_t b) {
  int64_t r;
  // A sum overflows only when both operands have the same sign, so the sign of b alone tells which
  // end was passed.
  if (__builtin_add_overflow(a, b, &r)) return b < 0 ? INT64_MIN : INT64_MAX;
  return r;
}

int64_t satSub(int64_t a, int64_t b) {
  int64_t r;
  // A difference overflows only when the signs differ, so a positive b means the result fell below
  // the minimum.
  if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? INT64_MIN : INT64_MAX;
  return r;
}

int64_t satMul(int64_t a, int64_t b) {
  int64_t r;
  // Neither factor can be 0 on overflow, so comparing the signs gives the sign of the true
  // product.
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
  return r;
}

std::string trimFloat(double x) {
  // NaN fails every comparison, so it needs its own test to reach the whole-number form. Negative
  // values of any size take the one-decimal form.
  if (std::isnan(x) || x >= 10) return fixed0(x);
  return oneDecimal(x);
}

// Values of 0 or less end at the first line, which is what makes the casts to unsigned valid. The
// unit is picked before rounding, so 1048575 reads "1024 KiB".
std::string fmtBytes(int64_t n) {
  if (n <= 0) return "0 B";
  if (n >= kTiB) return scaled(static_cast<uint64_t>(n), 40) + " TiB";
  if (n >= kGiB) return scaled(static_cast<uint64_t>(n), 30) + " GiB";
  if (n >= kMiB) return scaled(static_cast<uint64_t>(n), 20) + " MiB";
  if (n < kKiB) return fmt::format("{} B", n);
  return scaled(static_cast<uint64_t>(n), 10) + " KiB";
}

std::string fmtMHz(int64_t n) {
  if (n < 10000) return fmt::format("{} MHz", n);
  // trimFloat(n / 1000) with n >= 10000: a whole number, halves to even.
  int64_t q = n / 1000, r = n % 1000;
  // 12500 has an even quotient and stays at 12, while 13500 goes from 13 to 14.
  if (r > 500 || (r == 500 && q % 2 == 1)) ++q;
  return fmt::format("{} GHz", q);
}

std::string ratio(double a, double b) {
  // Written as a negation so that a NaN divisor gives the dash too.
  if (!(b > 0)) return std::string(kDash);
  std::string s = fixed1(a / b);
  if (s == "-0.0") s = "0.0";
  return s + " : 1";
}

std::string plural(int64_t n, std::string_view one, std::string_view many) {
  if (n == 1) return fmt::format("1 {}", one);
  return fmt::format("{} {}", n, many);
}

std::string pctText(double x) { return oneDecimal(x) + "%"; }

std::string pctString(double a, double b) {
  double p = b > 0 ? a / b * 100 : 0;
  return fixed0(std::nearbyint(p)) + "%";
}

int64_t days(const base::Time& now, const base::Time& t) {
  if (t.isZero() || t > now) return 0;
  // Counts full 24-hour spans, not calendar dates: 47 hours are 1 day.
  return now.sub(t) / (24 * base::kHour);
}

// Also keeps the division in sockets() away from zero.
int64_t coresPerSocket(const inventory::VM& vm) { return vm.CoresPerSocket < 1 ? 1 : vm.CoresPerSocket; }

std::string sockets(const inventory::VM& vm) {
  int64_t s = vm.VCPU / coresPerSocket(vm);
  // Fewer vCPUs than cores per socket divide to 0, for example 2 / 4, yet still show one socket.
  if (s <= 0) s = 1;
  return fmt::format("{}", s);
}

double floorTenth(double p) { return std::floor(p * 10) / 10; }
double ceilTenth(double p) { return std::ceil(p * 10) / 10; }

double freePct(int64_t free, int64_t capacity) {
  if (capacity <= 0) return 0;
  // A scale of 1000 yields tenths of a percent: 999 of 10000 is 99.9 tenths, floored to 99, then
  // 9.9.
  return static_cast<double>(floorScaled(free, 1000, capacity)) / 10;
}

double pctCeilTenth(int64_t part, int64_t capacity) {
  if (capacity <= 0) return 0;
  // Rounding up keeps a slight excess visible: 10001 of 10000 gives 1001 tenths, so 100.1 and not
  // 100.
  return static_cast<double>(ceilScaled(part, 1000, capacity)) / 10;
}

// The results must stay static texts, because powerCell borrows them. An empty result tells it to
// fall back to the raw state.
std::string_view powerLabel(std::string_view state) {
  if (state == "poweredOn") return "On";
  if (state == "poweredOff") return "Off";
  if (state == "suspended") return "Suspended";
  return {};
}

std::string zoneText(const base::Time& t) {
  if (!t.abbreviation().empty()) return std::string(t.abbreviation());
  int32_t off = t.offset();
  char sign = off < 0 ? '-' : '+';
  // The digits come from the magnitude, after the sign is taken: -12600 seconds give "-0330".
  if (off < 0) off = -off;
  return fmt::format("{}{:02}{:02}", sign, off / 3600, off / 60 % 60);
}

std::string fmtTime(const base::Time& t) {
  if (t.isZero()) return std::string(kDash);
  base::Civil c = t.civil();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} {}", c.year, c.month, c.day, c.hour, c.minute,
                     zoneText(t));
}

std::string fmtDate(const base::Time& t) {
  if (t.isZero()) return std::string(kDash);
  base::Civil c = t.civil();
  // The fixed buffer below has room for exactly four year digits, so other years are formatted
  // here.
  if (c.year < 0 || c.year > 9999) return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
  char b[10] = {char('0' + c.year / 1000),
                char('0' + c.year / 100 % 10),
                char('0' + c.year / 10 % 10),
                char('0' + c.year % 10),
                '-',
                char('0' + c.month / 10),
                char('0' + c.month % 10),
                '-',
                char('0' + c.day / 10),
                char('0' + c.day % 10)};
  // The buffer has no terminating zero, so its length must be passed.
  return std::string(b, sizeof b);
}

std::string daysText(int64_t d) { return d == 1 ? std::string("1 day") : fmt::format("{} days", d); }

std::string joined(std::span<const std::string> items) {
  if (items.empty()) return std::string(kDash);
  std::string s = items[0];
  for (size_t i = 1; i < items.size(); ++i) s.append(", ").append(items[i]);
  return s;
}

// A limit of 0 is a real limit and reads "0 MHz"; only negative values mean no limit.
std::string limitMHz(int64_t mhz) { return mhz < 0 ? std::string("Unlimited") : fmtMHz(mhz); }
std::string limitMB(int64_t mb) { return mb < 0 ? std::string("Unlimited") : fmtBytes(mib(mb)); }

// ---- Cells ------------------------------------------------------------------

Cell intCell(int64_t n) {
  fmt::format_int f(n);
  // The digits live in the local formatter, so the cell must copy them.
  Cell c = Cell::copy(std::string_view(f.data(), f.size()));
  c.setNum(static_cast<double>(n), UnitCount);
  return c;
}

Cell bytesCell(int64_t n) {
  Cell c = Cell::copy(fmtBytes(n));
  c.setNum(static_cast<double>(n), UnitBytes);
  return c;
}

Cell mbCell(int64_t mb) {
  Cell c = Cell::copy(fmtBytes(mib(mb)));
  c.setNum(static_cast<double>(mb), UnitMB);
  return c;
}

Cell mhzCell(int64_t mhz) {
  Cell c = Cell::copy(fmtMHz(mhz));
  c.setNum(static_cast<double>(mhz), UnitMHz);
  return c;
}

Cell daysCell(int64_t d) {
  Cell c = d == 1 ? Cell::lit("1 day") : Cell::copy(fmt::format("{} days", d));
  c.setNum(static_cast<double>(d), UnitDays);
  return c;
}

Cell ratioCell(double a, double b) {
  if (!(b > 0)) return Cell::lit("\u2014");
  Cell c = Cell::copy(ratio(a, b));
  c.setNum(a / b, UnitRatio);
  return c;
}

Cell dateCell(const base::Time& t) {
  if (t.isZero()) return Cell::lit("\u2014");
  Cell c = Cell::copy(fmtDate(t));
  c.setNum(static_cast<double>(t.unixSeconds()), UnitDate);
  c.setOffset(t.offset());
  return c;
}

Cell pctCell(std::string_view text, double p) {
  Cell c = Cell::copy(text);
  c.setNum(p, UnitPercent);
  return c;
}

Cell usedPctCell(int64_t part, int64_t whole) {
  // The number stays unrounded while the text is whole: 1 of 3 shows "33%" but carries 33.33... A
  // part larger than the whole goes above 100.
  double p = whole > 0 ? static_cast<double>(part) / static_cast<double>(whole) * 100 : 0;
  return pctCell(pctString(static_cast<double>(part), static_cast<double>(whole)), p);
}

Cell powerCell(const std::string& state, bool isTemplate) {
  // The template check comes first, so a template never shows a power state.
  if (isTemplate) return Cell::lit("Template", Tone::Muted);
  Tone t = state == "poweredOn" ? Tone::Ok : Tone::Muted;
  std::string_view label = powerLabel(state);
  if (!label.empty()) return Cell::borrow(label, t);  // static text
  if (state.empty()) return Cell::lit("\u2014", t);
  return Cell::copy(state, t);
}

Cell hostStateCell(const inventory::Host& h) {
  // An empty connection state counts as connected. Maintenance is looked at only then, so a host
  // in any other state shows that state as critical even while in maintenance.
  if (h.ConnectionState.empty() || h.ConnectionState == "connected")
    return h.InMaintenance ? Cell::lit("Maintenance", Tone::Warn) : Cell::lit("Connected", Tone::Ok);
  return Cell::copy(h.ConnectionState, Tone::Crit);
}

State toolsState(const inventory::VM& vm) {
  const auto& t = vm.Tools;
  // The order of these tests decides the answer: template, then missing, then not running, and
  // only then the version.
  if (vm.Template) return {"Template", Tone::Muted};
  // The API spells the status "toolsNotInstalled"/"toolsNotRunning"; the
  // short forms are accepted too.
  if (t.Status == "notInstalled" || t.Status == "toolsNotInstalled" ||
      t.VersionStatus == "guestToolsNotInstalled")
    return {"Not installed", Tone::Muted};
  // Stopped tools are critical only on a running VM. One that is off falls through to its version
  // state, or to a muted "Not running" when the version is not recognised.
  bool on = vm.PoweredOn();
  if (on && (t.Status == "notRunning" || t.Status == "toolsNotRunning" ||
             t.RunningStatus == "guestToolsNotRunning"))
    return {"Not running", Tone::Crit};
  const std::string& v = t.VersionStatus;
  if (v == "guestToolsCurrent" || v == "guestToolsSupportedNew") return {"Current", Tone::Ok};
  if (v == "guestToolsUnmanaged") return {"Guest managed", Tone::Ok};
  if (v == "guestToolsNeedUpgrade" || v == "guestToolsSupportedOld") return {"Upgrade available", Tone::Warn};
  if (v == "guestToolsTooOld" || v == "guestToolsBlacklisted") return {"Outdated", Tone::Warn};
  if (v == "guestToolsTooNew") return {"Too new for host", Tone::Warn};
  return on ? State{"Unknown", Tone::Muted} : State{"Not running", Tone::Muted};
}

Cell freePctCell(int64_t free, int64_t capacity, double critBelow, double warnBelow) {
  if (capacity <= 0) return Cell::lit("Unknown", Tone::Muted);
  int64_t k = floorScaled(free, 1000, capacity);
  double p = static_cast<double>(k) / 10;
  // The tone is taken from the floored value, so it agrees with the text: with critBelow at 10,
  // 9.99% free shows "9.9%" and is critical, while exactly 10% is not.
  Tone t = p < critBelow ? Tone::Crit : p < warnBelow ? Tone::Warn : Tone::Ok;
  Cell c = Cell::copy(tenthsPct(k), t);
  c.setNum(p, UnitPercent);
  return c;
}

Cell nicSpeedCell(const inventory::HostNIC& nic) {
  int64_t s = nic.SpeedMbps;
  // A link that is down returns without a number, unlike the cells with a speed.
  if (s == 0) return Cell::lit("Link down", Tone::Crit);
  std::string text =
      s >= 1000 ? base::jsonNumber(static_cast<double>(s) / 1000.0) + " Gb/s" : fmt::format("{} Mb/s", s);
  Cell c = Cell::copy(text, s < 10000 ? Tone::Warn : Tone::None);
  c.setNum(static_cast<double>(s), UnitMbps);
  return c;
}

Cell pathStateCell(const inventory::Multipath& m) {
  // Dead paths are tested first, so a single one makes the cell critical even when other paths are
  // active.
  if (m.Dead > 0) return Cell::copy(plural(m.Dead, "dead path", "dead paths"), Tone::Crit);
  if (m.Active != 0) return Cell::copy(fmt::format("{} of {} active", m.Active, m.Paths), Tone::Ok);
  return Cell::lit("No active path", Tone::Crit);
}

Cell snapAgeCell(const base::Time& now, const base::Time& created) {
  int64_t d = days(now, created);
  Cell c = daysCell(d);
  // The tone uses whole days, so 7 days and 23 hours still count as 7. A missing or future
  // creation time gives 0 days and reads as ok.
  c.setTone(d <= 7 ? Tone::Ok : d <= 30 ? Tone::Warn : Tone::Crit);
  return c;
}

}  // namespace km::report
