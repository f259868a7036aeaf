// The mail flags as the administrator gives them, the owner-only password
// file, the retry schedule, webhook URLs and what a composed message reads as
// to Python's email package.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "plus/notify/courier.hpp"
#include "plus/notify/mail_settings.hpp"
#include "plus/notify/mime_message.hpp"
#include "plus/notify/peers.hpp"
#include "plus/notify/webhook.hpp"
#include "unit/stores/temp_dir.hpp"

namespace km::plus::notify {
namespace {

using stores::testing::TempDir;

std::string writeSecret(const TempDir& dir, const std::string& name, const std::string& text, mode_t mode) {
  std::string path = dir / name;
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
  return path;
}

TEST(MailSettings, FlagsAreCheckedAtStart) {
  TempDir dir;
  const std::string good = writeSecret(dir, "pw", "relay pass\nignored line\n", 0600);
  const std::string shared = writeSecret(dir, "pw-shared", "relay pass\n", 0640);
  const std::string empty = writeSecret(dir, "pw-empty", "\n", 0600);
  struct Case {
    MailFlags flags;
    std::string error;  // a part of the error, "" when valid
  };
  const std::string fp(64, 'a');
  const Case cases[] = {
      {{"", "", "", "", "", ""}, ""},
      {{"", "", "", "a@example.com", "", ""}, "-mail-from needs -smtp"},
      {{"mail.example.com:587", "", "", "a@example.com", "", ""}, ""},
      {{"mail.example.com", "", "", "a@example.com", "", ""}, "HOST:PORT"},
      {{"mail.example.com:0", "", "", "a@example.com", "", ""}, "HOST:PORT"},
      {{"mail.example.com:587", "", "", "", "", ""}, "-mail-from is required"},
      {{"mail.example.com:587", "", "", "Ops <a@example.com>", "", ""}, "plain address"},
      {{"mail.example.com:587", "", "", "a@example.com", "tls", ""}, "starttls, implicit or none"},
      {{"mail.example.com:25", "", "", "a@example.com", "none", ""},
       "only allowed for a mail server on this computer"},
      {{"127.0.0.1:25", "", "", "a@example.com", "none", ""}, ""},
      {{"[::1]:25", "", "", "a@example.com", "none", ""}, ""},
      {{"localhost:25", "", "", "a@example.com", "none", ""}, ""},
      {{"mail.example.com:587", "kestrel", "", "a@example.com", "", ""}, "go together"},
      {{"mail.example.com:587", "kestrel", good, "a@example.com", "", ""}, ""},
      {{"mail.example.com:587", "kestrel", shared, "a@example.com", "", ""}, "chmod 600"},
      {{"mail.example.com:587", "kestrel", empty, "a@example.com", "", ""}, "is empty"},
      {{"mail.example.com:587", "kestrel", dir / "missing", "a@example.com", "", ""}, "missing"},
      {{"mail.example.com:465", "", "", "a@example.com", "implicit", fp}, ""},
      {{"mail.example.com:465", "", "", "a@example.com", "implicit", "abc"}, "-smtp-fingerprint"},
  };
  for (const Case& c : cases) {
    auto got = mailSettings(c.flags);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.flags.smtp << " " << c.flags.tls << ": " << (got ? "" : got.error().message());
    } else {
      ASSERT_FALSE(got) << c.flags.smtp << " " << c.flags.tls << " should fail with " << c.error;
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
      // An error never shows the password.
      EXPECT_EQ(got.error().message().find("relay pass"), std::string::npos);
    }
  }
  auto s = mailSettings({"[::1]:2525", "kestrel", good, "a@example.com", "", ""});
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->host, "::1");
  EXPECT_EQ((*s)->port, 2525);
  EXPECT_EQ((*s)->password, "relay pass");
  EXPECT_EQ((*s)->tls, MailTls::StartTls);
}

TEST(Courier, RetriesDoubleUpToAnHour) {
  Courier::Options o;
  o.retryBase = base::kMinute;
  const std::pair<int64_t, base::Duration> cases[] = {
      {1, base::kMinute},      {2, 2 * base::kMinute}, {3, 4 * base::kMinute},
      {6, 32 * base::kMinute}, {7, base::kHour},       {40, base::kHour},
  };
  for (auto [attempts, want] : cases) EXPECT_EQ(Courier::retryDelay(o, attempts), want) << attempts;
}

TEST(Webhook, OnlyHttpsUrlsWithAHost) {
  const std::pair<const char*, bool> cases[] = {
      {"https://chat.example.com/hooks/abc?x=1", true},
      {"https://127.0.0.1:8443/", true},
      {"http://chat.example.com/hook", false},
      {"ftp://chat.example.com/", false},
      {"https:///nohost", false},
      {"https://user:pw@chat.example.com/", false},
      {"chat.example.com/hook", false},
      {"", false},
  };
  for (auto [url, ok] : cases) EXPECT_EQ(webhookUrlProblem(url).empty(), ok) << url;
  // The receiver's check: HMAC-SHA256 of the body under the secret, in hex.
  EXPECT_EQ(signBody("key", "The quick brown fox jumps over the lazy dog"),
            "sha256=f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

TEST(MimeMessage, ReadsBackAsWrittenWithShortLines) {
  TempDir dir;
  MailMessage m;
  m.from = "kestrelmark@example.com";
  m.to = {"ops@example.com"};
  m.subject =
      "Kestrelmark: vc-prod-ünïcödé-01.example.com — 2 new critical findings, 14 changes since 2027-01-03 "
      "06:00";
  m.text = std::string("First line\n.a line that starts with a dot\n") + std::string(300, 'x') + "\n" +
           "Ümlaute, dashes — and = signs \ttrailing blank \nlast line without an end";
  m.attachments.push_back({"a.bin", "application/octet-stream", std::string("\0\1\2\xff\r\n.\r\n", 9)});
  const std::string mime = composeMime(m, base::Time::unix(1'800'000'000).in(3600), "abc@example.com");
  const std::string file = dir / "m.eml";
  std::ofstream(file, std::ios::binary) << mime;
  const boost::json::value got = testing::parseMail(file, dir.path());
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got.at("subject"), boost::json::value(m.subject));
  EXPECT_EQ(got.at("text"), boost::json::value(m.text));
  EXPECT_EQ(got.at("date"), boost::json::value("Fri, 15 Jan 2027 09:00:00 +0100"));
  EXPECT_EQ(got.at("defects"), boost::json::value(0));
  EXPECT_EQ(got.at("bareLineFeeds"), boost::json::value(0));
  EXPECT_LE(got.at("longestLine").as_int64(), 78);
  const auto& files = got.at("attachments").as_array();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(testing::readFile(std::string(files[0].at("path").as_string())), m.attachments[0].bytes);
}

}  // namespace
}  // namespace km::plus::notify
