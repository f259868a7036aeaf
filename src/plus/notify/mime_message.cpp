#include "plus/notify/mime_message.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>

namespace km::plus::notify {

namespace {

constexpr size_t kBase64Line = 76;  // characters of base64 per line, as MIME asks
constexpr size_t kQpLine = 76;      // including the soft break's "="

bool plainAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Bytes of a UTF-8 sequence starting with `lead` (1 for a stray byte).
size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xf0 && lead < 0xf8) return 4;
  if (lead >= 0xe0) return lead < 0xf0 ? 3 : 1;
  if (lead >= 0xc0) return 2;
  return 1;
}

std::string hexByte(unsigned char c) { return fmt::format("={:02X}", c); }

std::string hexToken(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// A header value safe to write as it is: no line breaks can reach the header.
std::string oneLine(std::string_view s) {
  std::string out;
  for (char c : s) out += (c == '\r' || c == '\n') ? ' ' : c;
  return out;
}

}  // namespace

std::string encodedWords(std::string_view text, size_t firstLineRoom) {
  if (plainAscii(text) && text.size() <= firstLineRoom) return std::string(text);
  // Encoded words of at most 75 characters, each holding whole UTF-8
  // sequences, folded onto lines of their own.
  constexpr size_t kMaxRawPerWord = 42;  // 56 base64 characters: with "Subject: ", a line of 77
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = i;
    while (end < text.size()) {
      size_t len = sequenceLength(static_cast<unsigned char>(text[end]));
      if (end + len > text.size()) len = text.size() - end;
      if (end + len - i > kMaxRawPerWord) break;
      end += len;
    }
    if (end == i) end = i + 1;
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base64(text.substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

std::string quotedPrintable(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string encoded;
    size_t col = 0;
    for (size_t k = 0; k < line.size(); ++k) {
      unsigned char c = static_cast<unsigned char>(line[k]);
      bool last = k + 1 == line.size();
      std::string piece;
      // Blanks at a line's end and a leading dot are encoded: relays may drop
      // the one and mistake the other.
      if ((c == ' ' || c == '\t') && last)
        piece = hexByte(c);
      else if (c == '.' && col == 0)
        piece = hexByte(c);
      else if ((c >= 33 && c <= 126 && c != '=') || c == ' ' || c == '\t')
        piece = std::string(1, static_cast<char>(c));
      else
        piece = hexByte(c);
      if (col + piece.size() > kQpLine - 1) {
        encoded += "=\r\n";
        col = 0;
        if (piece == ".") piece = hexByte('.');
      }
      encoded += piece;
      col += piece.size();
    }
    out += encoded;
    if (nl == std::string_view::npos) break;
    out += "\r\n";
    start = nl + 1;
  }
  return out;
}

std::string base64Lines(std::string_view bytes) {
  std::string all = base64(bytes);
  std::string out;
  out.reserve(all.size() + all.size() / kBase64Line * 2 + 2);
  for (size_t i = 0; i < all.size(); i += kBase64Line) {
    out.append(all, i, kBase64Line);
    out += "\r\n";
  }
  return out;
}

std::string rfc5322Date(const base::Time& t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const base::Civil c = t.civil();
  int32_t off = t.offset() / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}", kDays[c.weekday], c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second, sign, off / 60, off % 60);
}

std::string newMessageId(const std::string& from) {
  size_t at = from.rfind('@');
  std::string domain = at == std::string::npos ? std::string("kestrelmark.invalid") : from.substr(at + 1);
  return hexToken(16) + "@" + domain;
}

std::string composeMime(const MailMessage& m, const base::Time& date, const std::string& messageId) {
  std::string out;
  out += "From: " + oneLine(m.from) + "\r\n";
  std::string to;
  for (const std::string& r : m.to) to += (to.empty() ? "" : ",\r\n ") + oneLine(r);
  out += "To: " + to + "\r\n";
  out += "Subject: " + encodedWords(oneLine(m.subject), 78 - 9) + "\r\n";
  out += "Date: " + rfc5322Date(date) + "\r\n";
  out += "Message-ID: <" + oneLine(messageId) + ">\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Auto-Submitted: auto-generated\r\n";
  const std::string textPart =
      "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
      quotedPrintable(m.text) + "\r\n";
  if (m.attachments.empty()) return out + textPart;
  const std::string boundary = "=_km_" + hexToken(12);
  out += "Content-Type: multipart/mixed;\r\n boundary=\"" + boundary + "\"\r\n\r\n";
  out += "This is a message in MIME format.\r\n";
  out += "--" + boundary + "\r\n" + textPart;
  for (const Attachment& a : m.attachments) {
    // File names are the program's own ASCII names; anything else is made safe.
    std::string name;
    for (char c : a.fileName) name += (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ? c : '_';
    out += "--" + boundary + "\r\n";
    // Parameters on lines of their own keep the header lines short.
    out += "Content-Type: " + a.contentType + ";\r\n name=\"" + name + "\"\r\n";
    out += "Content-Transfer-Encoding: base64\r\n";
    out += "Content-Disposition: attachment;\r\n filename=\"" + name + "\"\r\n\r\n";
    out += base64Lines(a.bytes);
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace km::plus::notify
