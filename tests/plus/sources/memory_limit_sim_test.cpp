// A vCenter collected over real TLS against the simulator is kept only when
// the program can hold it: past the memory limit, a new connection's scan
// job and an added vCenter end with a 413 that says what to close first, and
// the report on screen stays as it was.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>

#include "api/harness.hpp"
#include "base/memory.hpp"
#include "plus/extension.hpp"
#include "plus/sources/sources_feature.hpp"
#include "stores/pins.hpp"

#ifdef KMSIM_PATH
#include "plus/sim_suite.hpp"

namespace km::plus {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

const std::string& kUser = plus::testing::kSimUser;
const std::string& kPass = plus::testing::kSimPass;

std::string body(const json::object& o) { return json::serialize(o); }

class MemoryLimitSim : public ::testing::Test {
 protected:
  // A limit just under what the process already holds: whatever is
  // collected next cannot be kept, while the demo (not collected) loads.
  MemoryLimitSim() {
    auto ext = std::make_shared<Extension>([] {
      std::vector<FeaturePtr> f;
      f.push_back(std::make_unique<sources::SourcesFeature>());
      return f;
    }());
    const int64_t limit = base::residentBytes() - (int64_t{1} << 20);
    h = std::make_unique<apitest::Harness>([&](server::Config& c) {
      c.edition = edition::Edition{"Plus", ext};
      c.pins = pins;
      c.memoryLimit = limit;
    });
  }
  ~MemoryLimitSim() override { h->srv->shutdown(base::Context::background()); }

  apitest::Response settled(apitest::Response r) {
    if (r.status != 202) return r;
    std::string id(r.json().at("id").as_string());
    apitest::Response done;
    auto until = std::chrono::steady_clock::now() + 60s;
    while ((done = h->get("/api/scan?id=" + id)).status == 202 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
    return done;
  }
  std::string sourceKind() {
    auto st = h->get("/api/state");
    EXPECT_EQ(st.status, 200) << st.body;
    return std::string(st.json().at("source").at("kind").as_string());
  }

  std::shared_ptr<stores::pins::Store> pins = stores::pins::Store::memory(stores::pins::canonicalFingerprint);
  std::unique_ptr<apitest::Harness> h;
};

TEST_F(MemoryLimitSim, ACollectedVCenterPastTheLimitIsRefusedAndTheReportStays) {
  kmtest::Sim sim({"-model", "vpx", "-user", kUser, "-pass", kPass});
  ASSERT_TRUE(sim.ready());
  ASSERT_TRUE(pins->set(sim.server(), sim.fingerprint()));
  ASSERT_EQ(h->post("/api/demo").status, 200);
  ASSERT_EQ(sourceKind(), "demo");

  struct Case {
    std::string what, path, begins;
  } cases[] = {
      {"a new connection", "/api/connect", "Opening the scan of " + sim.server()},
      {"an added vCenter", "/api/plus/sources/connect", "Adding " + sim.server() + " to the report"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r =
        settled(h->post(c.path, body({{"server", sim.server()}, {"username", kUser}, {"password", kPass}})));
    ASSERT_EQ(r.status, 413) << r.body;
    const std::string error(r.json().at("error").as_string());
    EXPECT_TRUE(error.starts_with(c.begins + " would take Kestrelmark past its memory limit of ")) << error;
    EXPECT_NE(
        error.find("Close what is no longer needed first: end the comparison, remove a vCenter from the "
                   "report, or close the scan on screen."),
        std::string::npos)
        << error;
    // The report is the demo still, of one source, with no live connection.
    EXPECT_EQ(sourceKind(), "demo");
    EXPECT_EQ(h->get("/api/state").json().at("live"), false);
    auto list = h->get("/api/plus/sources");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.json().at("sources").as_array().size(), 1u);
  }
}

}  // namespace
}  // namespace km::plus
#endif
