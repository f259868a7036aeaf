#pragma once
// Small text helpers that every module shares: trimming, ASCII lower case,
// quoting with escapes, and durations rounded and written in their standard
// form. One copy each, here.
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace km::base {

// Without the ASCII white space (space, tab, line feed, carriage return,
// vertical tab, form feed) at either end.
std::string_view trimSpace(std::string_view s);
// Without the Unicode white space at either end (invalid UTF-8 is kept).
std::string_view trimUnicodeSpace(std::string_view s);

// A..Z as a..z; every other byte unchanged (no locale).
std::string asciiLower(std::string_view s);
inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Equal but for the letter case of A..Z (no locale).
bool equalFold(std::string_view a, std::string_view b);

// Whether `cp` is a bidirectional formatting character (an embedding,
// override, isolate or mark): shown, it can reorder the text around it.
bool isBidiControl(char32_t cp);
// `s` between FIRST STRONG ISOLATE and POP DIRECTIONAL ISOLATE when it holds a
// bidirectional formatting character, so that it cannot reorder the text it
// is shown in; `s` unchanged otherwise.
std::string isolateBidi(std::string_view s);

// `s` in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v,
// other control characters and invalid bytes as \xhh, C1 controls, the line
// and paragraph separators and bidirectional formatting characters as
// \uhhhh. For messages and log lines that show an input as it is.
void appendQuoted(std::string& out, std::string_view s);
std::string quoted(std::string_view s);

// `d` rounded to a multiple of `unit` (> 0), halves away from zero,
// saturating at the ends of the range.
Duration roundDuration(Duration d, Duration unit);

// The standard text form of a duration: hours, minutes and seconds with
// their unit letters, larger units left out when zero ("1h0m7.1s", "2m5s",
// "42.3s"), below a second in ms, µs or ns ("300ms", "1.5µs", "7ns"),
// "0s" for zero, a leading "-" when negative.
std::string durationText(Duration d);

}  // namespace km::base
