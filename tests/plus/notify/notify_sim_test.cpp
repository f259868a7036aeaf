// Messages after scheduled runs in the real server against the vSphere
// simulator: the schedule form's recipients, webhooks and rule are saved
// (the webhook's secret only in memory), checked against what the service
// can send, a test message goes out at once, and a run's mail and webhook
// arrive and show as sent on the schedule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "log/buffer.hpp"
#include "plus/notify/peers.hpp"
#include "plus/plus_server.hpp"

#ifdef KMSIM_PATH
#include "plus/sim_suite.hpp"

namespace km::plus::notify {
namespace {

using namespace notify::testing;
using plus::testing::eventually;
using plus::testing::PlusServer;
namespace json = boost::json;

class NotifySim : public plus::testing::SimSuite, public PeerKit {
 protected:
  std::string db = dir / "history.db";
  std::string passwordFile = dir / "smtp-password";

  std::vector<std::string> mailFlags() {
    std::ofstream(passwordFile) << kPassword << "\n";
    chmod(passwordFile.c_str(), 0600);
    return {"-smtp",
            "127.0.0.1:" + std::to_string(smtpPort),
            "-smtp-user",
            kUser,
            "-smtp-password-file",
            passwordFile,
            "-mail-from",
            "kestrelmark@example.com",
            "-smtp-fingerprint",
            cert.fingerprint,
            "-delivery-retry",
            "200ms"};
  }
  json::object form(json::object extra) {
    json::object o{{"server", sim->server()},
                   {"username", plus::testing::kSimUser},
                   {"password", plus::testing::kSimPass},
                   {"fingerprint", sim->fingerprint()},
                   {"every", "daily"},
                   {"hour", 3}};
    for (auto& kv : extra) o[kv.key()] = kv.value();
    return o;
  }
  static json::object only(PlusServer& s) {
    auto list = s.json("/api/plus/schedules").at("schedules").as_array();
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? json::object() : list.front().as_object();
  }
};

TEST_F(NotifySim, RecipientsNeedTheMailFlagsAndWebhooksHttps) {
  PlusServer s(db);
  const std::pair<json::object, std::string> cases[] = {
      {{{"recipients", "ops@example.com"}}, "mail is not set up on this service"},
      {{{"recipients", "not an address"}}, "is not a mail address"},
      {{{"webhooks", json::array{json::object{{"url", "http://chat.example.com/hook"}}}}}, "https://"},
      {{{"webhooks", json::array{json::object{{"url", "https://chat.example.com/"}, {"format", "xml"}}}}},
       "json or text"},
      {{{"send", "sometimes"}}, "every, changed or critical"},
  };
  for (const auto& [extra, error] : cases) {
    auto r = s.call("POST", "/api/plus/schedules", json::serialize(form(extra)));
    EXPECT_EQ(r.status, 400) << error;
    EXPECT_NE(r.body.find(error), std::string::npos) << r.body;
  }
  EXPECT_TRUE(s.json("/api/plus/schedules").at("schedules").as_array().empty());
}

TEST_F(NotifySim, ARunsMailAndWebhookArriveAndShowAsSentOnTheSchedule) {
  auto smtp = startSmtp();
  auto hooks = startWebhooks();
  PlusServer s(db, {}, mailFlags());
  json::array webhooks{json::object{
      {"url", hookUrl("/hook")}, {"format", "json"}, {"fingerprint", cert.fingerprint}, {"secret", kSecret}}};
  json::object extra{{"recipients", "ops@example.com, lead@example.com"},
                     {"webhooks", webhooks},
                     {"send", "every"},
                     {"attachPdf", true}};
  auto saved = s.call("POST", "/api/plus/schedules", json::serialize(form(extra)));
  ASSERT_EQ(saved.status, 200) << saved.body;
  json::object sch = only(s);
  EXPECT_EQ(sch.at("recipients"), json::parse(R"(["ops@example.com","lead@example.com"])"));
  EXPECT_EQ(sch.at("webhooks"),
            json::parse(R"([{"url":")" + hookUrl("/hook") + R"(","format":"json","fingerprint":")" +
                        cert.fingerprint + R"(","signed":true,"secretHeld":true}])"));
  EXPECT_EQ(sch.at("send"), json::value("every"));
  EXPECT_EQ(sch.at("deliveries"), json::array());

  // The test message, with the secret held for the schedule.
  json::object test{
      {"id", sch.at("id")},
      {"server", sim->server()},
      {"recipients", "ops@example.com"},
      {"webhooks", json::array{json::object{
                       {"url", hookUrl("/hook")}, {"fingerprint", cert.fingerprint}, {"signed", true}}}}};
  auto tested = s.call("POST", "/api/plus/schedules/test", json::serialize(test));
  ASSERT_EQ(tested.status, 200) << tested.body;
  const json::value results = tested.json();
  ASSERT_EQ(results.at("results").as_array().size(), 2u);
  for (const auto& r : results.at("results").as_array()) EXPECT_EQ(r.at("ok"), json::value(true)) << r;
  ASSERT_EQ(received(smtpOut), 1u);
  ASSERT_EQ(received(hookOut), 1u);
  EXPECT_EQ(readJson(hookOut + "/1.json").at("signatureValid"), json::value(true));

  ASSERT_EQ(s.call("POST", "/api/plus/schedules/" + std::to_string(sch.at("id").as_int64()) + "/run").status,
            204);
  ASSERT_TRUE(eventually([&] {
    sch = only(s);
    const auto& ds = sch.at("deliveries").as_array();
    return ds.size() == 2 && ds[0].at("state") == json::value("sent") &&
           ds[1].at("state") == json::value("sent");
  })) << json::serialize(sch);
  EXPECT_EQ(sch.at("lastError"), json::value(""));
  const auto& ds = sch.at("deliveries").as_array();
  EXPECT_EQ(ds[0].at("channel"), json::value("mail"));
  EXPECT_EQ(ds[0].at("target"), json::value("ops@example.com, lead@example.com"));
  EXPECT_EQ(ds[1].at("channel"), json::value("webhook"));
  EXPECT_EQ(ds[1].at("attempts"), json::value(1));
  ASSERT_EQ(ds[1].at("tries").as_array().size(), 1u);
  EXPECT_EQ(ds[1].at("tries").as_array()[0].at("error"), json::value(""));
  ASSERT_EQ(received(smtpOut), 2u);
  ASSERT_EQ(received(hookOut), 2u);
  const json::value mail = parseMail(smtpOut + "/2.eml", parts);
  EXPECT_TRUE(std::string(mail.at("subject").as_string())
                  .starts_with("Kestrelmark: " + sim->server() + " \u2014 first scan, "))
      << mail.at("subject");
  ASSERT_EQ(mail.at("attachments").as_array().size(), 1u);
  EXPECT_EQ(readJson(hookOut + "/2.json").at("signatureValid"), json::value(true));
  EXPECT_EQ(readJson(hookOut + "/2.body").at("server"), json::value(sim->server()));

  // Neither the mail password nor the webhook's secret is kept in the database.
  smtp.reset();
  hooks.reset();
  for (const char* suffix : {"", "-wal"}) {
    const std::string bytes = readFile(db + suffix);
    EXPECT_EQ(bytes.find(kPassword), std::string::npos) << suffix;
    EXPECT_EQ(bytes.find(kSecret), std::string::npos) << suffix;
  }
  for (const auto& r : s.h().capture->all()) {
    std::string line = r.message;
    for (const auto& a : r.attrs) log::writeAttr(line, "", a);
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace km::plus::notify
#endif
