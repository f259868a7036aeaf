/*
 * Gives levels and attribute values the text form that the buffer and the terminal handler share,
 * so both show a value alike before quoting.
 */
#include "log/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace km::log {

std::string levelName(Level level) {
  int l = static_cast<int>(level);
  // Named levels lie 4 apart, so 6 gives "WARN+2". Only levels below Debug get a minus sign, and
  // those above Error keep counting: 12 gives "ERROR+4".
  auto named = [](const char* base, int off) {
    if (off == 0) return std::string(base);
    return std::string(base) + (off > 0 ? "+" : "-") + std::to_string(off > 0 ? off : -off);
  };
  if (l < static_cast<int>(Level::Info)) return named("DEBUG", l - static_cast<int>(Level::Debug));
  if (l < static_cast<int>(Level::Warn)) return named("INFO", l - static_cast<int>(Level::Info));
  if (l < static_cast<int>(Level::Error)) return named("WARN", l - static_cast<int>(Level::Warn));
  return named("ERROR", l - static_cast<int>(Level::Error));
}

namespace {

// Shortest round-trip digits, in %e form for exponents below -4 or from 21 up,
// else in plain decimal form.
std::string floatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The longest plain form here stays well under 64 characters, since larger and smaller
  // magnitudes use an exponent. That is why the error code of to_chars is not looked at.
  char buf[64];
  double a = std::fabs(v);
  // Zero is excluded because it is below 1e-4 and would otherwise print as "0e+00". 0.00005 gives
  // "5e-05", 0.5 stays "0.5".
  bool sci = a != 0 && (a < 1e-4 || a >= 1e21);
  auto r =
      std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string valueText(const Value& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return floatText(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const base::Time& t) const { return t.rfc3339(); }
    std::string operator()(const Dur& d) const { return base::durationText(d.ns); }
    // Both handlers flatten a group into its members before asking for text, so this exists to
    // give std::visit a match for the Group alternative.
    std::string operator()(const Group&) const { return {}; }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace km::log
