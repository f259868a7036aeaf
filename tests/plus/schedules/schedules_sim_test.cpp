// Scheduled scans in the real server against the vSphere simulator, on a
// clock the test moves: a run comes when it is due, scans with the file
// listing, lands in the history and in its folder and leaves the report on
// screen alone; a failing server shows its error and the next run still
// comes; an active schedule keeps the idle watcher from ending the program;
// a restart keeps the schedule but not its password.
#include <gtest/gtest.h>

#include "plus/pdf/poppler.hpp"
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

class SchedulesSim : public plus::testing::SimSuite {
 protected:
  // An hourly schedule of the simulator, half an hour from the clock's minute.
  std::string hourly(const std::string& password, bool files, bool fingerprint = true) {
    json::object o{{"server", sim->server()}, {"username", kUser},
                   {"password", password},    {"fingerprint", fingerprint ? sim->fingerprint() : ""},
                   {"every", "hourly"},       {"minute", (clock.now().local().civil().minute + 30) % 60}};
    if (files) o.insert({{"workbook", true}, {"scanFile", true}, {"folder", out.path()}});
    return json::serialize(o);
  }
  static json::object schedule(PlusServer& s) {
    auto list = s.json("/api/plus/schedules").at("schedules").as_array();
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? json::object() : list.front().as_object();
  }
  // Moves the clock an hour on and waits for the run that falls due.
  json::object nextRun(PlusServer& s) {
    const json::value before = schedule(s).at("lastRun");
    clock.advance(base::kHour);
    json::object after;
    EXPECT_TRUE(eventually([&] {
      after = schedule(s);
      return after.at("lastRun") != before && !after.at("running").as_bool();
    }));
    return after;
  }

  TestClock clock;
  TempDir dir, out;
  std::string db = dir / "history.db";
};

TEST_F(SchedulesSim, ADueRunLandsInTheHistoryAndTheFolderAndLeavesTheReportShown) {
  PlusServer s(db, clock.fn());
  ASSERT_EQ(s.call("POST", "/api/demo").status, 200);
  auto made = s.call("POST", "/api/plus/schedules", hourly(kPass, true));
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json().at("lastRun"), nullptr);
  EXPECT_EQ(s.json("/api/state").at("ext").at("schedules").at("active"), true);

  // Not due yet: nothing runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(schedule(s).at("lastRun"), nullptr);

  json::object ran = nextRun(s);
  EXPECT_EQ(ran.at("lastError"), "");
  const int64_t scanId = ran.at("lastScan").as_int64();
  ASSERT_GT(scanId, 0);
  const json::value facts = sim->facts();
  int64_t vms = 0;
  for (const auto& vm : facts.at("vms").as_array()) vms += !vm.at("Template").as_bool();
  EXPECT_EQ(ran.at("lastVms").as_int64(), vms);
  EXPECT_EQ(ran.at("lastHosts").as_int64(), static_cast<int64_t>(facts.at("hosts").as_array().size()));
  auto next = base::Time::parseRFC3339(ran.at("next").as_string());
  ASSERT_TRUE(next);
  EXPECT_GT(*next, clock.now());
  EXPECT_LE(*next, clock.now().add(base::kHour));
  EXPECT_EQ(s.logged("scheduled scan started"), 1u);
  EXPECT_EQ(s.logged("scheduled scan finished"), 1u);

  // In the history, with its datastore file listing.
  auto kept = s.json("/api/plus/history").at("scans").as_array();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].at("id"), scanId);
  EXPECT_EQ(kept[0].at("kind"), "live");
  EXPECT_EQ(kept[0].at("server"), json::value(sim->server()));
  auto file = s.call("GET", "/api/plus/history/" + std::to_string(scanId) + "/file");
  ASSERT_EQ(file.status, 200);
  auto scan = json::parse(file.body);
  ASSERT_TRUE(scan.at("files").is_array());
  EXPECT_FALSE(scan.at("files").as_array().empty());

  // Its print report, read in a tab of its own while the report shown stays.
  const json::value shown = s.json("/api/state").at("source");
  auto pdf = s.call("GET", "/api/plus/history/" + std::to_string(scanId) + "/pdf?paper=letter");
  ASSERT_EQ(pdf.status, 200) << pdf.body;
  EXPECT_EQ(pdf.header("Content-Type"), "application/pdf");
  EXPECT_TRUE(pdf.header("Content-Disposition").starts_with("inline; filename="))
      << pdf.header("Content-Disposition");
  stores::testing::writeFile(dir / "kept.pdf", pdf.body);
  const std::string text = plus::testing::poppler("pdftotext '" + dir / "kept.pdf" + "' -");
  EXPECT_NE(text.find(sim->server()), std::string::npos) << text.substr(0, 2000);
  EXPECT_NE(plus::testing::poppler("pdfinfo '" + dir / "kept.pdf" + "'").find("612 x 792"), std::string::npos)
      << "letter paper";
  EXPECT_EQ(s.json("/api/state").at("source"), shown);
  EXPECT_EQ(s.call("GET", "/api/plus/history/" + std::to_string(scanId) + "/pdf?paper=folio").status, 400);

  // In the folder: the workbook and the scan file, whole, under their final names.
  auto names = stores::testing::names(out.path());
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  EXPECT_TRUE(names[0].ends_with(".xlsx") && names[0].find("-all-") != std::string::npos) << names[0];
  EXPECT_TRUE(names[1].ends_with(".json") && names[1].find("-scan-") != std::string::npos) << names[1];
  EXPECT_EQ(json::parse(stores::testing::readFile(out / names[1]).value_or("null")).at("vms"),
            scan.at("vms"));

  // The report on screen is still the demo the user opened; the page hears of the run.
  auto state = s.json("/api/state");
  EXPECT_EQ(state.at("source").at("kind"), "demo");
  EXPECT_EQ(state.at("ext").at("schedules").at("lastScan"), scanId);
}

TEST_F(SchedulesSim, AFailingServerShowsItsErrorAndTheNextRunStillComes) {
  PlusServer s(db, clock.fn());
  ASSERT_EQ(s.call("POST", "/api/plus/schedules", hourly("not the password", false)).status, 200);
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    json::object ran = nextRun(s);
    EXPECT_EQ(std::string(ran.at("lastError").as_string()),
              "The user name or password was not accepted by " + sim->server() + ".");
    EXPECT_EQ(ran.at("lastScan"), 0);
    ASSERT_TRUE(ran.at("next").is_string());
    EXPECT_GT(*base::Time::parseRFC3339(ran.at("next").as_string()), clock.now());
  }
  EXPECT_EQ(s.logged("scheduled scan failed"), 2u);
  EXPECT_TRUE(s.json("/api/plus/history").at("scans").as_array().empty());
}

TEST_F(SchedulesSim, AScheduleWithoutAFingerprintTrustsTheCertificateTheUserPinned) {
  for (bool pinned : {false, true}) {
    SCOPED_TRACE(pinned);
    TempDir here;
    auto pins = stores::pins::Store::memory(stores::pins::canonicalFingerprint);
    if (pinned) {
      ASSERT_TRUE(pins->set(sim->server(), sim->fingerprint()));
    }
    PlusServer s(here / "history.db", clock.fn(), {}, pins);
    ASSERT_EQ(s.call("POST", "/api/plus/schedules", hourly(kPass, false, false)).status, 200);
    json::object ran = nextRun(s);
    if (pinned) {
      EXPECT_EQ(ran.at("lastError"), "");
      EXPECT_GT(ran.at("lastScan").as_int64(), 0);
    } else {
      EXPECT_NE(ran.at("lastError"), "");
      EXPECT_EQ(ran.at("lastScan"), 0);
    }
  }
}

TEST_F(SchedulesSim, AnActiveScheduleKeepsTheIdleWatcherFromEndingTheProgram) {
  PlusServer s(db, clock.fn());
  auto watch = [&](std::chrono::milliseconds within) {
    std::atomic<bool> quit{false};
    auto ctx = base::Context::background().child();
    std::thread watcher([&] { s.h().srv->watchIdle(ctx, 40 * base::kMillisecond, [&] { quit = true; }); });
    eventually([&] { return quit.load(); }, within);
    ctx.cancel();
    watcher.join();
    return quit.load();
  };
  EXPECT_TRUE(watch(std::chrono::seconds(5)));  // nothing keeps it

  auto made = s.call("POST", "/api/plus/schedules", hourly(kPass, false));
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_FALSE(watch(std::chrono::milliseconds(600)));

  // Paused, it no longer does.
  const std::string id = std::to_string(made.json().at("id").as_int64());
  ASSERT_EQ(s.call("POST", "/api/plus/schedules/" + id + "/pause").status, 204);
  EXPECT_TRUE(watch(std::chrono::seconds(5)));
}

TEST_F(SchedulesSim, ARestartKeepsTheScheduleWithoutItsPassword) {
  std::string id;
  {
    PlusServer s(db, clock.fn());
    auto made = s.call("POST", "/api/plus/schedules", hourly(kPass, false));
    ASSERT_EQ(made.status, 200) << made.body;
    id = std::to_string(made.json().at("id").as_int64());
  }
  for (const char* suffix : {"", "-wal"}) {
    auto bytes = stores::testing::readFile(db + suffix).value_or("");
    EXPECT_EQ(bytes.find(kPass), std::string::npos) << "the password is in history.db" << suffix;
  }

  PlusServer s(db, clock.fn());
  json::object kept = schedule(s);
  EXPECT_EQ(std::to_string(kept.at("id").as_int64()), id);
  EXPECT_EQ(kept.at("server"), json::value(sim->server()));
  EXPECT_EQ(kept.at("hasPassword"), false);
  EXPECT_EQ(kept.at("next"), nullptr);
  EXPECT_EQ(s.json("/api/state").at("ext").at("schedules").at("active"), false);
  auto run = s.call("POST", "/api/plus/schedules/" + id + "/run");
  EXPECT_EQ(run.status, 409);
  EXPECT_EQ(apitest::errorText(run), "enter the password first");
  // Its time comes and goes: no run without the password, none made up later.
  clock.advance(2 * base::kHour);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(schedule(s).at("lastRun"), nullptr);

  // The password entered again: it waits for its next time.
  json::object again = kept;
  again["password"] = kPass;
  ASSERT_EQ(s.call("POST", "/api/plus/schedules/" + id, json::serialize(again)).status, 200);
  kept = schedule(s);
  EXPECT_EQ(kept.at("hasPassword"), true);
  ASSERT_TRUE(kept.at("next").is_string());
  EXPECT_GT(*base::Time::parseRFC3339(kept.at("next").as_string()), clock.now());
  EXPECT_EQ(kept.at("lastRun"), nullptr);
}

TEST_F(SchedulesSim, BodiesAreReadAsTheCoreReadsThem) {
  PlusServer s(db, clock.fn());
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"[1, 2]", 400, "invalid JSON body"},
      {"{\"server\":", 400, "invalid JSON body"},
      {"{\"folder\": \"" + std::string(70 * 1024, 'a') + "\"}", 413, "request body too large"},
  };
  for (const Case& c : cases) {
    auto r = s.call("POST", "/api/plus/schedules", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(apitest::errorText(r), c.error) << c.body.substr(0, 40);
  }
  // Members are matched without regard to letter case, as elsewhere.
  json::object o = json::parse(hourly(kPass, false)).as_object();
  o.erase("every");
  o["Every"] = "daily";
  auto made = s.call("POST", "/api/plus/schedules", json::serialize(o));
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json().at("every"), "daily");
}

}  // namespace
}  // namespace km::plus
#endif
