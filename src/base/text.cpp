#include "base/text.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>

#include "base/utf8.hpp"

namespace km::base {

std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trimUnicodeSpace(std::string_view s) {
  size_t len;
  while (!s.empty() && utf8::isSpace(utf8::decode(s, 0, len))) s.remove_prefix(len);
  while (!s.empty()) {
    // Back up to the first byte of the last code point (at most 4 bytes).
    size_t i = s.size() - 1;
    while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    char32_t last = utf8::decode(s, i, len);
    // The decoded code point must end exactly at the end of the view. A stray or cut-off trailing
    // sequence fails this test and stays in the text.
    if (i + len != s.size() || !utf8::isSpace(last)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  // Folding A..Z never changes the length, so unequal sizes settle it and b[i] stays in range
  // below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

bool isBidiControl(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

std::string isolateBidi(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t cp = utf8::decode(s, i, len);
    if (isBidiControl(cp)) return "\u2068" + std::string(s) + "\u2069";
    i += len ? len : 1;
  }
  return std::string(s);
}

void appendQuoted(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  auto byte = [&](unsigned char c) {
    out.append("\\x");
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xF]);
  };
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (c < 0x20 || c == 0x7F)
            byte(c);
          else
            out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    size_t len;
    const char32_t cp = utf8::decode(s, i, len);
    if (cp == utf8::kReplacement && len == 1) {
      // An invalid byte is shown by its value rather than hidden.
      byte(c);
    } else if (cp < 0xA0 || cp == 0x2028 || cp == 0x2029 || isBidiControl(cp)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out.append(buf);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

std::string quoted(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

// The remainder has the sign of d, so negatives are flipped and handled as a mirror image: with
// unit 1000, 1499 gives 1000, 1500 gives 2000 and -1500 gives -2000. A unit of zero or less
// returns d unchanged. The overflow tests shift the limit instead of d, so rounding away from zero
// cannot wrap.
Duration roundDuration(Duration d, Duration unit) {
  if (unit <= 0) return d;
  Duration r = d % unit;
  if (d < 0) {
    r = -r;
    if (r + r < unit) return d + r;
    return d < INT64_MIN + (unit - r) ? INT64_MIN : d - (unit - r);
  }
  if (r + r < unit) return d - r;
  return d > INT64_MAX - (unit - r) ? INT64_MAX : d + (unit - r);
}

std::string durationText(Duration d) {
  if (d == 0) return "0s";
  const bool neg = d < 0;
  // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude does not fit the
  // signed type.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  std::string out;  // built backwards
  // The fraction of v / 10^prec without trailing zeros (no point when zero).
  auto frac = [&out](uint64_t v, int prec) {
    // Digits come out lowest first, so zeros are skipped until the first nonzero one. For v = 1500
    // and prec = 3 this appends "5." and returns 1, which ends up as "1.5" once reversed.
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const char digit = static_cast<char>('0' + v % 10);
      print = print || digit != '0';
      if (print) out.push_back(digit);
      v /= 10;
    }
    if (print) out.push_back('.');
    return v;
  };
  auto integer = [&out](uint64_t v) {
    do {
      out.push_back(static_cast<char>('0' + v % 10));
      v /= 10;
    } while (v);
  };
  constexpr uint64_t kSec = static_cast<uint64_t>(kSecond);
  if (u < kSec) {
    int prec = 0;
    if (u < static_cast<uint64_t>(kMicrosecond)) {
      out = "sn";
    } else if (u < static_cast<uint64_t>(kMillisecond)) {
      out = "s\xB5\xC2";  // "µs", reversed byte by byte
      prec = 3;
    } else {
      out = "sm";
      prec = 6;
    }
    integer(frac(u, prec));
  } else {
    out = "s";
    // 3607.1 s leaves 3607 here, then 7 seconds, 0 minutes and 1 hour: "1h0m7.1s". Minutes are
    // written whenever hours follow, even when zero.
    u = frac(u, 9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      out.push_back('m');
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        out.push_back('h');
        integer(u);
      }
    }
  }
  // The sign goes in last because the reversal brings it to the front.
  if (neg) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace km::base
