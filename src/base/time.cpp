/*
 * Converts between instants, calendar fields and RFC 3339 text. An instant is a count of seconds
 * from 1970 in UTC plus a nanosecond part from 0 to 999999999; the offset and abbreviation only
 * change how it is shown. Calendar input is turned into a day count, shifted to UTC and normalised
 * by unix(), while civil() goes the other way and feeds rfc3339(). Local time relies on the C
 * library's zone rules.
 */
#include "base/time.hpp"

#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>

namespace km::base {

// Howard Hinnant's civil-date algorithms.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years start in March here, which puts the leap day at the very end of a year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down; yoe then
  // stays within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 gives the days before a month: 0 for March, 31
  // for April, 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01 the era is 4 and doe is 135080, so the sum
  // is 719468 and the result 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. On the last day of an era, 146096 - 100 + 4 -
  // 1 = 145999 gives year 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  y += m <= 2;
}

namespace {
// Rounds down where plain division truncates, for b > 0 leaving a remainder that is never
// negative: floorDiv(-1, 86400) is -1, with 86399 left over.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
}  // namespace

Time Time::unix(int64_t sec, int64_t nsec) {
  Time t;
  int64_t carry = floorDiv(nsec, kSecond);
  t.sec_ = sec + carry;
  // Any nsec is accepted: unix(0, -1) becomes second -1 with 999999999 nanoseconds.
  t.nsec_ = static_cast<int32_t>(nsec - carry * kSecond);
  std::memcpy(t.abbr_, "UTC", 4);
  return t;
}

Time Time::now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fromUnixNanos(ns);
}

Time Time::nowLocal() { return now().local(); }

Time Time::fromCivil(int64_t year, int month, int day, int hour, int minute, int second, int32_t nsec,
                     int32_t offset, std::string_view abbr) {
  // Normalise the month so that month arithmetic can overflow freely.
  int64_t m0 = static_cast<int64_t>(month) - 1;
  // Month 14 of 2023 becomes February 2024, and month 0 becomes December of the year before.
  year += floorDiv(m0, 12);
  m0 -= floorDiv(m0, 12) * 12;
  // The day is added as a distance from the first of the month, so day 0 is the last day of the
  // previous month.
  int64_t days = daysFromCivil(year, static_cast<unsigned>(m0 + 1), 1) + (day - 1);
  int64_t secs =
      days * 86400 + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 + second;
  // The fields are wall-clock time at the offset, so it is subtracted to reach UTC; in() then
  // attaches it without moving the instant.
  Time t = unix(secs - offset, nsec);
  return t.in(offset, abbr);
}

int64_t Time::unixNanos() const {
  // Stopping a second short of the limit leaves room to add nsec_ without overflow.
  constexpr int64_t maxSec = std::numeric_limits<int64_t>::max() / kSecond - 1;
  if (sec_ > maxSec) return std::numeric_limits<int64_t>::max();
  if (sec_ < -maxSec) return std::numeric_limits<int64_t>::min();
  return sec_ * kSecond + nsec_;
}

Time Time::in(int32_t offset, std::string_view abbr) const {
  Time t = *this;
  t.offset_ = offset;
  std::memset(t.abbr_, 0, sizeof t.abbr_);
  // A long abbreviation is cut, keeping the final zero byte that strcmp in identical() needs.
  if (!abbr.empty()) std::memcpy(t.abbr_, abbr.data(), std::min(abbr.size(), sizeof t.abbr_ - 1));
  return t;
}

Time Time::local() const {
  if (isZero()) return *this;
  // The offset is looked up for this instant, so daylight saving time follows the date held, not
  // today's.
  ZoneInfo z = localZoneAt(sec_);
  return in(z.offset, z.abbr);
}

Time Time::add(Duration d) const {
  Time t = *this;
  // The remainder keeps the sign of d, so the carry is -1, 0 or 1. With nsec_ 200 and d = -300,
  // the carry is -1 and 999999900 is left.
  int64_t carry = floorDiv(static_cast<int64_t>(nsec_) + (d % kSecond), kSecond);
  t.sec_ = sec_ + d / kSecond + carry;
  t.nsec_ = static_cast<int32_t>(static_cast<int64_t>(nsec_) + (d % kSecond) - carry * kSecond);
  return t;
}

Duration Time::sub(const Time& o) const {
  // The 128-bit type holds differences beyond the range of Duration, which are then clamped.
  __int128 d = (static_cast<__int128>(sec_) - o.sec_) * kSecond + (nsec_ - o.nsec_);
  if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

Civil Time::civil() const {
  int64_t s = sec_ + offset_;
  int64_t days = floorDiv(s, 86400);
  int64_t rem = s - days * 86400;
  Civil c;
  unsigned m, d;
  civilFromDays(days, c.year, m, d);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  // Sunday is 0. Day 0 gives 11 % 7 = 4, and day -1 gives 10 % 7 = 3; adding 11 keeps the operand
  // positive before 1970.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  c.yearDay = static_cast<int>(days - daysFromCivil(c.year, 1, 1) + 1);
  return c;
}

bool Time::identical(const Time& o) const {
  return *this == o && offset_ == o.offset_ && std::strcmp(abbr_, o.abbr_) == 0;
}

namespace {
void put(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  bool neg = v < 0;
  // Adding 1 before negating avoids overflow for the smallest int64_t.
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  while (n < width) buf[n++] = '0';
  if (neg) out.push_back('-');
  while (n) out.push_back(buf[--n]);
}
}  // namespace

std::string Time::rfc3339() const {
  Civil c = civil();
  std::string out;
  out.reserve(36);
  put(out, c.year, 4);
  out.push_back('-');
  put(out, c.month, 2);
  out.push_back('-');
  put(out, c.day, 2);
  out.push_back('T');
  put(out, c.hour, 2);
  out.push_back(':');
  put(out, c.minute, 2);
  out.push_back(':');
  put(out, c.second, 2);
  if (nsec_ != 0) {
    char frac[10];
    int32_t v = nsec_;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    // nsec_ is not zero, so at least one digit remains: 120000000 prints as ".12".
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, len);
  }
  if (offset_ == 0) {
    out.push_back('Z');
  } else {
    int32_t off = offset_;
    out.push_back(off < 0 ? '-' : '+');
    if (off < 0) off = -off;
    put(out, off / 3600, 2);
    out.push_back(':');
    put(out, off / 60 % 60, 2);
  }
  return out;
}

Result<Time> Time::parseRFC3339(std::string_view s) {
  auto bad = [&] { return fail("parsing time \"" + std::string(s) + "\" as RFC 3339"); };
  size_t i = 0;
  // Reads exactly n digits and moves i only on success.
  auto digits = [&](int n, int64_t& v) {
    if (i + n > s.size()) return false;
    v = 0;
    for (int k = 0; k < n; ++k) {
      char ch = s[i + k];
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + (ch - '0');
    }
    i += n;
    return true;
  };
  auto lit = [&](char ch) {
    if (i < s.size() && s[i] == ch) {
      ++i;
      return true;
    }
    return false;
  };
  int64_t y, mo, d, h, mi, se;
  if (!digits(4, y) || !lit('-') || !digits(2, mo) || !lit('-') || !digits(2, d)) return bad();
  if (!(lit('T') || lit('t'))) return bad();
  if (!digits(2, h) || !lit(':') || !digits(2, mi) || !lit(':') || !digits(2, se)) return bad();
  int32_t nsec = 0;
  if (lit('.')) {
    int n = 0;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are consumed but dropped, not rounded; ".25" gives 200000000 +
      // 50000000.
      if (n < 9) {
        nsec += static_cast<int32_t>((s[i] - '0') * scale);
        scale /= 10;
      }
      ++n;
      ++i;
    }
    if (n == 0) return bad();
  }
  int32_t offset = 0;
  if (lit('Z') || lit('z')) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    bool neg = s[i] == '-';
    ++i;
    int64_t oh, om;
    if (!digits(2, oh) || !lit(':') || !digits(2, om) || oh > 23 || om > 59) return bad();
    offset = static_cast<int32_t>(oh * 3600 + om * 60);
    if (neg) offset = -offset;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // fromCivil would quietly roll month 13 or hour 24 over, so ranges are checked first. February
  // passes with 29 here and the leap year is tested below.
  if (mo < 1 || mo > 12 || d < 1 || d > mdays[mo - 1] || h > 23 || mi > 59 || se > 59) return bad();
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return bad();
  return fromCivil(y, static_cast<int>(mo), static_cast<int>(d), static_cast<int>(h), static_cast<int>(mi),
                   static_cast<int>(se), nsec, offset, offset == 0 ? "UTC" : "");
}

ZoneInfo localZoneAt(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  ZoneInfo z;
  if (localtime_r(&t, &tm)) {
    z.offset = static_cast<int32_t>(tm.tm_gmtoff);
    if (tm.tm_zone) z.abbr = tm.tm_zone;
  }
  return z;
}

Time localFromCivil(int64_t year, int month, int day, int hour, int minute, int second, int32_t nsec) {
  std::tm tm{};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving time applies to these fields.
  tm.tm_isdst = -1;
  std::time_t t = mktime(&tm);
  return Time::unix(static_cast<int64_t>(t), nsec).local();
}

}  // namespace km::base
