#pragma once
// Hands a composed message to the mail server of the settings over SMTP
// (libcurl: EHLO, STARTTLS or TLS from the start, AUTH with the best
// mechanism both sides offer, dot-stuffing). A message is sent to all its
// recipients or the call fails; the error never holds the password.
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "plus/notify/mail_settings.hpp"

namespace km::plus::notify {

base::Status sendMail(const MailSettings& settings, const std::vector<std::string>& to,
                      const std::string& mime, base::Duration timeout = 2 * base::kMinute);

}  // namespace km::plus::notify
