// Messages after scheduled runs, end to end on loopback: the real scheduler,
// history, notifier and courier against a real mail server (aiosmtpd with
// STARTTLS and AUTH) and a real HTTPS webhook receiver, both started by the
// test with a certificate of its own that the service pins.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <mutex>

#include "log/text_handler.hpp"
#include "plus/activity/activity_log.hpp"
#include "plus/compare/fixture.hpp"
#include "plus/history/keeper.hpp"
#include "plus/network/certificate.hpp"
#include "plus/notify/notifier.hpp"
#include "plus/notify/notify_feature.hpp"
#include "plus/notify/peers.hpp"
#include "plus/notify/webhook.hpp"
#include "plus/pdf/poppler.hpp"
#include "plus/schedules/scheduler.hpp"
#include "report/index.hpp"
#include "unit/stores/temp_dir.hpp"

namespace km::plus::notify {
namespace {

using namespace notify::testing;
namespace json = boost::json;

constexpr const char* kServer = "vc.lab";

// "2027-01-03 06:00" as the computer's clock shows it.
std::string localMinute(const base::Time& t) {
  time_t s = static_cast<time_t>(t.unixSeconds());
  tm parts{};
  localtime_r(&s, &parts);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &parts);
  return buf;
}

// The comparison fixtures, a day apart and ending now, with two new critical
// findings in the later one: ds01 below 10% free and web01 swapping. Their
// other differences: new01 added, db01 removed, build01 renamed ci01, big01
// with more vCPUs and memory, esx01.lab upgraded (its support finding
// resolved) and ds01 grown.
struct Pair {
  base::Time now = base::Time::unix(base::Time::now().unixSeconds());
  base::Time earlier = now.add(-24 * base::kHour);
  std::shared_ptr<const inventory::Inventory> before, after;
  Pair() {
    auto b = std::make_shared<inventory::Inventory>(*compare::testing::fixture("before.json"));
    b->Source.CollectedAt = earlier;
    auto a = std::make_shared<inventory::Inventory>(*compare::testing::fixture("after.json"));
    a->Source.CollectedAt = now;
    for (auto& ds : a->Datastores)
      if (ds.Name == "ds01") ds.FreeBytes = ds.CapacityBytes / 100 * 5;
    for (auto& vm : a->VMs)
      if (vm.Name == "web01") vm.SwappedMB = 100;
    before = b;
    after = a;
  }
};

class Mailroom : public PeerKit {
 public:
  std::string db = dir / "history.db";
  std::unique_ptr<history::Keeper> keeper;
  Pair pair;
  std::string scanError;  // the scan fails with it when set

  Mailroom() { keeper = std::make_unique<history::Keeper>(db, history::Retention{}, logger()); }

  log::Logger logger() {
    return log::Logger(std::make_shared<log::TextHandler>(log::Level::Debug, [this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_.append(line);
    }));
  }
  std::string logText() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  MailSettings settings(const std::string& password = kPassword) const {
    MailSettings s;
    s.host = "127.0.0.1";
    s.port = smtpPort;
    s.user = kUser;
    s.password = password;
    s.from = "kestrelmark@example.com";
    s.tls = MailTls::StartTls;
    s.fingerprint = cert.fingerprint;
    return s;
  }

  std::unique_ptr<Notifier> notifier(std::optional<MailSettings> mail, base::Duration retryBase,
                                     base::Duration giveUpAfter = 24 * base::kHour,
                                     activity::ActivityLog* activity = nullptr) {
    auto queue = DeliveryQueue::open(db);
    EXPECT_TRUE(queue) << (queue ? "" : queue.error().message());
    Courier::Options o;
    o.retryBase = retryBase;
    o.giveUpAfter = giveUpAfter;
    o.attempted = recordInto(activity);
    auto courier = std::make_unique<Courier>(std::move(*queue), mail, logger(), o);
    courier->start();
    return std::make_unique<Notifier>(
        keeper.get(), mail, [] { return std::string("https://km.example:7443/"); }, logger(),
        std::move(courier));
  }

  // Keeps the earlier scan, then runs a schedule once whose scan gives the later one.
  int64_t runSchedule(Notifier& n, Targets targets) {
    auto earlier = std::make_shared<const report::Index>(pair.before, pair.earlier);
    EXPECT_TRUE(keeper->keepNow(*earlier));
    schedules::Scheduler::Deps deps;
    deps.clock = [this] { return pair.now; };
    deps.tryBusy = []() -> std::optional<std::function<void()>> { return [] {}; };
    deps.scan = [this](const base::Context&,
                       const edition::Credentials&) -> base::Result<edition::InventoryPtr> {
      if (!scanError.empty()) return base::fail(scanError);
      return edition::InventoryPtr(pair.after);
    };
    deps.keep = [this](const report::Index& ix) {
      auto kept = keeper->keepNow(ix);
      return kept ? kept->id : int64_t{0};
    };
    deps.ran = [&n](const schedules::Schedule& s, const std::shared_ptr<const report::Report>& r) {
      n.afterRun(s.notify, RunResult{s.id, s.server, s.lastRun, s.lastError, s.lastScan, r});
    };
    auto store = schedules::ScheduleStore::open(db);
    schedules::Scheduler sch(std::move(deps), store ? std::move(*store) : nullptr);
    schedules::Schedule s;
    s.server = kServer;
    s.username = "audit";
    s.every = schedules::Every::Hourly;
    s.notify = std::move(targets);
    auto saved = sch.save(s, "vc-password");
    EXPECT_TRUE(saved);
    EXPECT_TRUE(sch.runNow(saved->schedule.id));
    sch.tick(base::Context::background());
    auto entries = sch.list();
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].schedule.lastError, scanError);
    return saved->schedule.id;
  }

  // Waits for the latest run of `schedule` to show `state` after at least `attempts` attempts.
  std::vector<Delivery> waitFor(Notifier& n, int64_t schedule, DeliveryState state, int64_t attempts = 1) {
    std::vector<Delivery> got;
    waitUntil([&] {
      got = n.deliveries(schedule);
      for (const Delivery& d : got)
        if (d.state != state || d.attempts < attempts) return false;
      return !got.empty();
    });
    return got;
  }

 private:
  std::mutex logMu_;
  std::string log_;
};

std::string text(const json::value& v, std::string_view key) {
  const json::value* m = v.is_object() ? v.as_object().if_contains(key) : nullptr;
  return m && m->is_string() ? std::string(m->as_string()) : std::string();
}

TEST(Delivery, ARunsNewsArrivesOnceAsMimeWithItsSummaryAndAttachments) {
  Mailroom m;
  auto smtp = m.startSmtp();
  auto n = m.notifier(m.settings(), base::kMinute);
  Targets t;
  t.recipients = {"ops@example.com", "lead@example.com"};
  t.when = SendWhen::NewCritical;
  t.attachPdf = true;
  t.attachChanges = true;
  int64_t id = m.runSchedule(*n, t);

  auto sent = m.waitFor(*n, id, DeliveryState::Sent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].attempts, 1);
  EXPECT_EQ(sent[0].target, "ops@example.com, lead@example.com");
  ASSERT_EQ(received(m.smtpOut), 1u) << "the message arrives once";

  const json::value envelope = readJson(m.smtpOut + "/1.json");
  EXPECT_EQ(envelope.at("tls"), json::value(true));
  EXPECT_EQ(envelope.at("login"), json::value(kUser));
  EXPECT_EQ(envelope.at("from"), json::value("kestrelmark@example.com"));
  EXPECT_EQ(envelope.at("to"), json::parse(R"(["ops@example.com","lead@example.com"])"));

  const json::value mail = parseMail(m.smtpOut + "/1.eml", m.parts);
  ASSERT_TRUE(mail.is_object()) << "the message does not parse";
  EXPECT_EQ(text(mail, "subject"), "Kestrelmark: vc.lab \u2014 2 new critical findings, 6 changes since " +
                                       localMinute(m.pair.earlier));
  EXPECT_EQ(text(mail, "mime"), "multipart/mixed");
  EXPECT_EQ(mail.at("defects"), json::value(0));
  EXPECT_EQ(mail.at("bareLineFeeds"), json::value(0));
  EXPECT_LE(mail.at("longestLine").as_int64(), 78);
  EXPECT_FALSE(text(mail, "date").empty());
  EXPECT_TRUE(text(mail, "messageId").ends_with("@example.com>"));
  EXPECT_EQ(text(mail, "to"), "ops@example.com, lead@example.com");

  const std::string body = text(mail, "text");
  const std::string since = localMinute(m.pair.earlier);
  for (const std::string& line : {
           "Changes since " + since + ": 1 added, 1 removed, 4 changed",
           std::string("  VM: 1 added, 1 removed, 2 changed"),
           std::string("  Host: 0 added, 0 removed, 1 changed"),
           std::string("  Datastore: 0 added, 0 removed, 1 changed"),
           std::string("New findings: 2"),
           std::string("Resolved findings: 1"),
           std::string("    - esx01.lab: Runs ESXi 7.0.3, which is out of general support"),
       })
    EXPECT_NE(body.find(line + "\n"), std::string::npos) << line << "\nin:\n" << body;
  for (const char* object : {"    - ds01: ", "    - web01: "})
    EXPECT_NE(body.find(object), std::string::npos) << object << "\nin:\n" << body;
  const int64_t kept = m.keeper->store()->list()->front().id;
  EXPECT_NE(body.find("Open it: https://km.example:7443/#/history/" + std::to_string(kept) + "\n"),
            std::string::npos)
      << kept << "\n"
      << body;

  const json::array& files = mail.at("attachments").as_array();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(text(files[0], "type"), "application/pdf");
  EXPECT_TRUE(text(files[0], "name").ends_with(".pdf"));
  std::string info = plus::testing::poppler("pdfinfo '" + text(files[0], "path") + "'");
  EXPECT_NE(info.find("Pages:"), std::string::npos) << info;
  // With the comparison's section, as the report shows it while comparing.
  std::string pdfText = plus::testing::poppler("pdftotext '" + text(files[0], "path") + "' -");
  EXPECT_NE(pdfText.find("Changes since"), std::string::npos) << pdfText.substr(0, 2000);
  EXPECT_EQ(text(files[1], "type"), "text/csv");
  std::string csv = readFile(text(files[1], "path"));
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 9) << csv;  // the heading and the 8 changes
  EXPECT_NE(csv.find("big01"), std::string::npos);

  // The password is in neither the log nor the database.
  smtp.reset();
  n.reset();
  EXPECT_EQ(m.logText().find(kPassword), std::string::npos) << m.logText();
  for (const char* suffix : {"", "-wal"}) {
    std::string bytes = readFile(m.db + suffix);
    EXPECT_EQ(bytes.find(kPassword), std::string::npos) << "history.db" << suffix;
  }
}

TEST(Delivery, ARunWithoutNewCriticalFindingsSendsNothingUnderThatRule) {
  Mailroom m;
  // The later scan without the two new critical findings.
  auto quiet = std::make_shared<inventory::Inventory>(*compare::testing::fixture("after.json"));
  quiet->Source.CollectedAt = m.pair.now;
  m.pair.after = quiet;
  auto n = m.notifier(m.settings(), base::kMinute);
  Targets t;
  t.recipients = {"ops@example.com"};
  t.when = SendWhen::NewCritical;
  int64_t id = m.runSchedule(*n, t);
  EXPECT_TRUE(n->deliveries(id).empty());
}

TEST(Delivery, AWrongPasswordIsShownOnTheRunAndTriedAgain) {
  Mailroom m;
  auto smtp = m.startSmtp();
  auto n = m.notifier(m.settings("not-the-password"), 100 * base::kMillisecond);
  Targets t;
  t.recipients = {"ops@example.com"};
  int64_t id = m.runSchedule(*n, t);
  auto waiting = m.waitFor(*n, id, DeliveryState::Waiting, 2);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_GE(waiting[0].attempts, 2);
  EXPECT_NE(waiting[0].lastError.find("send mail via 127.0.0.1:"), std::string::npos) << waiting[0].lastError;
  EXPECT_NE(waiting[0].lastError.find("535"), std::string::npos) << waiting[0].lastError;
  EXPECT_GT(waiting[0].nextAt, waiting[0].lastAttempt);
  EXPECT_EQ(received(m.smtpOut), 0u);
  n.reset();
  EXPECT_EQ(m.logText().find("not-the-password"), std::string::npos);
}

TEST(Delivery, AServerDownAtFirstGetsTheMessageOnceItIsUp) {
  Mailroom m;
  activity::ActivityLog activity{log::Logger()};
  auto n = m.notifier(m.settings(), 200 * base::kMillisecond, 24 * base::kHour, &activity);
  Targets t;
  t.recipients = {"ops@example.com"};
  int64_t id = m.runSchedule(*n, t);
  auto failed = m.waitFor(*n, id, DeliveryState::Waiting, 1);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].lastError.find("send mail via"), std::string::npos);
  auto smtp = m.startSmtp();
  auto sent = m.waitFor(*n, id, DeliveryState::Sent, 2);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].lastError, "");
  EXPECT_TRUE(waitUntil([&] { return received(m.smtpOut) == 1; }));
  // Each attempt is in the activity log, by the service itself.
  std::vector<activity::Entry> entries;
  EXPECT_TRUE(waitUntil([&] {
    entries = activity.since(0);
    return entries.size() == static_cast<size_t>(sent[0].attempts);
  }));
  ASSERT_EQ(entries.size(), static_cast<size_t>(sent[0].attempts));
  EXPECT_EQ(entries[0].action, "message-not-sent");
  EXPECT_TRUE(entries[0].detail.starts_with("mail to ops@example.com (try 1): send mail via 127.0.0.1:"))
      << entries[0].detail;
  EXPECT_EQ(entries.back().action, "message-sent");
  EXPECT_EQ(entries.back().detail, "mail to ops@example.com");
  for (const auto& e : entries) EXPECT_EQ(e.account, "");
  // Each attempt's outcome stays on the run: the failures, then the one that went out.
  const auto& tries = sent[0].tries;
  ASSERT_EQ(tries.size(), static_cast<size_t>(sent[0].attempts));
  for (size_t i = 0; i + 1 < tries.size(); ++i)
    EXPECT_NE(tries[i].error.find("send mail via"), std::string::npos) << tries[i].error;
  EXPECT_EQ(tries.back().error, "");
  EXPECT_EQ(tries.back().at, sent[0].lastAttempt);
}

TEST(Delivery, AMessageQueuedBeforeARestartIsSentAfterIt) {
  Mailroom m;
  int64_t id = 0;
  {
    // Down, and the next try an hour away when the service stops.
    auto n = m.notifier(m.settings(), base::kHour);
    Targets t;
    t.recipients = {"ops@example.com"};
    id = m.runSchedule(*n, t);
    auto failed = m.waitFor(*n, id, DeliveryState::Waiting, 1);
    ASSERT_EQ(failed.size(), 1u);
  }
  auto smtp = m.startSmtp();
  auto n = m.notifier(m.settings(), base::kHour);
  auto sent = m.waitFor(*n, id, DeliveryState::Sent, 2);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(waitUntil([&] { return received(m.smtpOut) == 1; }));
  const json::value mail = parseMail(m.smtpOut + "/1.eml", m.parts);
  EXPECT_TRUE(text(mail, "subject").starts_with("Kestrelmark: vc.lab \u2014 2 new critical findings"));
}

TEST(Delivery, WebhooksGetTheSignedJsonOrTheChatText) {
  Mailroom m;
  auto hooks = m.startWebhooks();
  activity::ActivityLog activity{log::Logger()};
  auto n = m.notifier(std::nullopt, base::kMinute, 24 * base::kHour, &activity);
  const std::string url = "https://127.0.0.1:" + std::to_string(m.hookPort);
  Targets t;
  t.webhooks.push_back({url + "/json", WebhookFormat::Json, m.cert.fingerprint, true, kSecret});
  t.webhooks.push_back({url + "/chat?token=abc", WebhookFormat::Text, m.cert.fingerprint, false, ""});
  t.webhooks.push_back({url + "/unpinned", WebhookFormat::Json, "", false, ""});
  int64_t id = m.runSchedule(*n, t);

  std::vector<Delivery> ds;
  ASSERT_TRUE(waitUntil([&] {
    ds = n->deliveries(id);
    return ds.size() == 3 && ds[0].state == DeliveryState::Sent && ds[1].state == DeliveryState::Sent &&
           ds[2].attempts >= 1;
  })) << (ds.size() == 3 ? ds[2].lastError : "");
  // This system does not trust the test's certificate: only a pin lets it through.
  EXPECT_EQ(ds[2].state, DeliveryState::Waiting);
  EXPECT_NE(ds[2].lastError.find("certificate"), std::string::npos) << ds[2].lastError;
  ASSERT_EQ(received(m.hookOut), 2u);

  std::map<std::string, int> byPath;
  for (int i = 1; i <= 2; ++i)
    byPath[text(readJson(m.hookOut + "/" + std::to_string(i) + ".json"), "path")] = i;
  ASSERT_TRUE(byPath.count("/json") && byPath.count("/chat?token=abc"));

  const std::string jsonFile = m.hookOut + "/" + std::to_string(byPath["/json"]);
  const json::value meta = readJson(jsonFile + ".json");
  EXPECT_EQ(meta.at("signatureValid"), json::value(true));
  EXPECT_EQ(text(meta.at("headers"), "Content-Type"), "application/json");
  const json::value body = readJson(jsonFile + ".body");
  std::vector<std::string> keys;
  for (const auto& kv : body.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"server", "collectedAt", "summary", "changes", "findings",
                                            "critical"}));
  EXPECT_EQ(body.at("server"), json::value(kServer));
  EXPECT_EQ(body.at("collectedAt"), json::value(m.pair.now.rfc3339()));
  EXPECT_EQ(text(body, "summary"),
            "vc.lab \u2014 2 new critical findings, 6 changes since " + localMinute(m.pair.earlier));
  EXPECT_EQ(body.at("changes"), json::parse(R"({"added":1,"removed":1,"changed":4})"));
  const json::array& added = body.at("findings").at("new").as_array();
  ASSERT_EQ(added.size(), 2u);
  for (const auto& f : added) EXPECT_EQ(f.at("severity"), json::value("Critical"));
  EXPECT_EQ(
      body.at("findings").at("resolved"),
      json::parse(R"([{"severity":"Critical","title":"Runs ESXi 7.0.3, which is out of general support",)"
                  R"("object":"esx01.lab"}])"));
  EXPECT_GE(body.at("critical").as_array().size(), 2u);

  const std::string chatFile = m.hookOut + "/" + std::to_string(byPath["/chat?token=abc"]);
  const json::value chat = readJson(chatFile + ".body");
  ASSERT_EQ(chat.as_object().size(), 1u);
  EXPECT_TRUE(text(chat, "text").starts_with("vc.lab \u2014 2 new critical findings, 6 changes since "));
  EXPECT_EQ(readJson(chatFile + ".json").at("headers").as_object().if_contains(kSignatureHeader), nullptr);

  // The activity log names each webhook by its host only: a path may hold the receiver's token.
  EXPECT_TRUE(waitUntil([&] { return activity.since(0).size() >= 3; }));
  for (const auto& e : activity.since(0)) {
    EXPECT_TRUE(e.detail.starts_with("the webhook at 127.0.0.1:" + std::to_string(m.hookPort))) << e.detail;
    EXPECT_EQ(e.detail.find("token"), std::string::npos) << e.detail;
  }
  // The secret is in neither the log nor the database.
  hooks.reset();
  n.reset();
  EXPECT_EQ(m.logText().find(kSecret), std::string::npos);
  for (const char* suffix : {"", "-wal"})
    EXPECT_EQ(readFile(m.db + suffix).find(kSecret), std::string::npos) << "history.db" << suffix;
}

TEST(Delivery, ATestMessageGoesOutAtOnceAndSaysHowEachTargetWent) {
  Mailroom m;
  auto smtp = m.startSmtp();
  auto hooks = m.startWebhooks();
  auto n = m.notifier(m.settings(), base::kMinute);
  Targets t;
  t.recipients = {"ops@example.com"};
  const std::string url = "https://127.0.0.1:" + std::to_string(m.hookPort) + "/t";
  t.webhooks.push_back({url, WebhookFormat::Json, m.cert.fingerprint, true, kSecret});
  t.webhooks.push_back({url, WebhookFormat::Json, "", false, ""});
  auto outcomes = n->sendTest(t, kServer);
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0].error, "");
  EXPECT_EQ(outcomes[1].error, "");
  EXPECT_NE(outcomes[2].error.find("certificate"), std::string::npos) << outcomes[2].error;
  ASSERT_EQ(received(m.smtpOut), 1u);
  const json::value mail = parseMail(m.smtpOut + "/1.eml", m.parts);
  EXPECT_EQ(text(mail, "subject"), "Kestrelmark: test message for the scheduled scans of vc.lab");
  EXPECT_EQ(readJson(m.hookOut + "/1.json").at("signatureValid"), json::value(true));
}

TEST(Delivery, AFailedRunSendsItsFailureWhateverTheRule) {
  Mailroom m;
  m.scanError = "connect to vc.lab: connection refused";
  auto smtp = m.startSmtp();
  auto n = m.notifier(m.settings(), base::kMinute);
  Targets t;
  t.recipients = {"ops@example.com"};
  t.when = SendWhen::NewCritical;
  t.attachPdf = true;
  int64_t id = m.runSchedule(*n, t);
  ASSERT_EQ(m.waitFor(*n, id, DeliveryState::Sent).size(), 1u);
  const json::value mail = parseMail(m.smtpOut + "/1.eml", m.parts);
  EXPECT_EQ(text(mail, "subject"), "Kestrelmark: vc.lab could not be scanned");
  EXPECT_TRUE(
      text(mail, "text").starts_with("vc.lab could not be scanned: connect to vc.lab: connection refused\n"))
      << text(mail, "text");
  EXPECT_TRUE(mail.at("attachments").as_array().empty());
}

TEST(Delivery, AMessageThatCannotGoOutForADayIsGivenUp) {
  Mailroom m;
  // A "day" of half a second, tried every 100 ms: the server never comes.
  auto n = m.notifier(m.settings(), 100 * base::kMillisecond, 500 * base::kMillisecond);
  Targets t;
  t.recipients = {"ops@example.com"};
  int64_t id = m.runSchedule(*n, t);
  auto failed = m.waitFor(*n, id, DeliveryState::Failed, 2);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].lastError.find("send mail via"), std::string::npos);
  const int64_t attempts = failed[0].attempts;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(n->deliveries(id)[0].attempts, attempts) << "no attempt after giving up";
}

TEST(Delivery, TlsFromTheStartAndACertificateThatMatchesNoPin) {
  Mailroom m;
  auto smtp = m.startSmtp(true);
  Targets t;
  t.recipients = {"ops@example.com"};
  MailSettings implicit = m.settings();
  implicit.tls = MailTls::Implicit;
  MailSettings wrongPin = implicit;
  wrongPin.fingerprint = std::string(95, 'A');
  for (size_t i = 2; i < wrongPin.fingerprint.size(); i += 3) wrongPin.fingerprint[i] = ':';
  {
    auto n = m.notifier(implicit, base::kMinute);
    auto outcomes = n->sendTest(t, kServer);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].error, "");
    EXPECT_EQ(received(m.smtpOut), 1u);
    EXPECT_EQ(readJson(m.smtpOut + "/1.json").at("login"), json::value(kUser));
  }
  {
    auto n = m.notifier(wrongPin, base::kMinute);
    auto outcomes = n->sendTest(t, kServer);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_NE(outcomes[0].error.find("does not match the pinned fingerprint"), std::string::npos)
        << outcomes[0].error;
  }
  EXPECT_EQ(received(m.smtpOut), 1u) << "nothing went to a server whose certificate did not match";
}

}  // namespace
}  // namespace km::plus::notify
