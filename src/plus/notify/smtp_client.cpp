#include "plus/notify/smtp_client.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstring>

#include "plus/notify/transfer.hpp"

namespace km::plus::notify {

namespace {

struct Reader {
  const std::string* data;
  size_t at = 0;
};

size_t readBody(char* buf, size_t size, size_t n, void* arg) {
  auto* r = static_cast<Reader*>(arg);
  size_t room = size * n;
  size_t left = r->data->size() - r->at;
  size_t take = left < room ? left : room;
  std::memcpy(buf, r->data->data() + r->at, take);
  r->at += take;
  return take;
}

struct Recipients {
  curl_slist* list = nullptr;
  ~Recipients() { curl_slist_free_all(list); }
};

// The host name, when it is a plain DNS name; else "localhost".
std::string ehloName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "localhost";
  std::string name(buf);
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return "localhost";
  return name;
}

}  // namespace

base::Status sendMail(const MailSettings& s, const std::vector<std::string>& to, const std::string& mime,
                      base::Duration timeout) {
  const std::string server = s.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", s.host, s.port)
                                                                   : fmt::format("{}:{}", s.host, s.port);
  const std::string what = "send mail via " + server;
  if (to.empty()) return base::fail(what + ": no recipients");
  Transfer t("smtp,smtps", s.fingerprint, timeout);
  CURL* c = t.handle();
  if (!c) return t.perform(what);
  // The URL's path is the name EHLO gives: this computer's.
  const std::string url = (s.tls == MailTls::Implicit ? "smtps://" : "smtp://") + server + "/" + ehloName();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_USE_SSL,
                   static_cast<long>(s.tls == MailTls::StartTls ? CURLUSESSL_ALL : CURLUSESSL_NONE));
  if (!s.user.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, s.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, s.password.c_str());
  }
  const std::string from = "<" + s.from + ">";
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  Recipients rcpt;
  for (const std::string& r : to) {
    const std::string addr = "<" + r + ">";
    rcpt.list = curl_slist_append(rcpt.list, addr.c_str());
  }
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.list);
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT_ALLLOWFAILS, 0L);
  Reader reader{&mime};
  curl_easy_setopt(c, CURLOPT_READFUNCTION, readBody);
  curl_easy_setopt(c, CURLOPT_READDATA, &reader);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(mime.size()));
  return t.perform(what);
}

}  // namespace km::plus::notify
