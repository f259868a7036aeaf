#pragma once
// How the service sends mail, as the administrator set it on the command
// line (never through the page): the relay, its account, the sender, how the
// connection is secured and, for a certificate the system does not trust, its
// pinned fingerprint. The password comes from a file only its owner may read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace km::plus::notify {

enum class MailTls { StartTls, Implicit, None };
std::optional<MailTls> parseMailTls(std::string_view s);  // "starttls", "implicit", "none"

// The flags' texts as given.
struct MailFlags {
  std::string smtp;          // HOST:PORT
  std::string user;          // -smtp-user
  std::string passwordFile;  // -smtp-password-file
  std::string from;          // -mail-from
  std::string tls;           // -smtp-tls, "" for starttls
  std::string fingerprint;   // -smtp-fingerprint
};

struct MailSettings {
  std::string host;  // as given; IPv6 without brackets
  uint16_t port = 0;
  std::string user;
  std::string password;
  std::string from;
  MailTls tls = MailTls::StartTls;
  std::string fingerprint;  // canonical form, or ""
};

// The settings of the flags: none when -smtp is not given (and then no other
// mail flag may be). Errors say which flag is wrong and how to mend it.
base::Result<std::optional<MailSettings>> mailSettings(const MailFlags& flags);

// The first line of `path`, which must be a regular file of the current user
// that nobody else may read or write.
base::Result<std::string> readPasswordFile(const std::string& path);

// A plain address ("name@example.com"): no display name, no blanks or angle
// brackets, one "@" with text on both sides.
bool validAddress(std::string_view address);

}  // namespace km::plus::notify
