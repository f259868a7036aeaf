// Refresh of a report of two vCenters over real TLS against two simulators:
// one that is stopped keeps its last data and is marked while the other is
// rescanned; one restarted with a new certificate offers it, and trusting it
// signs in again, for an added vCenter and for the live connection alike.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>

#include "api/harness.hpp"
#include "plus/extension.hpp"
#include "plus/sources/sources_feature.hpp"
#include "server/jobs.hpp"
#include "stores/pins.hpp"

#ifdef KMSIM_PATH
#include "plus/sim_suite.hpp"

namespace km::plus {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

const std::string& kUser = plus::testing::kSimUser;
const std::string& kPass = plus::testing::kSimPass;

std::unique_ptr<kmtest::Sim> startSim(const std::string& instance, const std::string& addr = "127.0.0.1:0") {
  auto sim = std::make_unique<kmtest::Sim>(std::vector<std::string>{
      "-model", "vpx", "-user", kUser, "-pass", kPass, "-instance-uuid", instance, "-addr", addr});
  EXPECT_TRUE(sim->ready());
  return sim;
}

std::string body(const json::object& o) { return json::serialize(o); }
// The sources the state names as failed, for the page's lasting notice.
json::array failedIn(const apitest::Response& r) {
  const json::value state = r.json();
  const json::value* v = state.as_object().if_contains("ext");
  v = v && v->is_object() ? v->as_object().if_contains("sources") : nullptr;
  v = v && v->is_object() ? v->as_object().if_contains("failed") : nullptr;
  return v && v->is_array() ? v->as_array() : json::array();
}
std::string text(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}

class RefreshSim : public ::testing::Test {
 protected:
  RefreshSim() {
    auto ext = std::make_shared<Extension>([] {
      std::vector<FeaturePtr> f;
      f.push_back(std::make_unique<sources::SourcesFeature>());
      return f;
    }());
    h = std::make_unique<apitest::Harness>([&](server::Config& c) {
      c.edition = edition::Edition{"Plus", ext};
      c.pins = pins;
    });
  }
  ~RefreshSim() override { h->srv->shutdown(base::Context::background()); }

  apitest::Response settled(apitest::Response r) {
    if (r.status != 202) return r;
    std::string id(r.json().at("id").as_string());
    apitest::Response done;
    auto until = std::chrono::steady_clock::now() + 60s;
    while ((done = h->get("/api/scan?id=" + id)).status == 202 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
    return done;
  }
  apitest::Response refresh(std::optional<std::string> b = std::nullopt) {
    return settled(h->post("/api/refresh", std::move(b)));
  }
  json::array sources() {
    auto r = h->get("/api/plus/sources");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.json().at("sources").as_array() : json::array();
  }
  // Connects the live connection to `a` and adds `b`, trusting both.
  void connectBoth(const kmtest::Sim& a, const kmtest::Sim& b) {
    ASSERT_TRUE(pins->set(a.server(), a.fingerprint()));
    ASSERT_TRUE(pins->set(b.server(), b.fingerprint()));
    auto c = settled(
        h->post("/api/connect", body({{"server", a.server()}, {"username", kUser}, {"password", kPass}})));
    ASSERT_EQ(c.status, 200) << c.body;
    auto added = h->post("/api/plus/sources/connect",
                         body({{"server", b.server()}, {"username", kUser}, {"password", kPass}}));
    ASSERT_EQ(added.status, 200) << added.body;
  }

  std::shared_ptr<stores::pins::Store> pins = stores::pins::Store::memory(stores::pins::canonicalFingerprint);
  std::unique_ptr<apitest::Harness> h;
};

TEST_F(RefreshSim, AStoppedVCenterIsMarkedAndTheOtherIsRefreshed) {
  auto a = startSim("aaaaaaaa-0000-4000-8000-000000000001");
  auto b = startSim("bbbbbbbb-0000-4000-8000-000000000002");
  connectBoth(*a, *b);
  const std::string bServer = b->server();
  b.reset();  // stopped

  const json::value before = sources().at(0).at("collectedAt");
  auto r = refresh();
  ASSERT_EQ(r.status, 200) << r.body;  // the report, not the error
  json::array list = sources();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_NE(list[0].at("collectedAt"), before) << "the running vCenter was scanned again";
  EXPECT_EQ(list[0].at("note"), "");
  const std::string note(list[1].at("note").as_string());
  EXPECT_TRUE(note.starts_with("Could not be reached at ")) << note;
  EXPECT_NE(note.find(": connection refused. Showing the scan of "), std::string::npos) << note;
  EXPECT_EQ(note.find("connect to"), std::string::npos) << "plain words: " << note;
  // The state names the failed vCenter for the page's lasting notice.
  auto failed = failedIn(r);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(text(failed[0].at("server")), bServer);
  EXPECT_EQ(text(failed[0].at("note")), note);
}

TEST_F(RefreshSim, AStoppedLiveConnectionIsMarkedAndTheAddedVCenterIsRefreshed) {
  auto a = startSim("aaaaaaaa-0000-4000-8000-000000000001");
  auto b = startSim("bbbbbbbb-0000-4000-8000-000000000002");
  connectBoth(*a, *b);
  a.reset();
  const json::value before = sources().at(1).at("collectedAt");
  auto r = refresh();
  ASSERT_EQ(r.status, 200) << r.body;
  json::array list = sources();
  const std::string note(list[0].at("note").as_string());
  EXPECT_TRUE(note.starts_with("Could not be reached at ")) << note;
  EXPECT_NE(note.find(": connection refused. Showing the scan of "), std::string::npos) << note;
  EXPECT_NE(list[1].at("collectedAt"), before);
  EXPECT_EQ(list[1].at("note"), "");
  EXPECT_EQ(r.json().at("live"), true);  // the connection stays, to be refreshed again
  EXPECT_EQ(failedIn(r).size(), 1u);
}

TEST_F(RefreshSim, ANewCertificateIsOfferedOnRefreshAndTrustingItMakesTheNextRefreshWork) {
  auto a = startSim("aaaaaaaa-0000-4000-8000-000000000001");
  auto b = startSim("bbbbbbbb-0000-4000-8000-000000000002");
  connectBoth(*a, *b);
  const std::string bServer = b->server(), bOld = b->fingerprint();
  b.reset();
  b = startSim("bbbbbbbb-0000-4000-8000-000000000002", bServer);
  ASSERT_NE(b->fingerprint(), bOld);

  // The added vCenter: its new certificate is offered with the old one.
  auto r = refresh();
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(sources().at(1).as_object().contains("certificate")) << json::serialize(sources());
  json::object cert = sources().at(1).at("certificate").as_object();
  EXPECT_EQ(cert.at("changed"), true);
  EXPECT_EQ(text(cert.at("fingerprint")), b->fingerprint());
  EXPECT_EQ(text(cert.at("trusted")), bOld);
  EXPECT_EQ(cert.at("subject"), "CN=127.0.0.1,O=Kestrelmark Test,C=DE");
  const std::string origin(sources().at(1).at("origin").as_string());
  // A fingerprint that was not offered is not taken.
  std::string other = b->fingerprint();
  other[0] = other[0] == 'A' ? 'B' : 'A';
  EXPECT_EQ(h->post("/api/plus/sources/trust", body({{"origin", origin}, {"fingerprint", other}})).status,
            502);
  refresh();
  auto trusted =
      h->post("/api/plus/sources/trust", body({{"origin", origin}, {"fingerprint", b->fingerprint()}}));
  ASSERT_EQ(trusted.status, 200) << trusted.body;
  ASSERT_EQ(refresh().status, 200);
  EXPECT_EQ(sources().at(1).at("note"), "");
  EXPECT_FALSE(sources().at(1).as_object().contains("certificate"));
  EXPECT_EQ(*pins->get(bServer), b->fingerprint());

  // The live connection's vCenter: the same offer, and a refresh with the
  // confirmed fingerprint signs in again.
  const std::string aServer = a->server(), aOld = a->fingerprint();
  a.reset();
  a = startSim("aaaaaaaa-0000-4000-8000-000000000001", aServer);
  r = refresh();
  ASSERT_EQ(r.status, 200) << r.body;
  auto failed = failedIn(r);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(text(failed[0].at("certificate").at("trusted")), aOld);
  EXPECT_EQ(text(failed[0].at("certificate").at("fingerprint")), a->fingerprint());
  r = refresh(body({{"fingerprint", a->fingerprint()}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(failedIn(r).empty());
  ASSERT_EQ(refresh().status, 200);
  EXPECT_EQ(sources().at(0).at("note"), "");
  EXPECT_EQ(*pins->get(aServer), a->fingerprint());
}

}  // namespace
}  // namespace km::plus
#endif
