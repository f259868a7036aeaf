// The connect and scan endpoints over a real loopback socket, scanning the
// vSphere simulator: certificate offers and pins, the bounded wait and the
// job's id, cancel, the background file listing, refresh, disconnect and the
// unexpected-fault answer.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/harness.hpp"
#include "base/text.hpp"
#include "demo/demo.hpp"
#include "edition/recording_extension.hpp"
#include "inventory/scan_writer.hpp"
#include "server/jobs.hpp"
#include "sim/harness.hpp"
#include "vsphere/files.hpp"

namespace km::apitest {
namespace {

using kmtest::Sim;
namespace json = boost::json;
using namespace std::chrono_literals;

// The server name goes out with a space on each side, while pins and answers are checked against
// the bare sim.server(), so the tests rely on the endpoint trimming it.
std::string connectBody(const Sim& sim, const std::string& fingerprint = "") {
  json::object o{{"server", " " + sim.server() + " "}, {"username", " admin "}, {"password", "pw"}};
  if (!fingerprint.empty()) o["fingerprint"] = fingerprint;
  return json::serialize(o);
}

std::string str(const json::value& v, std::string_view k) {
  return std::string(v.as_object().at(k).as_string());
}

// Asks every 50 ms and once more after the deadline, so a condition that came true during the last
// sleep still counts. The predicate runs many times, so whatever it assigns must bear being
// overwritten.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

size_t count(Capture& c, std::string_view message) {
  size_t n = 0;
  for (auto& r : c.all()) n += r.message == message;
  return n;
}

std::optional<log::Record> record(Capture& c, std::string_view message, log::Level level) {
  for (auto& r : c.all())
    if (r.message == message && r.level == level) return r;
  return std::nullopt;
}

// Shorter waits than the program's, restored after each test.
class Jobs : public ::testing::Test {
 protected:
  // Both limits are variables shared by the whole process, so a test that changes one would
  // otherwise change the tests after it. With 700 ms, a scan held back by 2500 ms is sure to
  // outlast the answer wait.
  void SetUp() override {
    savedWait = server::scanAnswerWait;
    savedLimit = vsphere::datastoreListLimit;
    server::scanAnswerWait = 700ms;
  }
  void TearDown() override {
    server::scanAnswerWait = savedWait;
    vsphere::datastoreListLimit = savedLimit;
  }
  // Starts with an empty store, so the first connect is refused. The returned function keeps a
  // reference to the caller's pointer, which therefore has to outlive it.
  static std::function<void(server::Config&)> withPins(std::shared_ptr<stores::pins::Store>& pins) {
    pins = stores::pins::Store::memory(stores::pins::canonicalFingerprint);
    return [&pins](server::Config& c) { c.pins = pins; };
  }
  // A server whose pin store already trusts the simulator's certificate.
  static std::function<void(server::Config&)> trusting(const Sim& sim) {
    auto pins = stores::pins::Store::memory(stores::pins::canonicalFingerprint);
    // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns one.
    EXPECT_TRUE(pins->set(sim.server(), sim.fingerprint()));
    return [pins](server::Config& c) { c.pins = pins; };
  }
  // Waits until the background file listing has ended.
  static bool listed(Harness& h) {
    // The answer to a successful connect already names the pending views, so a call made after
    // that answer can't mistake a listing that has yet to start for one that has ended.
    return eventually([&] { return !h.srv->reports().pending(); });
  }
  // The final answer of a connect or refresh: a scan that outlasts the short
  // answer wait (a loaded machine) is followed through its job to its end.
  static Response settled(Harness& h, Response r) {
    // Refusals and failures pass through unchanged as well, so callers can check for 502 or 500 on
    // the result.
    if (r.status != 202) return r;
    std::string id = str(r.json(), "id");
    Response done;
    // The outcome of the wait is not checked here: after 60 s without an end the caller gets the
    // last 202, and its own status check fails.
    eventually([&] { return (done = h.get("/api/scan?id=" + id)).status != 202; }, 60s);
    return done;
  }
  std::chrono::milliseconds savedWait{}, savedLimit{};
};

// Gives the same fingerprint in another spelling: "AB:CD" becomes "abcd".
std::string lowerNoColons(std::string fp) {
  std::string out;
  for (char c : fp)
    if (c != ':') out += base::asciiLower(c);
  return out;
}

TEST_F(Jobs, CertificateIsOfferedThenConfirmedAndPinned) {
  Sim sim({"-model", "vpx", "-hosts", "1", "-clusters", "0", "-vms", "1"});
  ASSERT_TRUE(sim.ready());
  std::shared_ptr<stores::pins::Store> pins;
  Harness h(withPins(pins));
  const std::string key = sim.server();  // 127.0.0.1:port is its own key

  auto first = h.post("/api/connect", connectBody(sim));
  ASSERT_EQ(first.status, 502) << first.body;
  auto v = first.json();
  EXPECT_EQ(str(v, "error"),
            "This computer does not trust the certificate of 127.0.0.1. Check its fingerprint before you "
            "trust it.");
  auto& cert = v.at("certificate");
  EXPECT_EQ(str(cert, "host"), "127.0.0.1");
  EXPECT_EQ(str(cert, "fingerprint"), sim.fingerprint());
  EXPECT_EQ(str(cert, "notAfter"), sim.get("NOTAFTER").substr(0, 10));
  EXPECT_EQ(cert.at("expired"), false);
  EXPECT_EQ(cert.at("changed"), false);
  EXPECT_NE(str(cert, "subject").find("CN=127.0.0.1"), std::string::npos);
  EXPECT_EQ(std::string(json::serialize(cert.as_object())).rfind("{\"host\":", 0), 0u);

  // A fingerprint other than the one just shown is ignored (and uses up the offer).
  std::string other(95, 'A');
  for (size_t i = 2; i < other.size(); i += 3) other[i] = ':';
  auto wrong = h.post("/api/connect", connectBody(sim, other));
  EXPECT_EQ(wrong.status, 502) << wrong.body;
  EXPECT_EQ(count(*h.capture, "ignoring a certificate fingerprint that was not just confirmed"), 1u);
  EXPECT_EQ(*pins->get(key), "");

  // The one shown, in any letter case and without colons, connects and is pinned.
  auto ok = settled(h, h.post("/api/connect", connectBody(sim, lowerNoColons(sim.fingerprint()))));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json().at("live"), true);
  EXPECT_EQ(ok.json().at("loaded"), true);
  EXPECT_EQ(*pins->get(key), sim.fingerprint());
  ASSERT_TRUE(listed(h));

  // The same fingerprint again, with no refusal in between: warned about, and
  // the connection still trusts the certificate through the pin.
  auto again = settled(h, h.post("/api/connect", connectBody(sim, sim.fingerprint())));
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(count(*h.capture, "ignoring a certificate fingerprint that was not just confirmed"), 2u);
  ASSERT_TRUE(listed(h));
  auto plain = settled(h, h.post("/api/connect", connectBody(sim)));
  EXPECT_EQ(plain.status, 200) << plain.body;
  ASSERT_TRUE(listed(h));
  // Each new scan logged the session it replaced out.
  EXPECT_TRUE(eventually([&] { return sim.calls("Logout") == 2; }));
}

// On a service that several people sign in to, a certificate shown to one
// of them can only be confirmed by that one.
TEST_F(Jobs, OnANetworkServiceEachUserConfirmsWhatTheyWereShown) {
  Sim sim({"-model", "vpx", "-hosts", "1", "-clusters", "0", "-vms", "1"});
  ASSERT_TRUE(sim.ready());
  Harness h([](server::Config& c) {
    c.network.emplace();
    c.network->hosts = {"127.0.0.1:" + std::to_string(c.port)};
    // A default Status is success, so both names below can log in with the same password and each
    // gets a token of its own.
    c.network->authenticate = [](const base::Context&, const std::string&, const std::string&) {
      return base::Status();
    };
    c.network->stamp = [](const std::string&) { return std::optional<std::string>("s"); };
  });
  auto tokenOf = [&](const std::string& user) {
    auto r = h.call("POST", "/api/login", {},
                    json::serialize(json::object{{"username", user}, {"password", "p"}}), true);
    EXPECT_EQ(r.status, 200) << r.body;
    return str(r.json(), "token");
  };
  auto connectAs = [&](const std::string& token, const std::string& fingerprint = "") {
    // The bearer token is what tells the two users apart; the request body is the same for both
    // apart from the fingerprint.
    return settled(h,
                   h.post("/api/connect", connectBody(sim, fingerprint), {"Authorization: Bearer " + token}));
  };
  std::string alice = tokenOf("alice"), bob = tokenOf("bob");

  auto shown = connectAs(alice);
  ASSERT_EQ(shown.status, 502) << shown.body;
  EXPECT_EQ(str(shown.json().at("certificate"), "fingerprint"), sim.fingerprint());
  // Bob was shown nothing: his confirmation is ignored, and Alice's offer stays.
  auto bobs = connectAs(bob, sim.fingerprint());
  EXPECT_EQ(bobs.status, 502) << bobs.body;
  EXPECT_EQ(count(*h.capture, "ignoring a certificate fingerprint that was not just confirmed"), 1u);
  // Alice does not ask for the certificate again. This connect rests on the offer made to her
  // before Bob's attempt, so his ignored confirmation can't have used it up.
  auto alices = connectAs(alice, sim.fingerprint());
  EXPECT_EQ(alices.status, 200) << alices.body;
  ASSERT_TRUE(listed(h));
}

TEST_F(Jobs, LongScanAnswers202ThenTheStateOnEveryAsk) {
  // Retrieving the VMs takes at least 2500 ms against an answer wait of 700 ms. That forces the
  // 202 and leaves about 1.8 s in which the checks on the running job must be made.
  Sim sim({"-model", "vpx", "-hosts", "1", "-clusters", "0", "-vms", "1", "-slow", "VirtualMachine=2500ms"});
  ASSERT_TRUE(sim.ready());
  Harness h(trusting(sim));
  auto t0 = std::chrono::steady_clock::now();
  auto r = h.post("/api/connect", connectBody(sim));
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(r.status, 202) << r.body;
  // The answer must be held back until the wait has run out, not sent at once. The bound is 50 ms
  // under the 700 ms wait to allow for timer differences.
  EXPECT_GE(waited, 650ms);
  std::string id = str(r.json(), "id");
  // The whole body is compared, so the order of the members and the closing newline count too.
  EXPECT_EQ(r.body, "{\"scanning\":true,\"id\":\"" + id + "\",\"server\":\"" + sim.server() + "\"}\n");

  auto second = h.post("/api/connect", connectBody(sim));
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(errorText(second), "a scan is already running");
  auto disc = h.post("/api/disconnect");
  EXPECT_EQ(disc.status, 409);
  EXPECT_EQ(errorText(disc), "a scan is running; wait for it to finish");
  EXPECT_EQ(h.get("/api/state").json().at("busy"), true);
  // Neither an unknown id nor an absent one falls back to the job that is running.
  EXPECT_EQ(h.get("/api/scan?id=" + id + "0").status, 404);
  EXPECT_EQ(h.get("/api/scan").status, 404);
  EXPECT_EQ(h.get("/api/scan?id=" + id).status, 202);

  Response done;
  ASSERT_TRUE(eventually([&] { return (done = h.get("/api/scan?id=" + id)).status != 202; }));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json().at("live"), true);
  EXPECT_EQ(done.json().at("busy"), false);
  // Asking again after the end gives the result once more: reading it the first time does not use
  // it up.
  auto later = h.get("/api/scan?id=" + id);
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(later.json().at("live"), true);
  EXPECT_EQ(h.post("/api/scan/cancel").status, 409);
}

TEST_F(Jobs, ARunningScanTellsItsSectionsAsTheyComplete) {
  // One standalone host and one cluster of two make 3 hosts. The 2 VMs are made for the standalone
  // host and again for the cluster, which makes 4. The section totals below rest on these numbers.
  Sim sim({"-model", "vpx", "-hosts", "1", "-clusters", "1", "-cluster-hosts", "2", "-vms", "2", "-slow",
           "VirtualMachine=2500ms"});
  ASSERT_TRUE(sim.ready());
  Harness h(trusting(sim));
  auto r = h.post("/api/connect", connectBody(sim));
  ASSERT_EQ(r.status, 202) << r.body;
  std::string id = str(r.json(), "id");
  // The VMs' retrieval is held back, so the scan is seen inside it.
  Response mid;
  ASSERT_TRUE(eventually([&] {
    mid = h.get("/api/scan?id=" + id);
    // Any other status ends the polling at once, so a scan that failed or finished early shows up
    // in the check below and not after the full time limit.
    if (mid.status != 202) return true;
    json::value v = mid.json();
    for (auto& p : v.at("progress").at("sections").as_array())
      if (p.at("name") == "VMs" && p.at("state") == "running") return true;
    return false;
  }));
  ASSERT_EQ(mid.status, 202) << mid.body;
  json::object o = mid.json().as_object();
  // The existing members first, as they were.
  std::vector<std::string> keys;
  for (auto& kv : o) keys.push_back(std::string(kv.key()));
  EXPECT_EQ(keys, (std::vector<std::string>{"scanning", "id", "server", "progress"}));
  EXPECT_EQ(o.at("scanning"), true);
  EXPECT_EQ(str(o, "server"), sim.server());
  std::map<std::string, json::object> by;
  // Keyed by name, so the order of the sections does not matter. A section that is not in the
  // answer would read as an empty object below and fail the comparison.
  for (auto& p : o.at("progress").at("sections").as_array()) by[str(p, "name")] = p.as_object();
  EXPECT_EQ(json::serialize(by["Hosts"]), R"({"name":"Hosts","state":"done","done":3,"total":3})");
  EXPECT_EQ(json::serialize(by["VMs"]), R"({"name":"VMs","state":"running","done":0,"total":4})");
  // A section that is still waiting has no total member, while the running one already knows its
  // total with nothing done yet.
  EXPECT_EQ(json::serialize(by["Licenses"]), R"({"name":"Licenses","state":"waiting","done":0})");

  Response done;
  ASSERT_TRUE(eventually([&] { return (done = h.get("/api/scan?id=" + id)).status != 202; }));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_FALSE(done.json().as_object().contains("progress"));
  // The count taken beforehand is the number of VMs the scan found.
  EXPECT_EQ(h.srv->reports().inventory()->VMs.size(), 4u);
}

TEST_F(Jobs, ABrowserGoingAwayNeverStopsTheScan) {
  Sim sim({"-model", "vpx", "-hosts", "1", "-clusters", "0", "-vms", "1", "-slow", "VirtualMachine=1500ms"});
  ASSERT_TRUE(sim.ready());
  // The wait has to outlast the 1500 ms scan. With the fixture's 700 ms the request would be
  // answered with 202 in the middle of the scan, and a browser leaving after that would prove
  // nothing.
  server::scanAnswerWait = 10s;
  Harness h(trusting(sim));
  {
    std::string body = connectBody(sim);
    // A bare connection allows leaving without reading an answer, which h.post does not. It needs
    // the Host, token and length headers written by hand.
    Conn c(h.port);
    c.send("POST /api/connect HTTP/1.1\r\nHost: " + h.host() + "\r\nAuthorization: Bearer " + h.token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body);
    // Leaving is held back until the job runs; closing the connection sooner could end the request
    // before it had started a scan.
    ASSERT_TRUE(eventually([&] { return h.srv->live().busy(); }));
  }  // the browser leaves while the job runs
  ASSERT_TRUE(eventually([&] { return !h.srv->live().busy(); }));
  // The client left before it was told an id, so the id is taken from the server's job, which can
  // still be read after it has ended.
  std::string id = h.srv->live().job()->id;
  auto r = h.get("/api/scan?id=" + id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("live"), true);
}

TEST_F(Jobs, ShutdownStopsARunningScanAndWaitsForIt) {
  Sim sim({"-model", "vpx", "-hosts", "1", "-clusters", "0", "-vms", "1", "-slow", "VirtualMachine=30s"});
  ASSERT_TRUE(sim.ready());
  Harness h(trusting(sim));
  auto r = h.post("/api/connect", connectBody(sim));
  ASSERT_EQ(r.status, 202) << r.body;
  auto t0 = std::chrono::steady_clock::now();
  h.srv->shutdown(base::Context::background());
  // The simulator holds the VMs back for 30 s, so returning within 5 s shows that the scan was
  // stopped and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(h.srv->live().busy());
  // The job's outcome can still be asked for after the shutdown.
  auto end = h.get("/api/scan?id=" + str(r.json(), "id"));
  EXPECT_EQ(errorText(end), "The scan was cancelled.");
  EXPECT_FALSE(h.srv->reports().inventory());
  // Read once without polling: the session has to be logged out by the time shutdown returns.
  EXPECT_EQ(sim.calls("Logout"), 1);
}

TEST_F(Jobs, CancelEndsTheScanAndLogsItsSessionOut) {
  Sim sim({"-model", "vpx", "-hosts", "1", "-clusters", "0", "-vms", "1", "-slow", "VirtualMachine=30s"});
  ASSERT_TRUE(sim.ready());
  Harness h(trusting(sim));
  auto r = h.post("/api/connect", connectBody(sim));
  ASSERT_EQ(r.status, 202) << r.body;
  std::string id = str(r.json(), "id");
  // The refusal must leave the scan running, which the successful cancel after it confirms.
  EXPECT_EQ(h.post("/api/scan/cancel?id=x" + id).status, 409);  // another job's id
  // Without an id the cancel applies to whichever scan is running.
  auto c = h.post("/api/scan/cancel");
  // The 202 says that the cancel was accepted, not that the scan has ended. The end is seen by
  // asking for the job, as with a scan that runs to completion.
  EXPECT_EQ(c.status, 202) << c.body;
  EXPECT_EQ(c.json().at("scanning"), true);
  Response end;
  // 5 s is well under the 30 s delay, so a cancel that merely waited for the scan would fail here.
  ASSERT_TRUE(eventually([&] { return (end = h.get("/api/scan?id=" + id)).status != 202; }, 5s));
  EXPECT_EQ(end.status, 502);
  EXPECT_EQ(errorText(end), "The scan was cancelled.");
  EXPECT_EQ(errorText(h.post("/api/scan/cancel?id=" + id)), "no scan is running");
  auto st = h.get("/api/state").json();
  EXPECT_EQ(st.at("live"), false);
  EXPECT_EQ(st.at("loaded"), false);
  EXPECT_EQ(st.at("busy"), false);
  EXPECT_EQ(sim.calls("Logout"), 1);
  EXPECT_TRUE(h.capture->hasMessage("scan failed"));
}

TEST_F(Jobs, FileListingIsPendingUntilItEndsThenTheReportIsRebuilt) {
  // Two datastores with different fates: LocalDS_0 holds a disk file that belongs to no VM, and
  // the search of LocalDS_1 hangs until the listing limit cuts it off.
  Sim sim({"-model", "vpx", "-hosts", "1", "-clusters", "0", "-vms", "2", "-datastores", "2", "-search-hang",
           "LocalDS_1", "-put", "LocalDS_0/stray/stray.vmdk"});
  ASSERT_TRUE(sim.ready());
  // Set before the connect, because the listing starts on its own soon after the scan. It bounds
  // how long the hanging search keeps the views pending.
  vsphere::datastoreListLimit = 1500ms;
  Harness h(trusting(sim));
  auto r = settled(h, h.post("/api/connect", connectBody(sim)));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::serialize(r.json().at("pending")), "[\"files\",\"orphans\"]");
  // Revision 1 is the scan without its files; revision 2 is the report rebuilt once the listing
  // has ended.
  EXPECT_EQ(h.srv->reports().revision(), 1u);
  ASSERT_TRUE(listed(h));
  EXPECT_EQ(h.srv->reports().revision(), 2u);
  auto st = h.get("/api/state").json();
  EXPECT_FALSE(st.as_object().contains("pending"));
  EXPECT_EQ(st.at("live"), true);
  auto inv = h.srv->reports().inventory();
  auto session = h.srv->live().session();
  ASSERT_TRUE(inv);
  bool stray = false;
  for (auto& f : inv->Files) stray |= f.Path == "stray/stray.vmdk" && f.Orphan == "Not attached to any VM";
  EXPECT_TRUE(stray);
  // A datastore whose search ran out of time is named as unlisted, while the files found on the
  // other one are kept.
  ASSERT_EQ(inv->FilesUnlisted.size(), 1u);
  EXPECT_EQ(inv->FilesUnlisted[0].Datastore, "LocalDS_1");
  // The one cancelled task is the hanging search; the search of LocalDS_0 ended by itself.
  EXPECT_EQ(sim.calls("CancelTask"), 1);
  // A listing cut short is told through FilesUnlisted and is not also counted as something the
  // scan failed to collect.
  EXPECT_TRUE(inv->NotCollected.empty());
  // The rebuilt report shows the stray disk among the orphans.
  auto orphans = h.get("/api/views/orphans");
  ASSERT_EQ(orphans.status, 200);
  EXPECT_NE(orphans.body.find("stray/stray.vmdk"), std::string::npos);
}

TEST_F(Jobs, AnImportDuringTheListingWins) {
  Sim sim({"-model", "vpx", "-hosts", "1", "-clusters", "0", "-vms", "1", "-search-hang", "LocalDS_0"});
  ASSERT_TRUE(sim.ready());
  vsphere::datastoreListLimit = 1500ms;
  Harness h(trusting(sim));
  auto r = settled(h, h.post("/api/connect", connectBody(sim)));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(r.json().as_object().contains("pending"));
  // The import comes once the search runs on the server (the listing starts
  // on a task of its own, a moment after the scan's answer).
  ASSERT_TRUE(eventually([&] { return sim.calls("SearchDatastoreSubFolders_Task") == 1; }));
  // The count shows that the call reached the simulator, not that the program has its answer. The
  // pause gives that answer time to arrive, so that there is a task to cancel.
  std::this_thread::sleep_for(200ms);
  auto imp = h.post("/api/import", inventory::EncodeScanFile(demo::Inventory(base::Time::unix(1766000000))));
  ASSERT_EQ(imp.status, 200) << imp.body;
  EXPECT_FALSE(imp.json().as_object().contains("pending"));
  EXPECT_EQ(imp.json().at("live"), false);
  // The scan was revision 1 and the import is revision 2. A listing that still landed would make
  // it 3.
  EXPECT_EQ(h.srv->reports().revision(), 2u);
  // The stopped search is cancelled on the server; its result never lands.
  EXPECT_TRUE(eventually([&] { return sim.calls("CancelTask") == 1; }));
  // Longer than the 1500 ms listing limit, so a result of the stopped search would have shown up
  // by now.
  std::this_thread::sleep_for(1800ms);
  EXPECT_EQ(h.srv->reports().revision(), 2u);
  EXPECT_EQ(str(h.get("/api/state").json().at("source"), "kind"), "imported");
  // The import also ends the live connection, so its session is logged out, possibly after the
  // import was answered.
  EXPECT_TRUE(eventually([&] { return sim.calls("Logout") == 1; }));
}

TEST_F(Jobs, RefreshRescansAndAnExpiredSessionDropsTheConnection) {
  Sim sim({"-model", "vpx", "-hosts", "1", "-clusters", "0", "-vms", "1"});
  ASSERT_TRUE(sim.ready());
  Harness h(trusting(sim));
  auto none = h.post("/api/refresh");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(errorText(none), "only a live connection can be refreshed");

  ASSERT_EQ(settled(h, h.post("/api/connect", connectBody(sim))).status, 200);
  ASSERT_TRUE(listed(h));
  // Taken after the listing has ended; sooner, the listing's own rebuild could raise the number
  // and upset the sums below.
  uint64_t rev = h.srv->reports().revision();
  auto session = h.srv->live().session();
  auto again = settled(h, h.post("/api/refresh"));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json().at("live"), true);
  // The same session object as before means that the refresh did not replace the connection with a
  // new one.
  EXPECT_EQ(h.srv->live().session(), session);  // the same connection
  ASSERT_TRUE(listed(h));
  EXPECT_EQ(h.srv->reports().revision(), rev + 2);  // the scan, then its file listing

  // The vCenter session ends behind the program's back.
  ASSERT_TRUE(session->logout(base::Context::background().withTimeout(10s)));
  auto expired = settled(h, h.post("/api/refresh"));
  EXPECT_EQ(expired.status, 502);
  EXPECT_EQ(errorText(expired),
            "Your vCenter session has expired, so " + sim.server() +
                " can't be scanned again. The scan stays open; connect again to refresh it.");
  auto st = h.get("/api/state").json();
  // Only the connection is dropped: the earlier scan stays loaded, and its revision does not move.
  EXPECT_EQ(st.at("live"), false);
  EXPECT_EQ(st.at("loaded"), true);
  EXPECT_EQ(h.srv->reports().revision(), rev + 2);
}

// An edition that rescans its own sources when the live connection is
// refreshed: asked only after a refresh collected, before its result is
// loaded.
TEST_F(Jobs, ARefreshThatCollectedAsksTheEditionToRescanFirst) {
  Sim sim({"-model", "vpx", "-hosts", "1", "-clusters", "0", "-vms", "1"});
  ASSERT_TRUE(sim.ready());
  struct Rescanning : editiontest::PlainExtension, edition::Rescanner {
    std::function<void()> seen;
    bool rescan(const base::Context&, const std::string&, const base::Error* failed) override {
      calls.add(failed ? "rescan after a failure" : "rescan");
      if (!failed) seen();
      return false;
    }
  };
  auto ext = std::make_shared<Rescanning>();
  auto pins = stores::pins::Store::memory(stores::pins::canonicalFingerprint);
  ASSERT_TRUE(pins->set(sim.server(), sim.fingerprint()));
  Harness h([&](server::Config& c) {
    c.pins = pins;
    c.edition = edition::Edition{"Plus", ext};
  });
  std::atomic<uint64_t> revisionAtRescan{0};
  ext->seen = [&] { revisionAtRescan = h.srv->reports().revision(); };

  ASSERT_EQ(settled(h, h.post("/api/connect", connectBody(sim))).status, 200);
  ASSERT_TRUE(listed(h));
  EXPECT_EQ(ext->calls.count("rescan"), 0u);  // a first scan is no refresh
  uint64_t rev = h.srv->reports().revision();
  ASSERT_EQ(settled(h, h.post("/api/refresh")).status, 200);
  EXPECT_EQ(ext->calls.count("rescan"), 1u);
  EXPECT_EQ(revisionAtRescan.load(), rev);  // the refreshed scan was not loaded yet
  EXPECT_GT(h.srv->reports().revision(), rev);

  // A refresh that fails to collect still lets the edition rescan the rest,
  // telling it why; an edition that does not show the failure leaves the
  // answer the error.
  ASSERT_TRUE(listed(h));
  ASSERT_TRUE(h.srv->live().session()->logout(base::Context::background().withTimeout(10s)));
  EXPECT_EQ(settled(h, h.post("/api/refresh")).status, 502);
  EXPECT_EQ(ext->calls.count("rescan"), 1u);
  EXPECT_EQ(ext->calls.count("rescan after a failure"), 1u);
}

TEST_F(Jobs, DisconnectLogsOutAndUnloads) {
  Sim sim({"-model", "vpx", "-hosts", "1", "-clusters", "0", "-vms", "1"});
  ASSERT_TRUE(sim.ready());
  Harness h(trusting(sim));
  ASSERT_EQ(settled(h, h.post("/api/connect", connectBody(sim))).status, 200);
  ASSERT_TRUE(listed(h));
  auto d = h.post("/api/disconnect");
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(d.json().at("live"), false);
  EXPECT_EQ(d.json().at("loaded"), false);
  // Read once without polling, so the logout must be done before the disconnect is answered.
  EXPECT_EQ(sim.calls("Logout"), 1);
}

TEST_F(Jobs, AFaultInTheJobAnswers500AndLogsItsSessionOut) {
  Sim sim({"-model", "vpx", "-hosts", "1", "-clusters", "0", "-vms", "1"});
  ASSERT_TRUE(sim.ready());
  Harness h(trusting(sim));
  // The builder replaces the one that makes the report and throws. The scan has logged in and
  // collected by then, so the fault strikes while a session is open.
  h.srv->reports().setBuilder(
      [](const server::InventoryPtr&, const base::Time&) -> std::shared_ptr<report::Report> {
        throw std::runtime_error("report builder exploded");
      });
  auto r = settled(h, h.post("/api/connect", connectBody(sim)));
  // An exception answers 500, unlike the 502 for a refused certificate, a cancelled scan or an
  // expired session. Its text goes to the log, and the client gets a general sentence.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(errorText(r), "The scan failed unexpectedly; Kestrelmark's log has the details.");
  auto rec = record(*h.capture, "scan failed", log::Level::Error);
  ASSERT_TRUE(rec);
  // ASSERT, because the lines below index into the attributes and would read past the end of a
  // shorter list.
  ASSERT_GE(rec->attrs.size(), 2u);
  EXPECT_EQ(rec->attrs[0].key, "panic");
  EXPECT_EQ(std::get<std::string>(rec->attrs[0].value), "report builder exploded");
  EXPECT_EQ(rec->attrs[1].key, "stack");
  EXPECT_EQ(sim.calls("Logout"), 1);
  auto st = h.get("/api/state").json();
  EXPECT_EQ(st.at("busy"), false);
  EXPECT_EQ(st.at("live"), false);
  EXPECT_EQ(st.at("loaded"), false);
}

TEST_F(Jobs, AFaultInTheFileListingKeepsTheScanAndEndsThePendingViews) {
  Sim sim({"-model", "vpx", "-hosts", "1", "-clusters", "0", "-vms", "1"});
  ASSERT_TRUE(sim.ready());
  Harness h(trusting(sim));
  // Shared, because a std::function copies its lambda and all copies must count together; atomic,
  // because the builds may run on different threads.
  auto builds = std::make_shared<std::atomic<int>>(0);
  h.srv->reports().setBuilder(
      [builds, real = server::engineBuilder()](const server::InventoryPtr& inv, const base::Time& asOf) {
        // The old value is compared: the first build sees 0 and goes to the real builder, the
        // second sees 1 and throws. That second build is the one made after the file listing.
        if ((*builds)++ > 0) throw std::runtime_error("second build exploded");
        return real(inv, asOf);
      });
  auto r = settled(h, h.post("/api/connect", connectBody(sim)));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(listed(h));
  // Polled on its own, since the message may be logged a moment after the listing stops being
  // pending.
  EXPECT_TRUE(eventually([&] { return h.capture->hasMessage("datastore file listing failed"); }));
  auto st = h.get("/api/state").json();
  EXPECT_EQ(st.at("live"), true);
  EXPECT_EQ(st.at("loaded"), true);
  // The failed rebuild adds no revision, so the report from the first build stays in place.
  EXPECT_EQ(h.srv->reports().revision(), 1u);
}

}  // namespace
}  // namespace km::apitest
