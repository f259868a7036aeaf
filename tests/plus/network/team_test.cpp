// Two accounts signed in to the team service at once, over real TLS on
// loopback: the activity log holds each action with its account (and lasts
// beyond a restart), schedules are their owner's to run, change and delete,
// and a schedule's password never goes to a server or certificate it was not
// given for.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <memory>
#include <set>
#include <thread>

#include "plus/network/https_client.hpp"
#include "plus/plus_server.hpp"
#include "plus/program.hpp"
#include "unit/stores/temp_dir.hpp"

#ifdef KMSIM_PATH
#include "sim/harness.hpp"
#endif

namespace km::plus::network {
namespace {

using plus::testing::Answer;
using plus::testing::eventually;
using plus::testing::loginBody;
using plus::testing::Program;
using stores::testing::TempDir;
namespace json = boost::json;

const std::string kOps1Pass = "first operator pass";
const std::string kOps2Pass = "second operator pass";

class Team : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [name, pass] : {std::pair{"ops1", kOps1Pass}, std::pair{"ops2", kOps2Pass}}) {
      Program p(home.path(), {"user", "add", name, "-users", users}, {}, pass + "\n");
      ASSERT_EQ(p.wait(), 0) << p.err;
    }
  }

  std::unique_ptr<Program> start() {
    port = plus::testing::freePort();
    auto p = std::make_unique<Program>(
        home.path(), std::vector<std::string>{"-network", "-listen", "127.0.0.1:" + std::to_string(port),
                                              "-host", "localhost,127.0.0.1", "-users", users});
    EXPECT_TRUE(p->waitFor("is serving at https://localhost:" + std::to_string(port) + "/\n")) << p->err;
    return p;
  }
  Answer send(const std::string& method, const std::string& path, const std::string& token,
              const std::string& body = "") {
    plus::testing::Request rq;
    rq.method = method;
    rq.path = path;
    rq.token = token;
    rq.body = body;
    return plus::testing::send(port, rq);
  }
  std::string signIn(const std::string& name, const std::string& pass) {
    Answer a = send("POST", "/api/login", "", loginBody(name, pass));
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? a.json("token") : "";
  }
  // "account action" of every entry, oldest first.
  std::vector<std::string> activity(const std::string& token) {
    Answer a = send("GET", "/api/plus/activity", token);
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<std::string> out;
    const json::value answer = json::parse(a.body);
    for (const auto& e : answer.at("entries").as_array())
      out.insert(out.begin(),
                 std::string(e.at("account").as_string()) + " " + std::string(e.at("action").as_string()));
    return out;
  }
  json::object schedule(const std::string& token) {
    Answer a = send("GET", "/api/plus/schedules", token);
    auto list = json::parse(a.body).at("schedules").as_array();
    EXPECT_EQ(list.size(), 1u) << a.body;
    return list.empty() ? json::object() : list.front().as_object();
  }
  static std::string scheduleBody(const std::string& server, const std::string& fingerprint,
                                  const std::string& password, const std::string& username = "auditor") {
    json::object o{{"server", server},           {"username", username}, {"password", password},
                   {"fingerprint", fingerprint}, {"every", "daily"},     {"hour", 3}};
    return json::serialize(o);
  }

  TempDir home;
  std::string users = home / "users";
  uint16_t port = 0;
};

TEST_F(Team, TheActivityLogHoldsEachActionWithItsAccount) {
  const std::vector<std::string> expected = {
      "ops1 sign-in",         "ops2 sign-in",         "(unknown account) sign-in-failed",
      "ops2 sign-in-failed",  "ops1 open-demo",       "ops2 keep-scan",
      "ops1 create-schedule", "ops2 close-scan",      "ops1 change-schedule",
      "ops1 pause-schedule",  "ops1 delete-schedule", "ops2 sign-out",
  };
  {
    auto service = start();
    std::string ops1 = signIn("ops1", kOps1Pass);
    std::string ops2 = signIn("ops2", kOps2Pass);
    EXPECT_EQ(send("POST", "/api/login", "", loginBody("nobody", "some password")).status, 401);
    EXPECT_EQ(send("POST", "/api/login", "", loginBody("ops2", "not the password")).status, 401);
    EXPECT_EQ(send("POST", "/api/demo", ops1).status, 200);
    EXPECT_EQ(send("POST", "/api/plus/history/keep", ops2).status, 204);
    Answer made = send("POST", "/api/plus/schedules", ops1, scheduleBody("127.0.0.1:1", "", "a password"));
    ASSERT_EQ(made.status, 200) << made.body;
    std::string path = "/api/plus/schedules/" + std::to_string(json::parse(made.body).at("id").as_int64());
    EXPECT_EQ(send("POST", "/api/disconnect", ops2).status, 200);
    EXPECT_EQ(send("POST", path, ops1, scheduleBody("127.0.0.1:2", "", "")).status, 200);
    EXPECT_EQ(send("POST", path + "/pause", ops1).status, 204);
    EXPECT_EQ(send("DELETE", path, ops1).status, 204);
    EXPECT_EQ(send("POST", "/api/logout", ops2).status, 204);

    EXPECT_EQ(activity(ops1), expected);
    // The kept scan says who kept it.
    std::string keptBy;
    EXPECT_TRUE(eventually([&] {
      const json::value h = json::parse(send("GET", "/api/plus/history", ops1).body);
      const auto& scans = h.at("scans").as_array();
      keptBy = scans.empty() ? "" : std::string(scans[0].at("keptBy").as_string());
      return !keptBy.empty();
    }));
    EXPECT_EQ(keptBy, "ops2");
    // Every page can tell what changed since it last looked.
    Answer since = send("GET", "/api/plus/activity?after=7", ops1);
    auto entries = json::parse(since.body).at("entries").as_array();
    ASSERT_EQ(entries.size(), 5u) << since.body;
    EXPECT_EQ(entries[0].at("action"), "close-scan");
    EXPECT_EQ(entries[0].at("shared"), true);
    EXPECT_EQ(entries[1].at("shared"), false);
    EXPECT_EQ(service->stop(), 0);
    EXPECT_NE(service->err.find("msg=activity user=ops2 action=close-scan"), std::string::npos)
        << service->err;
  }
  // Kept in the history database: a restart still shows it.
  auto service = start();
  std::string ops2 = signIn("ops2", kOps2Pass);
  auto kept = activity(ops2);
  ASSERT_GE(kept.size(), expected.size() + 1);
  EXPECT_EQ(std::vector<std::string>(kept.begin(), kept.begin() + static_cast<long>(expected.size())),
            expected);
  EXPECT_EQ(kept.back(), "ops2 sign-in");
}

// A flood of sign-ins refused while the account's address is locked out is
// told once, at the lock's start: it must not crowd the bounded activity
// record out. After the lock is lifted, the next lock is told again.
TEST_F(Team, ALockedOutAddressIsToldOncePerLock) {
  auto service = start();
  std::string ops1 = signIn("ops1", kOps1Pass);
  auto failures = [&] {
    auto all = activity(ops1);
    return std::count(all.begin(), all.end(), "ops2 sign-in-failed");
  };
  auto flood = [&] {
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(send("POST", "/api/login", "", loginBody("ops2", "not the password")).status, 401) << i;
    for (int i = 0; i < 30; ++i)
      EXPECT_EQ(send("POST", "/api/login", "", loginBody("ops2", "not the password")).status, 429) << i;
  };
  flood();
  EXPECT_EQ(failures(), 6) << "five wrong passwords and the lock's first refusal";
  Program unlock(home.path(), {"user", "unlock", "ops2", "-users", users});
  ASSERT_EQ(unlock.wait(), 0) << unlock.err;
  EXPECT_EQ(send("POST", "/api/login", "", loginBody("ops2", kOps2Pass)).status, 200);
  flood();
  EXPECT_EQ(failures(), 12);
  EXPECT_EQ(service->stop(), 0);
  size_t warned = 0;
  for (size_t at = 0; (at = service->err.find("sign-in refused: too many failures", at)) != std::string::npos;
       ++at)
    ++warned;
  EXPECT_EQ(warned, 2u) << service->err;
}

TEST_F(Team, OnlyTheOwnerRunsChangesOrDeletesASchedule) {
  auto service = start();
  std::string ops1 = signIn("ops1", kOps1Pass);
  std::string ops2 = signIn("ops2", kOps2Pass);
  Answer made = send("POST", "/api/plus/schedules", ops1, scheduleBody("127.0.0.1:1", "", "a password"));
  ASSERT_EQ(made.status, 200) << made.body;
  std::string path = "/api/plus/schedules/" + std::to_string(json::parse(made.body).at("id").as_int64());

  struct Case {
    std::string method, path, body;
  } cases[] = {
      {"POST", path + "/run", ""},
      {"POST", path + "/pause", ""},
      {"POST", path, scheduleBody("127.0.0.1:1", "", "")},
      {"DELETE", path, ""},
      // A test message may use the webhook secrets held for the schedule.
      {"POST", "/api/plus/schedules/test",
       json::serialize(
           json::object{{"id", json::parse(made.body).at("id")},
                        {"webhooks", json::array{json::object{{"url", "https://127.0.0.1:1/hook"}}}}})},
  };
  for (const auto& c : cases) {
    Answer a = send(c.method, c.path, ops2, c.body);
    EXPECT_EQ(a.status, 403) << c.method << " " << c.path << " " << a.body;
    EXPECT_EQ(a.json("error"), "Only ops1, who made this schedule, may change, run or delete it.") << a.body;
  }
  // The other sees the schedule and its owner, not whether it holds a password.
  json::object seen = schedule(ops2);
  EXPECT_EQ(seen.at("owner"), "ops1");
  EXPECT_EQ(seen.at("mine"), false);
  EXPECT_EQ(seen.at("hasPassword"), false);
  EXPECT_EQ(seen.at("paused"), false);
  json::object own = schedule(ops1);
  EXPECT_EQ(own.at("mine"), true);
  EXPECT_EQ(own.at("hasPassword"), true);
  EXPECT_NE(send("POST", cases[4].path, ops1, cases[4].body).status, 403);
  EXPECT_EQ(send("POST", path + "/run", ops1).status, 204);
  EXPECT_EQ(schedule(ops1).at("running"), true) << "shown as running at once";
  EXPECT_EQ(send("DELETE", path, ops1).status, 204);

  // A schedule of several vCenters is its owner's alike, and recorded with each of them.
  json::value several = json::parse(scheduleBody("127.0.0.1:1", "", "a password"));
  several.as_object()["sources"] =
      json::array{json::object{{"server", "127.0.0.1:2"}, {"username", "reader"}, {"password", "p2"}}};
  made = send("POST", "/api/plus/schedules", ops1, json::serialize(several));
  ASSERT_EQ(made.status, 200) << made.body;
  path = "/api/plus/schedules/" + std::to_string(json::parse(made.body).at("id").as_int64());
  EXPECT_EQ(send("POST", path + "/run", ops2).status, 403);
  EXPECT_EQ(send("POST", path, ops2, json::serialize(several)).status, 403);
  const json::value log = json::parse(send("GET", "/api/plus/activity", ops2).body);
  bool recorded = false;
  for (const auto& e : log.at("entries").as_array())
    recorded = recorded || (e.at("account") == "ops1" && e.at("action") == "create-schedule" &&
                            e.at("detail") == "127.0.0.1:1 as auditor, 127.0.0.1:2 as reader");
  EXPECT_TRUE(recorded) << log;
  EXPECT_EQ(send("DELETE", path, ops1).status, 204);
}

#ifdef KMSIM_PATH
// A schedule's password goes only to the server, user and certificate it was
// given for: a rogue server whose certificate is pinned afterwards never
// sees a sign-in.
TEST_F(Team, AChangedPinOrServerDropsTheStoredPassword) {
  kmtest::Sim real({"-model", "vpx", "-user", "auditor", "-pass", "the vCenter password"});
  kmtest::Sim rogue({"-model", "vpx"});  // takes any user name and password
  ASSERT_TRUE(real.ready() && rogue.ready());
  auto service = start();
  std::string ops1 = signIn("ops1", kOps1Pass);
  std::string ops2 = signIn("ops2", kOps2Pass);

  // Given for the rogue's address with the real vCenter's certificate: a run
  // would refuse the rogue's certificate.
  Answer made = send("POST", "/api/plus/schedules", ops1,
                     scheduleBody(rogue.server(), real.fingerprint(), "the vCenter password"));
  ASSERT_EQ(made.status, 200) << made.body;
  std::string path = "/api/plus/schedules/" + std::to_string(json::parse(made.body).at("id").as_int64());
  struct Change {
    std::string server, fingerprint, username;
  } changes[] = {
      {rogue.server(), rogue.fingerprint(), "auditor"},  // only the pin
      {real.server(), real.fingerprint(), "auditor"},    // only the server
      {rogue.server(), real.fingerprint(), "root"},      // only the user name
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.server + " " + c.fingerprint + " " + c.username);
    // Put back as it was given, with its password.
    ASSERT_EQ(
        send("POST", path, ops1, scheduleBody(rogue.server(), real.fingerprint(), "the vCenter password"))
            .status,
        200);
    ASSERT_EQ(schedule(ops1).at("hasPassword"), true);
    // Another account may not change it at all.
    EXPECT_EQ(send("POST", path, ops2, scheduleBody(c.server, c.fingerprint, "", c.username)).status, 403);
    Answer changed = send("POST", path, ops1, scheduleBody(c.server, c.fingerprint, "", c.username));
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(json::parse(changed.body).at("hasPassword"), false);
    Answer run = send("POST", path + "/run", ops1);
    EXPECT_EQ(run.status, 409) << run.body;
    EXPECT_EQ(run.json("error"), "enter the password first");
  }
  EXPECT_EQ(rogue.calls("Login"), 0) << "the rogue saw no sign-in";

  // The owner entering the password again for the new pin is what sends it.
  ASSERT_EQ(send("POST", path, ops1, scheduleBody(rogue.server(), rogue.fingerprint(), "typed again")).status,
            200);
  ASSERT_EQ(send("POST", path + "/run", ops1).status, 204);
  EXPECT_TRUE(eventually([&] { return rogue.calls("Login") >= 1; }));
}

// The vCenters of the shared report: who connected, added, refreshed and
// removed which.
TEST_F(Team, ConnectsAndAddedVCentersAreRecordedWithTheirAccount) {
  kmtest::Sim a({"-model", "vpx", "-user", "auditor", "-pass", "the vCenter password"});
  kmtest::Sim b({"-model", "vpx", "-user", "auditor", "-pass", "the vCenter password", "-instance-uuid",
                 "5f3c0a1e-0000-4000-8000-00000000000b"});
  ASSERT_TRUE(a.ready() && b.ready());
  for (kmtest::Sim* sim : {&a, &b}) {
    Program trust(home.path(), {"trust", "add", sim->server(), sim->fingerprint(), "-users", users});
    ASSERT_EQ(trust.wait(), 0) << trust.err;
  }
  auto service = start();
  std::string ops1 = signIn("ops1", kOps1Pass);
  std::string ops2 = signIn("ops2", kOps2Pass);
  auto signInTo = [](const kmtest::Sim& sim) {
    return json::serialize(json::object{
        {"server", sim.server()}, {"username", "auditor"}, {"password", "the vCenter password"}});
  };
  Answer connected = send("POST", "/api/connect", ops1, signInTo(a));
  for (int i = 0; connected.status == 202 && i < 600; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    connected = send("GET", "/api/scan?id=" + connected.json("id"), ops1);
  }
  ASSERT_EQ(connected.status, 200) << connected.body;
  Answer added = send("POST", "/api/plus/sources/connect", ops2, signInTo(b));
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(send("POST", "/api/plus/sources/refresh", ops1).status, 200);
  std::string origin;
  const json::value list = json::parse(added.body);
  for (const auto& src : list.at("sources").as_array())
    if (src.at("server") == json::value(b.server())) origin = std::string(src.at("origin").as_string());
  ASSERT_FALSE(origin.empty()) << added.body;
  EXPECT_EQ(send("POST", "/api/plus/sources/remove", ops2, json::serialize(json::object{{"origin", origin}}))
                .status,
            200);

  std::vector<std::string> got = activity(ops1);
  std::vector<std::string> vcenters;
  for (const auto& e : got)
    if (e.find("sign-in") == std::string::npos) vcenters.push_back(e);
  EXPECT_EQ(vcenters, (std::vector<std::string>{"ops1 connect", "ops2 add-source", "ops1 refresh",
                                                "ops2 remove-source"}));
}
#endif

}  // namespace
}  // namespace km::plus::network
