#include "base/utf8.hpp"

namespace km::base::utf8 {

// The caller must keep i below s.size(), because the first byte is read before any length check.
char32_t decode(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c0 = b(0);
  len = 1;
  if (c0 < 0x80) return c0;
  size_t n = s.size() - i;
  // C0 and C1 could only spell values below 0x80 in two bytes, so they fall through to the final
  // return as invalid.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (n >= 2 && (b(1) & 0xC0) == 0x80) {
      len = 2;
      return (char32_t(c0 & 0x1F) << 6) | (b(1) & 0x3F);
    }
    return kReplacement;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (n < 3) return kReplacement;
    unsigned char c1 = b(1);
    // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F a
    // surrogate: ED A0 80 would be U+D800.
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || (b(2) & 0xC0) != 0x80) return kReplacement;
    len = 3;
    return (char32_t(c0 & 0x0F) << 12) | (char32_t(c1 & 0x3F) << 6) | (b(2) & 0x3F);
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (n < 4) return kReplacement;
    unsigned char c1 = b(1);
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
    // U+10FFFF.
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || (b(2) & 0xC0) != 0x80 || (b(3) & 0xC0) != 0x80) return kReplacement;
    len = 4;
    return (char32_t(c0 & 0x07) << 18) | (char32_t(c1 & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
           (b(3) & 0x3F);
  }
  return kReplacement;
}

void append(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    if (decode(s, i, len) == kReplacement && len == 1) return false;
    i += len;
  }
  return true;
}

std::string sanitize(std::string_view s) {
  if (valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t cp = decode(s, i, len);
    if (cp == kReplacement && len == 1)
      append(out, kReplacement);
    else
      out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string_view truncateBytes(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    decode(s, i, len);
    // With "aé" and maxBytes 2, the é would end at byte 3, so only "a" is kept.
    if (i + len > maxBytes) break;
    i += len;
  }
  return s.substr(0, i);
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len;
    decode(s, i, len);
    i += len;
  }
  return n;
}

std::string ellipsize(std::string_view s, size_t maxRunes) {
  size_t i = 0, count = 0, cut = 0;
  while (i < s.size()) {
    size_t len;
    decode(s, i, len);
    i += len;
    // For "abcd" and maxRunes 3, cut becomes 2 at the second code point and the fourth triggers
    // the return of "ab…". A limit of 0 or 1 leaves only the ellipsis when the text is too long.
    if (++count + 1 == maxRunes) cut = i;
    if (count > maxRunes) return std::string(s.substr(0, maxRunes > 1 ? cut : 0)) + "\u2026";
  }
  return std::string(s);
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

size_t utf16Length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t cp = decode(s, i, len);
    // Code points from U+10000 up need a surrogate pair in UTF-16.
    n += cp >= 0x10000 ? 2 : 1;
    i += len;
  }
  return n;
}

std::string_view truncateUTF16(std::string_view s, size_t maxUnits) {
  size_t units = 0, i = 0;
  while (i < s.size()) {
    size_t len;
    char32_t cp = decode(s, i, len);
    size_t u = cp >= 0x10000 ? 2 : 1;
    if (units + u > maxUnits) break;
    units += u;
    i += len;
  }
  return s.substr(0, i);
}

char32_t lowerRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;
  // Latin Extended-A and -B pairs: upper case even, lower odd (with the
  // runs where the pairs start on an odd code point).
  if (r >= 0x100 && r <= 0x17F) {
    if (r == 0x130) return 'i';
    if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r & 1) ? r + 1 : r;
    if (r == 0x178) return 0xFF;
    if (r == 0x138 || r == 0x149 || r == 0x17F) return r;
    return (r & 1) ? r : r + 1;
  }
  if (r >= 0x1CD && r <= 0x1DC) return (r & 1) ? r + 1 : r;
  if (r >= 0x1DE && r <= 0x1EF) return (r & 1) ? r : r + 1;
  if (r >= 0x1F8 && r <= 0x21F) return (r & 1) ? r : r + 1;
  if (r >= 0x1E00 && r <= 0x1EFF && r != 0x1E9E && !(r >= 0x1E96 && r <= 0x1E9F)) return (r & 1) ? r : r + 1;
  // Greek.
  if (r == 0x386) return 0x3AC;
  if (r >= 0x388 && r <= 0x38A) return r + 37;
  if (r == 0x38C) return 0x3CC;
  if (r == 0x38E || r == 0x38F) return r + 63;
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
  // Cyrillic.
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if ((r >= 0x460 && r <= 0x481) || (r >= 0x48A && r <= 0x4BF) || (r >= 0x4D0 && r <= 0x52F))
    return (r & 1) ? r : r + 1;
  if (r == 0x4C0) return 0x4CF;
  if (r >= 0x4C1 && r <= 0x4CE) return (r & 1) ? r + 1 : r;
  // Armenian, full-width Latin.
  if (r >= 0x531 && r <= 0x556) return r + 48;
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 32;
  return r;
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 1;
    append(out, lowerRune(decode(s, i, len)));
    i += len;
  }
  return out;
}

}  // namespace km::base::utf8
