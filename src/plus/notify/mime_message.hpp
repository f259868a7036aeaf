#pragma once
// An e-mail message as the mail standards write it: CRLF lines, a Date and
// a Message-ID, a subject in RFC 2047 encoded words when it is not plain
// ASCII, the text in UTF-8 quoted-printable and each attachment in base64,
// every line well under 998 octets. Dot-stuffing belongs to the SMTP
// transfer, not to the message.
#include <string>
#include <vector>

#include "base/time.hpp"

namespace km::plus::notify {

struct Attachment {
  std::string fileName;     // "vc1-report-2027-01-04-0600.pdf"
  std::string contentType;  // "application/pdf"
  std::string bytes;
};

struct MailMessage {
  std::string from;
  std::vector<std::string> to;
  std::string subject;  // UTF-8
  std::string text;     // UTF-8, lines split on "\n"
  std::vector<Attachment> attachments;
};

// The whole message. `date` is written in its own zone; `messageId` is the
// id without angle brackets ("…@host").
std::string composeMime(const MailMessage& m, const base::Time& date, const std::string& messageId);

// A fresh, unguessable Message-ID under the sender's domain.
std::string newMessageId(const std::string& from);

// The pieces, exposed for tests.
std::string encodedWords(std::string_view text, size_t firstLineRoom);
std::string quotedPrintable(std::string_view text);
std::string base64Lines(std::string_view bytes);
std::string rfc5322Date(const base::Time& t);

}  // namespace km::plus::notify
