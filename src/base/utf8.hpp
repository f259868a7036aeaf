#pragma once
// UTF-8 helpers. Invalid sequences decode as U+FFFD one byte at a time, as
// Go's decoder does, so cuts and replacements match across the program.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace km::base::utf8 {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at s[i]; sets `len` to the bytes consumed (1 for an
// invalid byte, which yields U+FFFD).
char32_t decode(std::string_view s, size_t i, size_t& len);
void append(std::string& out, char32_t cp);
bool valid(std::string_view s);
// A copy with every invalid sequence replaced by U+FFFD.
std::string sanitize(std::string_view s);
// The longest prefix of at most `maxBytes` bytes that does not split a character.
std::string_view truncateBytes(std::string_view s, size_t maxBytes);
// Number of code points (invalid bytes count one each).
size_t runeCount(std::string_view s);
// `s` when it has at most `maxRunes` code points, else its first
// maxRunes - 1 followed by "…" (so the result has maxRunes).
std::string ellipsize(std::string_view s, size_t maxRunes);
// Unicode white space (the White_Space property, as most standard libraries
// read it: tab, line feed, vertical tab, form feed, carriage return, space,
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000).
bool isSpace(char32_t r);
// The lower-case form of a letter for the scripts names are written in
// (Latin, Greek, Cyrillic, Armenian, full-width Latin); others unchanged.
char32_t lowerRune(char32_t r);
// `s` with every letter in its lower-case form (invalid bytes as U+FFFD).
std::string lower(std::string_view s);
// Length in UTF-16 code units.
size_t utf16Length(std::string_view s);
// The longest prefix whose UTF-16 length is at most `maxUnits`.
std::string_view truncateUTF16(std::string_view s, size_t maxUnits);

}  // namespace km::base::utf8
