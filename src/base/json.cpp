/*
 * Writes JSON text into a string, placing commas with the help of a small stack. first_ holds one
 * entry per open container and afterKey_ says that a value is due; comma() reads both before a key
 * or value is written. With a flush function the text gathers in own_ and is passed on in chunks,
 * checked after strings, raw values and closed containers, while numbers only add to the buffer.
 * The order of calls is not checked: each end needs its begin, and each key one value.
 */
#include "base/json.hpp"

#include <charconv>
#include <cmath>

#include "base/utf8.hpp"

namespace km::base {

void appendJsonString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;
  // Plain bytes are copied in runs: start marks the first byte not yet copied, and each escape
  // moves it past itself.
  auto flushPlain = [&](size_t i) {
    if (i > start) out.append(s.data() + start, i - start);
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flushPlain(i);
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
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
        default:
          out.append("\\u00");
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    size_t len;
    char32_t cp = utf8::decode(s, i, len);
    // The length tells a bad byte from a real U+FFFD in the text, which takes three bytes and is
    // copied unchanged.
    if (cp == utf8::kReplacement && len == 1) {
      flushPlain(i);
      out.append("\xEF\xBF\xBD");
      i += 1;
      start = i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      flushPlain(i);
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  flushPlain(s.size());
  out.push_back('"');
}

void appendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r =
      std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // to_chars writes at least two exponent digits, so 1e-07 is cut to 1e-7 while 1e-10 stays. Large
  // values start at 1e+21 and need no cut.
  if (sci && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

std::string jsonNumber(double v) {
  std::string s;
  appendJsonNumber(s, v);
  return s;
}

// In {"a":1,"b":2} the key a clears the container's first_ entry, the value 1 only clears
// afterKey_, and the key b then adds the comma.
void JsonWriter::comma() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_->push_back(',');
    first_.back() = false;
  }
}

void JsonWriter::beginObject() {
  comma();
  out_->push_back('{');
  first_.push_back(true);
}

void JsonWriter::endObject() {
  out_->push_back('}');
  first_.pop_back();
  maybeFlush();
}

void JsonWriter::beginArray() {
  comma();
  out_->push_back('[');
  first_.push_back(true);
}

void JsonWriter::endArray() {
  out_->push_back(']');
  first_.pop_back();
  maybeFlush();
}

void JsonWriter::key(std::string_view k) {
  comma();
  appendJsonString(*out_, k);
  out_->push_back(':');
  afterKey_ = true;
}

void JsonWriter::str(std::string_view v) {
  comma();
  appendJsonString(*out_, v);
  maybeFlush();
}

void JsonWriter::i64(int64_t v) {
  comma();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
}

void JsonWriter::u64(uint64_t v) {
  comma();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
}

void JsonWriter::f64(double v) {
  comma();
  appendJsonNumber(*out_, v);
}

void JsonWriter::boolean(bool v) {
  comma();
  out_->append(v ? "true" : "false");
}

void JsonWriter::null() {
  comma();
  out_->append("null");
}

void JsonWriter::time(const Time& t) {
  comma();
  out_->push_back('"');
  out_->append(t.rfc3339());
  out_->push_back('"');
}

void JsonWriter::raw(std::string_view json) {
  comma();
  out_->append(json);
  maybeFlush();
}

void JsonWriter::finish() {
  out_->push_back('\n');
  flush();
}

void JsonWriter::flush() {
  if (flush_ && !own_.empty()) {
    // After stop() the buffer is still emptied, so it does not keep growing for a reader who has
    // gone.
    if (!stopped_) flush_(own_);
    own_.clear();
  }
}

}  // namespace km::base
