#include "plus/notify/mail_settings.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/text.hpp"
#include "stores/files.hpp"
#include "vsphere/trust.hpp"

namespace km::plus::notify {

namespace {

constexpr size_t kMaxPasswordFileBytes = 64 * 1024;

bool loopbackHost(std::string_view host) {
  if (base::equalFold(host, "localhost")) return true;
  if (host == "::1") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// "host:port", "[v6]:port".
base::Status splitHostPort(std::string_view text, std::string& host, uint16_t& port) {
  std::string_view portText;
  if (text.starts_with("[")) {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return base::fail("-smtp must be HOST:PORT");
    host = std::string(text.substr(1, close - 1));
    portText = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon)
      return base::fail("-smtp must be HOST:PORT");
    host = std::string(text.substr(0, colon));
    portText = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
  if (host.empty() || ec != std::errc() || end != portText.data() + portText.size() || value == 0 ||
      value > 65535)
    return base::fail("-smtp must be HOST:PORT, the port from 1 to 65535");
  if (host.find_first_of(" /\\@\r\n\t") != std::string::npos) return base::fail("-smtp: invalid host name");
  port = static_cast<uint16_t>(value);
  return {};
}

}  // namespace

std::optional<MailTls> parseMailTls(std::string_view s) {
  if (s == "starttls") return MailTls::StartTls;
  if (s == "implicit") return MailTls::Implicit;
  if (s == "none") return MailTls::None;
  return std::nullopt;
}

bool validAddress(std::string_view a) {
  if (a.empty() || a.size() > 254) return false;
  size_t at = a.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == a.size()) return false;
  for (char c : a)
    if (static_cast<unsigned char>(c) <= ' ' || c == '<' || c == '>' || c == ',' || c == ';' || c == '"' ||
        c == '(' || c == ')' || c == '\\' || c == 0x7f)
      return false;
  return a.find('@') == at;
}

base::Result<std::string> readPasswordFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::fail(stores::sysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return base::fail(stores::sysError("stat", path, e));
  }
  auto refuse = [&](std::string why) {
    ::close(fd);
    return base::fail(std::move(why));
  };
  if (!S_ISREG(st.st_mode))
    return refuse(fmt::format("the SMTP password file {} is not a regular file", path));
  if (st.st_uid != ::geteuid())
    return refuse(fmt::format("the SMTP password file {} belongs to another user", path));
  if (st.st_mode & (S_IRWXG | S_IRWXO))
    return refuse(fmt::format(
        "the SMTP password file {} may be read or written by other users: make it private with chmod 600 {}",
        path, base::quoted(path)));
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::fail(stores::sysError("read", path, e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxPasswordFileBytes)
      return refuse(fmt::format("the SMTP password file {} is too large", path));
  }
  ::close(fd);
  std::string_view line = text;
  if (size_t nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) return base::fail(fmt::format("the SMTP password file {} is empty", path));
  return std::string(line);
}

base::Result<std::optional<MailSettings>> mailSettings(const MailFlags& f) {
  if (f.smtp.empty()) {
    std::pair<const char*, const std::string*> only[] = {{"smtp-user", &f.user},
                                                         {"smtp-password-file", &f.passwordFile},
                                                         {"mail-from", &f.from},
                                                         {"smtp-tls", &f.tls},
                                                         {"smtp-fingerprint", &f.fingerprint}};
    for (auto [name, value] : only)
      if (!value->empty()) return base::fail(fmt::format("-{} needs -smtp HOST:PORT, the mail server", name));
    return std::nullopt;
  }
  MailSettings s;
  if (auto st = splitHostPort(f.smtp, s.host, s.port); !st) return base::fail(st.error());
  auto tls = parseMailTls(f.tls.empty() ? "starttls" : f.tls);
  if (!tls) return base::fail("-smtp-tls must be starttls, implicit or none");
  s.tls = *tls;
  if (s.tls == MailTls::None && !loopbackHost(s.host))
    return base::fail(
        "-smtp-tls none sends mail in the clear and is only allowed for a mail server on this computer "
        "(127.0.0.1, ::1 or localhost)");
  if (f.from.empty()) return base::fail("-mail-from is required with -smtp: the sender's address");
  if (!validAddress(f.from))
    return base::fail("-mail-from must be a plain address such as kestrelmark@example.com");
  s.from = f.from;
  if (f.user.empty() != f.passwordFile.empty())
    return base::fail("-smtp-user and -smtp-password-file go together");
  if (!f.user.empty()) {
    if (f.user.find_first_of("\r\n") != std::string::npos) return base::fail("-smtp-user: invalid user name");
    auto password = readPasswordFile(f.passwordFile);
    if (!password) return base::fail(password.error());
    s.user = f.user;
    s.password = std::move(*password);
  }
  if (!f.fingerprint.empty()) {
    if (s.tls == MailTls::None) return base::fail("-smtp-fingerprint needs -smtp-tls starttls or implicit");
    auto fp = vsphere::parseFingerprint(f.fingerprint);
    if (!fp) return base::fail(base::Error::wrap("-smtp-fingerprint", fp.error()));
    s.fingerprint = *fp;
  }
  return std::optional<MailSettings>(std::move(s));
}

}  // namespace km::plus::notify
