#pragma once
// An instant with the zone it was observed in. Seconds and nanoseconds since
// 1970-01-01T00:00:00Z, the zone's offset east of UTC in seconds and, when
// known, the zone's abbreviation ("CET", "PDT"). A default Time is the zero
// time 0001-01-01T00:00:00Z, which means "unknown".
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace km::base {

// Nanoseconds, signed.
using Duration = int64_t;
constexpr Duration kNanosecond = 1;
constexpr Duration kMicrosecond = 1000;
constexpr Duration kMillisecond = 1000 * kMicrosecond;
constexpr Duration kSecond = 1000 * kMillisecond;
constexpr Duration kMinute = 60 * kSecond;
constexpr Duration kHour = 60 * kMinute;

// Calendar fields of an instant in its own zone.
struct Civil {
  int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0, minute = 0, second = 0;
  int32_t nanosecond = 0;
  int weekday = 1;  // 0 = Sunday
  int yearDay = 1;  // 1..366
};

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d);
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

class Time {
 public:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  Time() = default;
  static Time unix(int64_t sec, int64_t nsec = 0);  // UTC, nsec normalised
  static Time fromUnixNanos(int64_t ns) { return unix(0, ns); }
  // Wall clock, UTC.
  static Time now();
  // Wall clock in the machine's local zone (offset and abbreviation).
  static Time nowLocal();
  // From calendar fields in a zone with a fixed offset.
  static Time fromCivil(int64_t year, int month, int day, int hour, int minute, int second, int32_t nsec = 0,
                        int32_t offset = 0, std::string_view abbr = {});

  bool isZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t unixSeconds() const { return sec_; }
  int32_t nanos() const { return nsec_; }
  // Nanoseconds since 1970 (saturates outside the int64 range).
  int64_t unixNanos() const;
  int32_t offset() const { return offset_; }
  std::string_view abbreviation() const { return std::string_view(abbr_); }

  // The same instant shown in another zone.
  Time in(int32_t offset, std::string_view abbr = {}) const;
  Time utc() const { return in(0, "UTC"); }
  // The same instant in the machine's local zone.
  Time local() const;

  Time add(Duration d) const;
  // this - other, saturating.
  Duration sub(const Time& other) const;
  Civil civil() const;

  // RFC 3339 with fractional seconds trimmed of trailing zeros, "Z" for a
  // zero offset: 2024-03-01T08:15:30.25+01:00.
  std::string rfc3339() const;
  // Accepts RFC 3339 with any number of fractional digits.
  static Result<Time> parseRFC3339(std::string_view s);

  // Instants compare by the moment they name, not by zone.
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }
  // Same instant, offset and abbreviation.
  bool identical(const Time& o) const;

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
  char abbr_[8] = {};
};

// The local zone at an instant: offset east of UTC and abbreviation.
struct ZoneInfo {
  int32_t offset = 0;
  std::string abbr;
};
ZoneInfo localZoneAt(int64_t unixSeconds);
// The instant whose local wall-clock reading is the given civil time (as
// mktime does: a time in a gap moves forward, an ambiguous one takes the
// first reading).
Time localFromCivil(int64_t year, int month, int day, int hour, int minute, int second, int32_t nsec = 0);

}  // namespace km::base
