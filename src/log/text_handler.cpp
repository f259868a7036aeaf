#include "log/text_handler.hpp"

#include <cstdio>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "log/text.hpp"

namespace km::log {

namespace {

bool needsQuote(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7F) return true;
      ++i;
      continue;
    }
    size_t len;
    char32_t cp = base::utf8::decode(s, i, len);
    if ((cp == base::utf8::kReplacement && len == 1) || cp < 0xA0 || cp == 0x2028 || cp == 0x2029 ||
        base::isBidiControl(cp))
      return true;
    i += len;
  }
  return false;
}

void appendText(std::string& out, std::string_view s) {
  if (needsQuote(s)) {
    base::appendQuoted(out, s);
  } else {
    out.append(s);
  }
}

// RFC 3339 with exactly three fractional digits, so the lines align.
std::string millisTime(const base::Time& t) {
  // The fraction is dropped here and put back by hand at a fixed width. "T08:15:30" is 9
  // characters, so at + 9 is just before the zone. Digits are cut, not rounded: 250,900,000 ns
  // gives ".250".
  base::Time whole = base::Time::unix(t.unixSeconds()).in(t.offset(), t.abbreviation());
  std::string out = whole.rfc3339();
  size_t at = out.find('T');
  if (at == std::string::npos || at + 9 > out.size()) return out;
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(t.nanos() / 1000000));
  out.insert(at + 9, frac);
  return out;
}

void appendAttr(std::string& line, const std::string& prefix, const Attr& a) {
  if (a.key.empty() && std::holds_alternative<std::monostate>(a.value)) return;
  if (const Group* g = std::get_if<Group>(&a.value)) {
    std::string p = a.key.empty() ? prefix : prefix + a.key + ".";
    for (const Attr& m : *g) appendAttr(line, p, m);
    return;
  }
  line.push_back(' ');
  // Prefix and key are quoted as one unit. An empty key with a value still appears, as a pair of
  // quotes.
  appendText(line, prefix + a.key);
  line.push_back('=');
  appendText(line, valueText(a.value));
}

}  // namespace

std::string TextHandler::format(const Record& r) {
  std::string line = "time=";
  line.append(millisTime(r.time));
  line.append(" level=");
  line.append(levelName(r.level));
  line.append(" msg=");
  appendText(line, r.message);
  for (const Attr& a : r.attrs) appendAttr(line, "", a);
  line.push_back('\n');
  return line;
}

void TextHandler::handle(const Record& record) {
  std::string line = format(record);
  std::lock_guard lock(mu_);
  write_(line);
}

std::shared_ptr<TextHandler> TextHandler::toStderr(Level minLevel) {
  return std::make_shared<TextHandler>(minLevel, [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
  });
}

}  // namespace km::log
