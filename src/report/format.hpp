#pragma once
// How the report's values read: sizes, speeds, days, dates, ratios and
// percentages, the thresholds that set a tone, and the number and unit each
// cell carries. Stateless; "—" stands for every unknown value.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "inventory/records.hpp"
#include "report/model.hpp"

namespace km::report {

// Saturating arithmetic: imported scan files may hold any numbers, and a sum
// or product that leaves the int64 range must not overflow.
int64_t satAdd(int64_t a, int64_t b);
int64_t satSub(int64_t a, int64_t b);
int64_t satMul(int64_t a, int64_t b);
// MiB to bytes, saturating.
inline int64_t mib(int64_t mb) { return satMul(mb, 1048576); }

// ---- Text formatters ------------------------------------------------------

// x >= 10 (or NaN): a whole number; below 10: one decimal without a trailing
// ".0". Halves round to even (12.5 -> 12, 13.5 -> 14, 1.25 -> 1.2).
std::string trimFloat(double x);
// Binary units: "0 B", "1023 B", "1.5 KiB", "10 GiB", "1.2 TiB".
std::string fmtBytes(int64_t n);
// "9999 MHz", "10 GHz", "26 GHz".
std::string fmtMHz(int64_t n);
// a / b with one decimal + " : 1" ("2.0 : 1"); "—" when b <= 0.
std::string ratio(double a, double b);
// "1 datastore", "0 datastores", "3 datastores".
std::string plural(int64_t n, std::string_view one, std::string_view many);
// One decimal, trailing ".0" removed, + "%" ("12.5%", "7%").
std::string pctText(double x);
// a / b * 100 as a whole percentage, halves to even ("83%"); "0%" when b <= 0.
std::string pctString(double a, double b);
// Whole days from t to now; 0 when t is zero or after now.
int64_t days(const base::Time& now, const base::Time& t);
// VCPU / CoresPerSocket (cores of 0 or less count as 1), at least 1.
std::string sockets(const inventory::VM& vm);
// The cores per socket as shown: CoresPerSocket, or 1 when below 1.
int64_t coresPerSocket(const inventory::VM& vm);

// Percentages rounded to one decimal: down (free space) and up (provisioned).
double floorTenth(double p);
double ceilTenth(double p);
// free / capacity * 100 rounded down to one decimal, computed exactly in
// integers (so 10 of 100 is 10, 999 of 10000 is 9.9); 0 when capacity <= 0.
double freePct(int64_t free, int64_t capacity);
// part / capacity * 100 rounded up to one decimal, exactly; 0 when capacity <= 0.
double pctCeilTenth(int64_t part, int64_t capacity);

// "On", "Off", "Suspended"; empty for any other state.
std::string_view powerLabel(std::string_view state);

// Texts used by the details.
// "YYYY-MM-DD HH:MM ZONE" in the time's own zone (abbreviation, else +hhmm);
// "—" for the zero time.
std::string fmtTime(const base::Time& t);
// "YYYY-MM-DD" in the time's own zone; "—" for the zero time.
std::string fmtDate(const base::Time& t);
// The zone of a time as shown: its abbreviation, else a sign and four digits.
std::string zoneText(const base::Time& t);
// "1 day", otherwise "<n> days" (also "0 days").
std::string daysText(int64_t d);
// The entries joined by ", "; "—" when there are none.
std::string joined(std::span<const std::string> items);
// "Yes"/"No", "Enabled"/"Disabled".
inline std::string_view yesNo(bool b) { return b ? "Yes" : "No"; }
inline std::string_view enabledText(bool b) { return b ? "Enabled" : "Disabled"; }
// A limit as read in the details: "Unlimited" when negative.
std::string limitMHz(int64_t mhz);
std::string limitMB(int64_t mb);

// ---- Text cells -----------------------------------------------------------

// A text cell holding a copy of `s`, or "—" when empty. Safe for any string.
inline Cell textCell(std::string_view s) { return s.empty() ? Cell::lit("\u2014") : Cell::copy(s); }
// A text cell that borrows `s` without copying, or "—" when empty. Only for
// strings that live as long as the report: fields of the inventory records
// the index holds (ix.inventory()) or static strings. Never for locals.
inline Cell refCell(const std::string& s) { return s.empty() ? Cell::lit("\u2014") : Cell::borrow(s); }
Cell refCell(std::string&&) = delete;
// A literal text with an optional tone ("Yes", "Enabled", ...).
inline Cell litCell(Lit s, Tone t = Tone::None) { return Cell::lit(s, t); }
// A computed text that may be empty (no "—" substitution).
inline Cell ownCell(std::string_view s, Tone t = Tone::None) { return Cell::copy(s, t); }
// "Yes" or "No", no tone.
inline Cell yesNoCell(bool b, Tone t = Tone::None) { return b ? litCell("Yes", t) : litCell("No", t); }

// ---- Number cells (number and unit, never a tone) -------------------------

Cell intCell(int64_t n);
Cell bytesCell(int64_t n);
// Mebibytes shown in byte units; the number stays in MiB.
Cell mbCell(int64_t mb);
Cell mhzCell(int64_t mhz);
// "1 day" / "<d> days".
Cell daysCell(int64_t d);
// ratio(a, b) with the unrounded quotient; "—" without a number when b <= 0.
Cell ratioCell(double a, double b);
// YYYY-MM-DD in t's own zone, seconds since 1970 (rounded down), the zone
// offset; "—" without a number for the zero time.
Cell dateCell(const base::Time& t);
// A percentage cell: the text given, the exact number, UnitPercent.
Cell pctCell(std::string_view text, double p);
// How much of a whole is used, as a percentage cell ("42%"; 0 of nothing).
Cell usedPctCell(int64_t part, int64_t whole);

// ---- State cells ----------------------------------------------------------

struct State {
  std::string_view text;  // always a static text
  report::Tone tone = Tone::None;
};

// "Template"/muted for templates; else the power label (or the state, or
// "—"), "ok" when powered on, otherwise "muted".
Cell powerCell(const std::string& state, bool isTemplate);
// "Connected"/ok, "Maintenance"/warn, or the connection state with "crit".
Cell hostStateCell(const inventory::Host& h);
// The VMware Tools state of a VM.
State toolsState(const inventory::VM& vm);
// Free space percentage floored to one decimal; "crit" below critBelow,
// "warn" below warnBelow, else "ok"; "Unknown"/muted when capacity <= 0.
Cell freePctCell(int64_t free, int64_t capacity, double critBelow, double warnBelow);
// "Link down"/crit at 0; "1 Gb/s", "2.5 Gb/s", "100 Mb/s"; warn below 10 Gb/s.
Cell nicSpeedCell(const inventory::HostNIC& nic);
// Dead paths (crit), "<a> of <p> active" (ok) or "No active path" (crit).
Cell pathStateCell(const inventory::Multipath& m);
// Age of a snapshot in days: ok up to 7, warn 8-30, crit from 31.
Cell snapAgeCell(const base::Time& now, const base::Time& created);

}  // namespace km::report
