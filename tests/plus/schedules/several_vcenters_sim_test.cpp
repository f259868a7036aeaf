// A schedule of several vCenters, against two simulators: a run scans each
// on its own and keeps one scan of each in the history, writes one workbook
// and scan file of them all, and a vCenter that is down leaves the others
// scanned with its failure shown; each vCenter's password goes only to the
// server, user and certificate it was given for, and none outlives a restart.
#include <gtest/gtest.h>

#include <set>

#include "plus/plus_server.hpp"
#include "unit/stores/temp_dir.hpp"

#ifdef KMSIM_PATH
#include "plus/sim_suite.hpp"

namespace km::plus {
namespace {

using plus::testing::eventually;
using plus::testing::PlusServer;
using plus::testing::TestClock;
using stores::testing::TempDir;
namespace json = boost::json;

const std::string& kUser = plus::testing::kSimUser;
const std::string& kPass = plus::testing::kSimPass;

std::unique_ptr<kmtest::Sim> startSim(const std::string& instance) {
  auto sim = std::make_unique<kmtest::Sim>(
      std::vector<std::string>{"-model", "vpx", "-user", kUser, "-pass", kPass, "-instance-uuid", instance});
  EXPECT_TRUE(sim->ready());
  return sim;
}

int64_t vmsOf(const kmtest::Sim& sim) {
  int64_t n = 0;
  const json::value facts = sim.facts();
  for (const auto& vm : facts.at("vms").as_array()) n += !vm.at("Template").as_bool();
  return n;
}

class SeveralVCenters : public ::testing::Test {
 protected:
  void SetUp() override {
    a = startSim("2c1e4a7e-0a6d-4c55-9a51-5d7f0e1a0001");
    b = startSim("2c1e4a7e-0a6d-4c55-9a51-5d7f0e1a0002");
    ASSERT_TRUE(a->ready() && b->ready());
    bServer = b->server();
  }
  // A daily schedule of both, the second as one of the report's sources.
  json::object form(const std::string& secondServer, const std::string& secondPassword, bool files) {
    json::object o{{"server", a->server()},
                   {"username", kUser},
                   {"password", kPass},
                   {"fingerprint", a->fingerprint()},
                   {"sources", json::array{json::object{{"server", secondServer},
                                                        {"username", kUser},
                                                        {"password", secondPassword},
                                                        {"fingerprint", b ? b->fingerprint() : ""}}}},
                   {"every", "daily"},
                   {"hour", 3}};
    if (files) o.insert({{"workbook", true}, {"scanFile", true}, {"folder", out.path()}});
    return o;
  }
  static json::object only(PlusServer& s) {
    auto list = s.json("/api/plus/schedules").at("schedules").as_array();
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? json::object() : list.front().as_object();
  }
  // Runs the schedule now, a second after the last, and waits for the run to end.
  json::object runNow(PlusServer& s, const std::string& path) {
    const json::value before = only(s).at("lastRun");
    clock.advance(base::kSecond);
    auto r = s.call("POST", path + "/run");
    EXPECT_EQ(r.status, 204) << r.body;
    json::object after;
    EXPECT_TRUE(eventually(
        [&] {
          after = only(s);
          return after.at("lastRun") != before && !after.at("running").as_bool();
        },
        std::chrono::seconds(60)));
    return after;
  }
  static std::multiset<std::string> keptServers(PlusServer& s) {
    std::multiset<std::string> out;
    const json::value history = s.json("/api/plus/history");
    for (const auto& k : history.at("scans").as_array()) out.insert(std::string(k.at("server").as_string()));
    return out;
  }

  std::unique_ptr<kmtest::Sim> a, b;
  std::string bServer;
  TestClock clock;
  TempDir dir, out;
  std::string db = dir / "history.db";
};

TEST_F(SeveralVCenters, ARunKeepsOneScanOfEachAndOneDownLeavesTheOtherScanned) {
  PlusServer s(db, clock.fn());
  auto made = s.call("POST", "/api/plus/schedules", json::serialize(form(bServer, kPass, true)));
  ASSERT_EQ(made.status, 200) << made.body;
  const json::object sch = made.json().as_object();
  EXPECT_EQ(sch.at("sources"),
            (json::array{
                json::object{{"server", bServer}, {"username", kUser}, {"fingerprint", b->fingerprint()}}}));
  EXPECT_EQ(sch.at("hasPassword"), true);
  const std::string path = "/api/plus/schedules/" + std::to_string(sch.at("id").as_int64());

  json::object ran = runNow(s, path);
  EXPECT_EQ(ran.at("lastError"), "");
  EXPECT_EQ(ran.at("lastVms").as_int64(), vmsOf(*a) + vmsOf(*b));
  EXPECT_EQ(keptServers(s), (std::multiset<std::string>{a->server(), bServer}));
  EXPECT_GT(ran.at("lastScan").as_int64(), 0);
  // One workbook and one scan file of both.
  auto names = stores::testing::names(out.path());
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  const json::value scan = json::parse(stores::testing::readFile(out / names[1]).value_or("null"));
  ASSERT_TRUE(scan.at("sources").is_array()) << names[1];
  EXPECT_EQ(scan.at("sources").as_array().size(), 2u);
  EXPECT_EQ(static_cast<int64_t>(scan.at("vms").as_array().size()), vmsOf(*a) + vmsOf(*b));

  // The second vCenter down: the first is still scanned and kept, the failure shown on the run.
  const int64_t aVms = vmsOf(*a);
  b.reset();
  ran = runNow(s, path);
  const std::string error(ran.at("lastError").as_string());
  EXPECT_NE(error.find("Could not scan " + bServer + ": "), std::string::npos) << error;
  EXPECT_EQ(error.find(a->server() + ":"), std::string::npos) << error;
  EXPECT_EQ(ran.at("lastVms").as_int64(), aVms);
  EXPECT_EQ(keptServers(s), (std::multiset<std::string>{a->server(), a->server(), bServer}));
  EXPECT_EQ(s.logged("scheduled scan incomplete"), 1u);
}

TEST_F(SeveralVCenters, EachPasswordGoesOnlyWhereItWasGivenAndNoneOutlivesARestart) {
  std::string path;
  {
    PlusServer s(db, clock.fn());
    // A new vCenter in the schedule needs its password.
    auto refused = s.call("POST", "/api/plus/schedules", json::serialize(form(bServer, "", false)));
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.find("password is required for " + bServer), std::string::npos) << refused.body;
    auto made = s.call("POST", "/api/plus/schedules", json::serialize(form(bServer, kPass, false)));
    ASSERT_EQ(made.status, 200) << made.body;
    path = "/api/plus/schedules/" + std::to_string(made.json().at("id").as_int64());

    // Saved unchanged without passwords, both stay.
    EXPECT_EQ(s.call("POST", path, json::serialize(form(bServer, "", false))).json().at("hasPassword"), true);
    // The second's server changed: its password is dropped, and not given back by changing it again.
    for (const std::string& server : {std::string("127.0.0.1:1"), bServer}) {
      auto changed = s.call("POST", path, json::serialize(form(server, "", false)));
      ASSERT_EQ(changed.status, 200) << changed.body;
      EXPECT_EQ(changed.json().at("hasPassword"), false) << server;
      auto run = s.call("POST", path + "/run");
      EXPECT_EQ(run.status, 409) << server;
      EXPECT_NE(run.body.find("enter the password first"), std::string::npos) << run.body;
    }
    EXPECT_EQ(s.json("/api/state").at("ext").at("schedules").at("active"), false);
    auto given = s.call("POST", path, json::serialize(form(bServer, kPass, false)));
    EXPECT_EQ(given.json().at("hasPassword"), true);
    EXPECT_EQ(runNow(s, path).at("lastError"), "");
  }
  // After a restart: the vCenters are kept, their passwords are not.
  PlusServer s(db, clock.fn());
  json::object kept = only(s);
  ASSERT_EQ(kept.at("sources").as_array().size(), 1u);
  EXPECT_EQ(kept.at("sources").as_array()[0].at("server"), json::value(bServer));
  EXPECT_EQ(kept.at("hasPassword"), false);
  for (const char* suffix : {"", "-wal"})
    EXPECT_EQ(stores::testing::readFile(db + suffix).value_or("").find(kPass), std::string::npos) << suffix;
}

}  // namespace
}  // namespace km::plus
#endif
