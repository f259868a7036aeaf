// Live scans of the vSphere simulator: sign-in, certificate trust, the whole
// inventory against the simulator's own model, skipped and failed sections,
// cancellation, paging and the session's keep-alive and log-out.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/text.hpp"
#include "harness.hpp"
#include "vsphere/collect.hpp"
#include "vsphere/files.hpp"
#include "vsphere/session.hpp"

namespace km::vsphere {
namespace {

using kmtest::Sim;
namespace json = boost::json;

// Tests that scan start a kmtest::Sim whose flags shape its inventory or make it misbehave, sign
// in with its fingerprint as the pin, and run Session::collect. The inventory that comes back is
// compared with sim.facts(), while failures are judged by error type, message prefix and the
// simulator's call counters. VCenterScan scans once and shares the result across its suite; the
// other tests own their simulator, so their counters start fresh. Session::keepAliveInterval and
// SSL_CERT_FILE are process-wide and changed by some tests, which therefore rely on running one at
// a time.
std::string js(const json::value& v, const char* k) { return std::string(v.at(k).as_string()); }

// Signs in with a 20 second limit and the simulator's own fingerprint as the pin. A failure is
// recorded without stopping the test, because ASSERT cannot be used in a function that returns a
// value; the caller gets null and must assert on it. Within this namespace the unqualified name
// finds this helper, so tests that need the real function write vsphere::connect.
std::shared_ptr<Session> connect(Sim& sim, const std::string& user = "admin",
                                 const std::string& pass = "secret") {
  auto s = vsphere::connect(base::Context::background().withTimeout(std::chrono::seconds(20)), sim.server(),
                            user, pass, sim.fingerprint());
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? *s : nullptr;
}

// Walks the whole chain of causes, since an address or password could sit in a wrapped error even
// when the outermost message is clean of it.
void expectNoSecrets(const base::Error& e, Sim& sim, const std::string& password) {
  for (const base::Error* x = &e; x; x = x->cause()) {
    EXPECT_EQ(x->message().find("https://"), std::string::npos) << x->message();
    EXPECT_EQ(x->message().find("/sdk"), std::string::npos) << x->message();
    // An empty string is found at position 0 of any message, so without this guard an empty
    // password would fail every check.
    if (!password.empty()) {
      EXPECT_EQ(x->message().find(password), std::string::npos) << x->message();
    }
  }
  (void)sim;
}

// Holds one simulator and one finished scan for the suite. The tests only read them: a further
// scan or sign-in on this simulator would upset the exact call counts that one of them expects.
class VCenterScan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim = new Sim({"-model", "vpx", "-clusters", "2", "-cluster-hosts", "2", "-hosts", "2", "-vms", "3",
                   "-datastores", "2", "-pools", "2"});
    ASSERT_TRUE(sim->ready());
    auto s = connect(*sim);
    ASSERT_TRUE(s);
    auto r = s->collect(base::Context::background().withTimeout(std::chrono::seconds(60)), log::Logger());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The result moves to the heap so that it outlives both the local session and this function.
    scan = new Collected(std::move(*r));
    // Logging out here is what allows the suite to expect exactly one Logout call later on.
    ASSERT_TRUE(s->logout(base::Context::background().withTimeout(std::chrono::seconds(10))));
  }
  // If the set-up stopped early, the pointers not yet assigned are still null and deleting them
  // does nothing.
  static void TearDownTestSuite() {
    delete scan;
    delete sim;
  }
  static Sim* sim;
  static Collected* scan;
};
Sim* VCenterScan::sim = nullptr;
Collected* VCenterScan::scan = nullptr;

// Expected values come from the simulator's own about record where it has them, so the test does
// not depend on a particular simulator version.
TEST_F(VCenterScan, SourceRecordNamesTheServerAndItsVersion) {
  auto f = sim->facts();
  auto& about = f.at("about");
  const auto& src = scan->inv.Source;
  EXPECT_EQ(scan->inv.SchemaVersion, 1);
  EXPECT_EQ(src.Kind, "live");
  EXPECT_EQ(src.Server, sim->server());
  EXPECT_EQ(src.Username, "admin");
  EXPECT_EQ(src.FullName, js(about, "FullName"));
  EXPECT_EQ(src.Version, js(about, "Version"));
  EXPECT_EQ(src.Build, js(about, "Build"));
  EXPECT_EQ(src.APIVersion, js(about, "ApiVersion"));
  EXPECT_EQ(src.APIType, "VirtualCenter");
  EXPECT_EQ(src.InstanceID, js(about, "InstanceUuid"));
  EXPECT_FALSE(src.CollectedAt.isZero());
  // An offset of zero means the time of collection is kept in UTC, whatever the zone of the
  // machine that scans.
  EXPECT_EQ(src.CollectedAt.offset(), 0);
  EXPECT_GT(src.Duration, 0);
}

// Matches VMs by name because the order of the two lists is not part of the contract. Equal sizes
// together with a hit for each simulator name rule out both missing and surplus VMs, as long as
// the simulator's names are unique.
TEST_F(VCenterScan, VMsMatchTheSimulator) {
  auto f = sim->facts();
  auto& vms = f.at("vms").as_array();
  ASSERT_EQ(scan->inv.VMs.size(), vms.size());
  std::map<std::string, const inventory::VM*> byName;
  // The map points into scan->inv.VMs, which stays valid because nothing changes that vector
  // during the test.
  for (auto& v : scan->inv.VMs) byName[v.Name] = &v;
  for (auto& fv : vms) {
    auto it = byName.find(js(fv, "Name"));
    ASSERT_NE(it, byName.end()) << js(fv, "Name");
    const inventory::VM& v = *it->second;
    EXPECT_EQ(v.PowerState, js(fv, "PowerState"));
    EXPECT_EQ(v.Host, js(fv, "Host"));
    EXPECT_EQ(v.Cluster, js(fv, "Cluster"));
    EXPECT_EQ(v.VMXPath, js(fv, "VMXPath"));
    EXPECT_EQ(v.UUID, js(fv, "UUID"));
    EXPECT_EQ(v.GuestID, js(fv, "GuestID"));
    EXPECT_EQ(v.VCPU, fv.at("CPU").as_int64());
    EXPECT_EQ(v.MemoryMB, fv.at("MemoryMB").as_int64());
    EXPECT_EQ(static_cast<int64_t>(v.Disks.size()), fv.at("Disks").as_int64());
    EXPECT_EQ(static_cast<int64_t>(v.NICs.size()), fv.at("NICs").as_int64());
    EXPECT_EQ(v.Folder, "DC0");
    EXPECT_FALSE(v.MoRef.empty());
    // The datastore reported for a VM has to be the one its VMX path names, not merely one that
    // holds some of its disks.
    EXPECT_EQ(v.Datastore, dsFromPath(v.VMXPath));
    if (!v.Cluster.empty()) {
      // Searching backwards from position 0 can only match at the very start, so this is a prefix
      // test: in a cluster named C0 the pool has to begin with "C0/". A mismatch gives npos, not
      // 0. VMs on standalone hosts have no cluster and are exempt.
      EXPECT_EQ(v.ResourcePool.rfind(v.Cluster + "/", 0), 0u) << v.ResourcePool;
    }
    for (auto& d : v.Disks) {
      EXPECT_GT(d.CapacityBytes, 0);
      EXPECT_FALSE(d.Controller.empty());
      EXPECT_FALSE(d.Datastore.empty());
    }
    for (auto& n : v.NICs) EXPECT_FALSE(n.Network.empty()) << v.Name;
  }
}

// Each of the three lists is checked the same way: equal length first, then a lookup by name for
// each of the simulator's entries. The fatal check on the iterator must come before the fields are
// read, since a miss returns end().
TEST_F(VCenterScan, HostsClustersAndDatastoresMatchTheSimulator) {
  auto f = sim->facts();
  auto& hosts = f.at("hosts").as_array();
  ASSERT_EQ(scan->inv.Hosts.size(), hosts.size());
  for (auto& fh : hosts) {
    auto it = std::find_if(scan->inv.Hosts.begin(), scan->inv.Hosts.end(),
                           [&](auto& h) { return h.Name == js(fh, "Name"); });
    ASSERT_NE(it, scan->inv.Hosts.end());
    EXPECT_EQ(it->Cluster, js(fh, "Cluster"));
    // Name and reference go together: a clustered host has both, a standalone host has neither.
    EXPECT_EQ(it->ClusterMoRef.empty(), it->Cluster.empty());
    EXPECT_EQ(it->Version, js(fh, "Version"));
    EXPECT_EQ(it->Build, js(fh, "Build"));
    EXPECT_EQ(it->ConnectionState, js(fh, "ConnectionState"));
    EXPECT_EQ(it->VMCount, fh.at("VMs").as_int64());
    EXPECT_EQ(it->CPUCores, fh.at("Cores").as_int64());
    EXPECT_EQ(it->MemoryBytes, fh.at("MemoryBytes").as_int64());
    EXPECT_EQ(static_cast<int64_t>(it->NICs.size()), fh.at("NICs").as_int64());
  }
  auto& clusters = f.at("clusters").as_array();
  ASSERT_EQ(scan->inv.Clusters.size(), clusters.size());
  for (auto& fc : clusters) {
    auto it = std::find_if(scan->inv.Clusters.begin(), scan->inv.Clusters.end(),
                           [&](auto& c) { return c.Name == js(fc, "Name"); });
    ASSERT_NE(it, scan->inv.Clusters.end());
    EXPECT_EQ(it->Hosts, fc.at("Hosts").as_int64());
  }
  auto& dss = f.at("datastores").as_array();
  ASSERT_EQ(scan->inv.Datastores.size(), dss.size());
  for (auto& fd : dss) {
    auto it = std::find_if(scan->inv.Datastores.begin(), scan->inv.Datastores.end(),
                           [&](auto& d) { return d.Name == js(fd, "Name"); });
    ASSERT_NE(it, scan->inv.Datastores.end());
    EXPECT_EQ(it->CapacityBytes, fd.at("Capacity").as_int64());
    EXPECT_EQ(it->FreeBytes, fd.at("Free").as_int64());
    EXPECT_EQ(it->Accessible, fd.at("Accessible").as_bool());
    EXPECT_EQ(it->VMCount, fd.at("VMs").as_int64());
    EXPECT_FALSE(it->Hosts.empty());
    // The host names of a datastore are expected in sorted order, so the result does not vary with
    // the order in which the server returns them.
    EXPECT_TRUE(std::is_sorted(it->Hosts.begin(), it->Hosts.end()));
  }
}

TEST_F(VCenterScan, SwitchesAndPortGroupsMatchTheSimulator) {
  auto f = sim->facts();
  std::vector<std::string> dvs, pgs;
  for (auto& d : f.at("dvs").as_array()) dvs.emplace_back(d.as_string());
  for (auto& p : f.at("dvpg").as_array()) pgs.emplace_back(p.as_string());
  ASSERT_EQ(scan->inv.DVSwitches.size(), dvs.size());
  // The sizes are already known to be equal, so a non-empty expected list also guarantees that
  // index 0 exists in the inventory.
  ASSERT_FALSE(dvs.empty());
  EXPECT_EQ(scan->inv.DVSwitches[0].Name, dvs[0]);
  EXPECT_EQ(scan->inv.DVPortGroups.size(), pgs.size());
  for (auto& pg : scan->inv.DVPortGroups) {
    EXPECT_NE(std::find(pgs.begin(), pgs.end(), pg.Name), pgs.end()) << pg.Name;
    // Comparing with the first switch alone works only while the model has all its port groups on
    // that one switch; a model with more would need a lookup per group.
    EXPECT_EQ(pg.Switch, dvs[0]);
  }
  EXPECT_EQ(scan->inv.DVSwitches[0].PortGroups, static_cast<int64_t>(scan->inv.DVPortGroups.size()));
}

// Only pools whose parent is itself a resource pool count. The root pool of a cluster or host is
// skipped here, and the size check at the end shows that the inventory leaves it out too.
TEST_F(VCenterScan, PoolsCarryTheirPaths) {
  auto f = sim->facts();
  size_t children = 0;
  for (auto& fp : f.at("pools").as_array()) {
    if (js(fp, "ParentType") != "ResourcePool") continue;
    children++;
    auto it = std::find_if(scan->inv.ResourcePools.begin(), scan->inv.ResourcePools.end(),
                           [&](auto& p) { return p.Name == js(fp, "Name"); });
    ASSERT_NE(it, scan->inv.ResourcePools.end()) << js(fp, "Name");
    EXPECT_EQ(it->Cluster, js(fp, "Owner"));
    // A path is the owner's name, a slash and the pool's name, so pool P under owner C gives
    // "C/P". This holds for pools one level below the root, which is all that is compared here.
    EXPECT_EQ(it->Path, js(fp, "Owner") + "/" + js(fp, "Name"));
    EXPECT_EQ(it->VMs, fp.at("VMs").as_int64());
  }
  EXPECT_EQ(scan->inv.ResourcePools.size(), children);
  // Without this check a model that has no child pools would pass with the loop never having
  // compared anything.
  EXPECT_GT(children, 0u);
}

// After collect alone the file views are still pending: they are listed as not collected with a
// reason, and scan->files holds the work that remains, with one browse entry per datastore.
TEST_F(VCenterScan, DatastoresWaitForTheFileScanAndLicencesAreMasked) {
  ASSERT_TRUE(scan->files);
  EXPECT_EQ(scan->files->views(), (std::vector<std::string>{"files", "orphans"}));
  EXPECT_EQ(scan->inv.NotCollected, (std::vector<std::string>{"files", "orphans"}));
  EXPECT_EQ(scan->inv.NotCollectedReasons.at("files"),
            "Datastore files were still being listed when this scan was taken.");
  EXPECT_EQ(scan->files->state()->browse.size(), scan->inv.Datastores.size());
  ASSERT_FALSE(scan->inv.Licenses.empty());
  // The key has to start with five bullet characters. Both sides are compared as bytes, so this
  // depends on the literal and the masked key using the same encoding.
  for (auto& l : scan->inv.Licenses) EXPECT_EQ(l.MaskedKey.rfind("\u2022\u2022\u2022\u2022\u2022", 0), 0u);
  // One container view serves the whole scan and is destroyed once. The exact counts hold because
  // the fixture ran a single scan on this simulator.
  EXPECT_EQ(sim->calls("CreateContainerView"), 1);
  EXPECT_EQ(sim->calls("DestroyView"), 1);
  EXPECT_EQ(sim->calls("Logout"), 1);
}

// Connects straight to a host agent instead of a vCenter. The host must come back without a
// cluster name or reference, the cluster list must be empty, and each VM must still resolve to
// that one host.
TEST(ESXScan, StandaloneHostHasNoCluster) {
  Sim sim({"-model", "esx"});
  ASSERT_TRUE(sim.ready());
  auto s = connect(sim);
  ASSERT_TRUE(s);
  auto r = s->collect(base::Context::background(), log::Logger());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->inv.Source.APIType, "HostAgent");
  ASSERT_EQ(r->inv.Hosts.size(), 1u);
  EXPECT_EQ(r->inv.Hosts[0].Cluster, "");
  EXPECT_EQ(r->inv.Hosts[0].ClusterMoRef, "");
  EXPECT_TRUE(r->inv.Clusters.empty());
  EXPECT_EQ(r->inv.VMs.size(), sim.facts().at("vms").as_array().size());
  for (auto& v : r->inv.VMs) EXPECT_EQ(v.Host, r->inv.Hosts[0].Name);
}

// ---- certificate trust ----

TEST(Trust, UntrustedCertificateIsRefusedWithItsFacts) {
  Sim sim({});
  ASSERT_TRUE(sim.ready());
  auto s = vsphere::connect(base::Context::background(), sim.server(), "admin", "secret", "");
  ASSERT_FALSE(s.has_value());
  const auto* u = base::as<UntrustedCertError>(s.error());
  ASSERT_NE(u, nullptr) << s.error().message();
  EXPECT_EQ(u->Host, "127.0.0.1");
  EXPECT_EQ(u->Fingerprint, sim.fingerprint());
  EXPECT_EQ(u->Subject, "CN=127.0.0.1,O=Kestrelmark Test,C=DE");
  EXPECT_EQ(u->Issuer, u->Subject);
  EXPECT_EQ(u->NotAfter, base::Time::parseRFC3339(sim.get("NOTAFTER")).value());
  EXPECT_FALSE(u->Changed);
  EXPECT_EQ(s.error().message().rfind("connect to " + sim.server() +
                                          ": the certificate of 127.0.0.1 is "
                                          "not trusted by this computer: self-signed certificate",
                                      0),
            0u)
      << s.error().message();
  expectNoSecrets(s.error(), sim, "secret");
}

TEST(Trust, PinnedFingerprintIsAcceptedAndADifferentPinIsChanged) {
  Sim sim({});
  ASSERT_TRUE(sim.ready());
  std::string lower = base::asciiLower(sim.fingerprint());
  lower.erase(std::remove(lower.begin(), lower.end(), ':'), lower.end());
  auto ok = vsphere::connect(base::Context::background(), " " + sim.server() + " ", "admin", "secret", lower);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ((*ok)->server(), sim.server());

  std::string other = sim.fingerprint();
  other[0] = other[0] == 'A' ? 'B' : 'A';
  auto bad = vsphere::connect(base::Context::background(), sim.server(), "admin", "secret", other);
  ASSERT_FALSE(bad.has_value());
  const auto* u = base::as<UntrustedCertError>(bad.error());
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(u->Changed);
  EXPECT_EQ(u->Pinned, other);
  // The server's certificate is quoted as the new one, the pin as the trusted one.
  EXPECT_NE(bad.error().message().find("the certificate of 127.0.0.1 (SHA-256 " + sim.fingerprint() +
                                       ") does not match the one you trusted (SHA-256 " + other + ")"),
            std::string::npos)
      << bad.error().message();
}

TEST(Trust, SystemTrustedCertificateWinsOverADifferentPin) {
  Sim sim({"-trusted"});
  ASSERT_TRUE(sim.ready());
  const char* old = getenv("SSL_CERT_FILE");
  // The value is copied because a later setenv may invalidate the pointer from getenv. The pointer
  // itself is afterwards tested only for null, to tell an unset variable from an empty one.
  std::string saved = old ? old : "";
  setenv("SSL_CERT_FILE", sim.get("CAFILE").c_str(), 1);
  // Builds a well-formed SHA-256 fingerprint that does not belong to the server: 32 bytes as 64
  // hex digits plus 31 colons make 95 characters, with the colons at 2, 5 and so on up to 92.
  std::string other(95, 'A');
  for (size_t i = 2; i < other.size(); i += 3) other[i] = ':';
  auto s = vsphere::connect(base::Context::background(), sim.server(), "admin", "secret", other);
  // The environment is restored before the result is asserted, because a failed ASSERT returns at
  // once and would leave the test's CA file set for later tests.
  if (old)
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(s.has_value()) << s.error().message();
}

// A certificate from a trusted CA that names the server only in its common
// name is not a match for that name: the user is asked to trust it instead.
TEST(Trust, CommonNameAloneDoesNotNameTheServer) {
  Sim sim({"-trusted", "-legacy-cn"});
  ASSERT_TRUE(sim.ready());
  const char* old = getenv("SSL_CERT_FILE");
  std::string saved = old ? old : "";
  setenv("SSL_CERT_FILE", sim.get("CAFILE").c_str(), 1);
  std::string port = sim.server().substr(sim.server().rfind(':'));
  auto s = vsphere::connect(base::Context::background(), "localhost" + port, "admin", "secret", "");
  // The same certificate under the same name, now with its fingerprint pinned. The pin has to be
  // enough on its own, even though the name check fails. Both sign-ins run before the environment
  // is put back.
  auto pinned =
      vsphere::connect(base::Context::background(), "localhost" + port, "admin", "secret", sim.fingerprint());
  if (old)
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(s.has_value());
  const auto* u = base::as<UntrustedCertError>(s.error());
  ASSERT_NE(u, nullptr) << s.error().message();
  EXPECT_EQ(u->Host, "localhost");
  EXPECT_FALSE(u->Changed);
  EXPECT_EQ(u->Subject, "CN=localhost,O=Kestrelmark Test,C=DE");
  EXPECT_TRUE(pinned.has_value()) << pinned.error().message();
}

// ---- sign-in failures ----

TEST(Login, WrongPasswordIsTheServersInvalidLoginFault) {
  Sim sim({"-user", "admin", "-pass", "right-pass"});
  ASSERT_TRUE(sim.ready());
  auto s = vsphere::connect(base::Context::background(), sim.server(), "admin", "wrong-pass-123",
                            sim.fingerprint());
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(isFault(s.error(), "InvalidLogin")) << s.error().message();
  EXPECT_EQ(s.error().message(), "The user name or password was not accepted by " + sim.server() + ".");
  expectNoSecrets(s.error(), sim, "wrong-pass-123");

  auto ok =
      vsphere::connect(base::Context::background(), sim.server(), "admin", "right-pass", sim.fingerprint());
  EXPECT_TRUE(ok.has_value());
}

TEST(Login, UnreachableServerNamesNoURL) {
  auto s = vsphere::connect(base::Context::background().withTimeout(std::chrono::seconds(5)), "127.0.0.1:1",
                            "admin", "secret", "");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "connect to 127.0.0.1:1: cannot reach 127.0.0.1 on port 1: Connection refused");
  EXPECT_EQ(s.error().message().find("https://"), std::string::npos);
}

// ---- sections that fail ----

TEST(Sections, OptionalSectionsWithoutPermissionAreSkippedWithReasons) {
  // Both denied types belong to optional sections, so the scan has to succeed and record why each
  // is absent.
  Sim sim({"-noperm", "LicenseManager,DistributedVirtualSwitch"});
  ASSERT_TRUE(sim.ready());
  auto s = connect(sim);
  ASSERT_TRUE(s);
  auto r = s->collect(base::Context::background(), log::Logger());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto& nc = r->inv.NotCollected;
  // Counting, rather than searching, also catches a section that is reported twice.
  EXPECT_EQ(std::count(nc.begin(), nc.end(), "licenses"), 1);
  EXPECT_EQ(std::count(nc.begin(), nc.end(), "dvswitch"), 1);
  // Port groups are read separately from the switches, so denying the switches does not mark them
  // as skipped.
  EXPECT_EQ(std::count(nc.begin(), nc.end(), "dvport"), 0);
  EXPECT_EQ(
      r->inv.NotCollectedReasons.at("licenses"),
      "The scan account lacks the vCenter privilege \"Global \u2192 Licenses\". Add it to the account's role "
      "and rescan.");
  EXPECT_EQ(r->inv.NotCollectedReasons.at("dvswitch"),
            "The scan account does not have permission to read this.");
  EXPECT_FALSE(r->inv.DVPortGroups.empty());
  // The groups are still listed, but the name of their switch cannot be resolved without the
  // switch data, so it stays empty.
  for (auto& pg : r->inv.DVPortGroups) EXPECT_EQ(pg.Switch, "");
  EXPECT_FALSE(r->inv.VMs.empty());
}

TEST(Sections, ProgressCountsEverySectionAndMarksTheSkippedOnes) {
  // The cluster and the standalone host get 300 VMs each, which makes 600, and 3 cluster hosts
  // plus 1 standalone host make 4. More than 500 VMs are needed to force a second page.
  Sim sim({"-clusters", "1", "-cluster-hosts", "3", "-hosts", "1", "-vms", "300", "-noperm",
           "DistributedVirtualSwitch"});
  ASSERT_TRUE(sim.ready());
  auto s = connect(sim);
  ASSERT_TRUE(s);
  ScanProgress progress;
  auto r = s->collect(base::Context::background(), log::Logger(), &progress);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  std::vector<std::string> names, states;
  std::map<std::string, SectionProgress> by;
  for (auto& p : progress.sections()) {
    names.push_back(p.name);
    states.push_back(std::string(stateName(p.state)));
    by[p.name] = p;
  }
  // Sections are compared as an ordered list, so adding or moving a section in the scan means
  // changing this expectation and the states below it.
  EXPECT_EQ(names, (std::vector<std::string>{"Clusters", "Datastores", "Distributed switches", "Port groups",
                                             "Hosts", "Resource pools", "VMs", "Licenses"}));
  EXPECT_EQ(states,
            (std::vector<std::string>{"done", "done", "skipped", "done", "done", "done", "done", "done"}));
  // The VMs come in two pages and are counted beforehand; a finished
  // section's total is what it found.
  EXPECT_EQ(by["VMs"].done, 600u);
  EXPECT_EQ(by["VMs"].total, std::optional<uint64_t>(600));
  EXPECT_EQ(r->inv.VMs.size(), 600u);
  EXPECT_EQ(by["Hosts"].done, 4u);
  EXPECT_EQ(by["Hosts"].total, std::optional<uint64_t>(4));
  EXPECT_EQ(by["Clusters"].total, std::optional<uint64_t>(1));
  // A skipped section found nothing it could count, so its total stays unset instead of becoming
  // zero.
  EXPECT_EQ(by["Distributed switches"].total, std::nullopt);
}

// vCenter answers a property the account may not read with a missingSet
// entry, not a SOAP fault: the section is skipped all the same.
TEST(Sections, PropertiesDeniedInTheMissingSetSkipTheSection) {
  Sim sim({"-noperm-props", "LicenseManager"});
  ASSERT_TRUE(sim.ready());
  auto s = connect(sim);
  ASSERT_TRUE(s);
  auto r = s->collect(base::Context::background(), log::Logger());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto& nc = r->inv.NotCollected;
  EXPECT_EQ(std::count(nc.begin(), nc.end(), "licenses"), 1);
  // The reason has to be the same text that a denied call gives for licences, so the user sees one
  // message whichever way the server refuses.
  EXPECT_EQ(
      r->inv.NotCollectedReasons["licenses"],
      "The scan account lacks the vCenter privilege \"Global \u2192 Licenses\". Add it to the account's role "
      "and rescan.");
}

// Hosts are a required section: without them the scan returns an error and no partial inventory.
TEST(Sections, RequiredSectionFailureAbortsAndDestroysTheView) {
  Sim sim({"-fail", "HostSystem"});
  ASSERT_TRUE(sim.ready());
  auto s = connect(sim);
  ASSERT_TRUE(s);
  auto r = s->collect(base::Context::background(), log::Logger());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("collect hosts: ", 0), 0u) << r.error().message();
  EXPECT_TRUE(isFault(r.error(), "SystemError"));
  // An ordinary server fault must not be taken for an expired session, which is a separate error
  // that callers can test for.
  EXPECT_FALSE(base::is(r.error(), errSessionExpired));
  EXPECT_EQ(sim.calls("DestroyView"), 1);
}

// Lack of permission lets an optional section be skipped, but an expired session would fail each
// later call as well, so it ends the scan even here. The expiry is wrapped around the section's
// own error, and the original fault can still be found in the chain.
TEST(Sections, ExpiredSessionInAnOptionalSectionAborts) {
  Sim sim({"-expire", "DistributedVirtualSwitch"});
  ASSERT_TRUE(sim.ready());
  auto s = connect(sim);
  ASSERT_TRUE(s);
  auto r = s->collect(base::Context::background(), log::Logger());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::is(r.error(), errSessionExpired));
  EXPECT_TRUE(isFault(r.error(), "NotAuthenticated"));
  EXPECT_EQ(r.error().message().rfind("the vCenter session has expired: collect distributed switches: ", 0),
            0u)
      << r.error().message();
  EXPECT_EQ(sim.calls("DestroyView"), 1);
}

TEST(Sections, CancelDuringVMsWrapsTheCancellation) {
  Sim sim({"-slow", "VirtualMachine=5s"});
  ASSERT_TRUE(sim.ready());
  auto s = connect(sim);
  ASSERT_TRUE(s);
  auto ctx = base::Context::background().child();
  // The lambda takes its own copy of the context, and cancelling that copy has to reach the scan
  // that runs on the original.
  std::thread t([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ctx.cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = s->collect(ctx, log::Logger());
  auto took = std::chrono::steady_clock::now() - t0;
  // The thread is joined before any fatal check, because returning with a joinable std::thread
  // would end the whole process.
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::is(r.error(), base::errCanceled));
  EXPECT_EQ(r.error().message().rfind("collect virtual machines: ", 0), 0u) << r.error().message();
  // The reply is held back for 5 seconds and the cancel comes after 0.6, so ending within 3 shows
  // that the pending call was dropped and not waited for.
  EXPECT_LT(took, std::chrono::seconds(3));
  // The view is destroyed although the scan's context is already cancelled, so the clean-up cannot
  // depend on that context.
  EXPECT_EQ(sim.calls("DestroyView"), 1);
}

TEST(Sections, CancelDuringAnOptionalSectionIsTheBareCancellation) {
  Sim sim({"-slow", "LicenseManager=5s"});
  ASSERT_TRUE(sim.ready());
  auto s = connect(sim);
  ASSERT_TRUE(s);
  auto ctx = base::Context::background().child();
  std::thread t([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ctx.cancel();
  });
  auto r = s->collect(ctx, log::Logger());
  t.join();
  ASSERT_FALSE(r.has_value());
  // Exact equality matters here: unlike a required section, an optional one adds no "collect"
  // prefix to a cancellation. Nor may the cancellation be mistaken for a reason to skip the
  // section and carry on.
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_EQ(sim.calls("DestroyView"), 1);
}

TEST(Paging, VMsComeInPagesOf500AndAFailedPageCancelsTheRetrieval) {
  {
    Sim sim({"-clusters", "1", "-cluster-hosts", "3", "-hosts", "1", "-vms", "300"});
    ASSERT_TRUE(sim.ready());
    auto s = connect(sim);
    ASSERT_TRUE(s);
    auto r = s->collect(base::Context::background(), log::Logger());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->inv.VMs.size(), 600u);
    // With pages of 500, the 600 VMs arrive as 500 and then 100, so at least one continuation call
    // has to be made.
    EXPECT_GE(sim.calls("ContinueRetrievePropertiesEx"), 1);
    std::set<std::string> names;
    for (auto& v : r->inv.VMs) names.insert(v.Name);
    // 600 distinct names show that the pages neither overlap nor repeat; the size check alone
    // would not notice a page delivered twice in place of another.
    EXPECT_EQ(names.size(), 600u);
  }
  {
    // The first page succeeds and its continuation fails. The server still holds the rest of the
    // result at that point, so the client has to release it with a cancel call as well as destroy
    // the view.
    Sim sim({"-clusters", "1", "-cluster-hosts", "3", "-hosts", "1", "-vms", "300", "-fail-continue", "1"});
    ASSERT_TRUE(sim.ready());
    auto s = connect(sim);
    ASSERT_TRUE(s);
    auto r = s->collect(base::Context::background(), log::Logger());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message().rfind("collect virtual machines: ", 0), 0u) << r.error().message();
    EXPECT_EQ(sim.calls("CancelRetrievePropertiesEx"), 1);
    EXPECT_EQ(sim.calls("DestroyView"), 1);
  }
}

TEST(SessionLife, KeepAliveCallsCurrentTimeAndLogoutStopsIt) {
  Sim sim({});
  ASSERT_TRUE(sim.ready());
  base::Duration saved = Session::keepAliveInterval;
  // Shortened before the sign-in so that the new session's keep-alive runs at this pace.
  Session::keepAliveInterval = 100 * base::kMillisecond;
  auto s = connect(sim);
  ASSERT_TRUE(s);
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  EXPECT_TRUE(s->logout(base::Context::background()));
  // Read after the log-out, when no further ping may arrive. At 100 ms, about four fit into the
  // 450 ms wait; asking for two leaves room for a slow machine.
  int64_t pings = sim.calls("CurrentTime");
  EXPECT_GE(pings, 2);
  // Three intervals pass, long enough for a keep-alive that is still running to show up in the
  // count.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sim.calls("CurrentTime"), pings);
  EXPECT_EQ(sim.calls("Logout"), 1);
  Session::keepAliveInterval = saved;
}

}  // namespace
}  // namespace km::vsphere

namespace km::vsphere {
namespace {

// A logged-out session is reported as expired rather than as some other failure. The message names
// the inventory view because creating it is where the scan stops.
TEST(SessionLife, CollectAfterLogoutIsAnExpiredSession) {
  kmtest::Sim sim({});
  ASSERT_TRUE(sim.ready());
  auto s = vsphere::connect(base::Context::background(), sim.server(), "admin", "secret", sim.fingerprint());
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->logout(base::Context::background()));
  auto r = (*s)->collect(base::Context::background(), log::Logger());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::is(r.error(), errSessionExpired)) << r.error().message();
  EXPECT_EQ(r.error().message().rfind("the vCenter session has expired: create inventory view: ", 0), 0u)
      << r.error().message();
}

// A failed scan and shutdown may log the same session out at once: both
// return, the keep-alive stops, and it is joined only once.
TEST(SessionLife, TwoLogoutsAtOnceBothReturn) {
  kmtest::Sim sim({});
  ASSERT_TRUE(sim.ready());
  // Whether the two log-outs really collide depends on timing, so the race is tried five times,
  // each with a new session.
  for (int round = 0; round < 5; ++round) {
    auto s =
        vsphere::connect(base::Context::background(), sim.server(), "admin", "secret", sim.fingerprint());
    ASSERT_TRUE(s.has_value());
    // Both threads spin on this flag until it is set, so that they enter logout as close together
    // as possible instead of one finishing before the other has started.
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; ++i)
      ts.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        // Either may find the session already ended: the test is that both return.
        (void)(*s)->logout(base::Context::background().withTimeout(std::chrono::seconds(10)));
      });
    go = true;
    // Getting past the joins is the actual check: a log-out that deadlocks would hang the test
    // here. The results are ignored, since the slower caller may find the session already gone.
    for (auto& t : ts) t.join();
  }
}

TEST(Client, ConcurrentCallersShareAFewConnections) {
  kmtest::Sim sim({});
  ASSERT_TRUE(sim.ready());
  auto s = vsphere::connect(base::Context::background(), sim.server(), "admin", "secret", sim.fingerprint());
  ASSERT_TRUE(s.has_value());
  auto client = (*s)->client();
  // Worker threads only count failures, and the main thread asserts once they are done.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto r =
            client->call(base::Context::background().withTimeout(std::chrono::seconds(10)),
                         "<CurrentTime xmlns=\"urn:vim25\"><_this type=\"ServiceInstance\">ServiceInstance"
                         "</_this></CurrentTime>");
        // A reply without a return value counts as a failure too, not only a call that returns an
        // error.
        if (!r || !r->returnval()) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Six threads need at most six connections at a time, and one more is allowed for. Dialling anew
  // for each call would give about 120.
  EXPECT_LE(client->stats().dials.load(), 7u);
  // 6 threads times 20 calls make 120. The exact figure also means that no call was repeated and
  // that no keep-alive ping fell within the test, so the normal interval must be longer than the
  // test runs.
  EXPECT_EQ(sim.calls("CurrentTime"), 120);
}

}  // namespace
}  // namespace km::vsphere

namespace km::vsphere {
namespace {

// Keeps log records in memory so that a test can search them as text. The mutex covers both
// writing and reading, as records may come from more than one thread.
struct Capture : log::Handler {
  std::mutex mu;
  std::vector<log::Record> records;
  // Accepts all levels, so that the search for secrets covers debug lines as well.
  bool enabled(log::Level) const override { return true; }
  void handle(const log::Record& r) override {
    std::lock_guard lk(mu);
    records.push_back(r);
  }
  // Renders one line per record, such as "collected section=licenses". Only string attributes are
  // included, and values are not quoted, so a section name with spaces appears as it is.
  std::string all() {
    std::lock_guard lk(mu);
    std::string out;
    for (auto& r : records) {
      out += r.message;
      for (auto& a : r.attrs)
        if (auto* v = std::get_if<std::string>(&a.value)) out += " " + a.key + "=" + *v;
      out += "\n";
    }
    return out;
  }
};

TEST(Logging, SectionsAreLoggedAndSecretsNever) {
  kmtest::Sim sim({"-noperm", "DistributedVirtualSwitch"});
  ASSERT_TRUE(sim.ready());
  auto s =
      vsphere::connect(base::Context::background(), sim.server(), "admin", "pa55-word", sim.fingerprint());
  ASSERT_TRUE(s.has_value());
  auto cap = std::make_shared<Capture>();
  auto r = (*s)->collect(base::Context::background(), log::Logger(cap));
  ASSERT_TRUE(r.has_value());
  std::string text = cap->all();
  EXPECT_NE(text.find("collected section=entities"), std::string::npos) << text;
  EXPECT_NE(text.find("collected section=licenses"), std::string::npos) << text;
  EXPECT_NE(text.find("skipping section section=distributed switches err=Permission to perform"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("pa55-word"), std::string::npos);
  EXPECT_EQ(text.find("00000-00000-00000-00000-00000"), std::string::npos);
  for (auto& l : r->inv.Licenses) EXPECT_EQ(l.MaskedKey.find("00000-00000"), std::string::npos);
}

// Following the redirect would send the sign-in request on to an address the user never chose, so
// the answer itself is reported as the error.
TEST(Login, RedirectsAreNotFollowed) {
  kmtest::Sim sim({"-redirect"});
  ASSERT_TRUE(sim.ready());
  auto s = vsphere::connect(base::Context::background(), sim.server(), "admin", "secret", sim.fingerprint());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "connect to " + sim.server() +
                                     ": server answered with a redirect (HTTP 302) instead of a SOAP answer");
  // A count of one rules out a second attempt that is redirected as well.
  EXPECT_EQ(sim.calls("redirected"), 1);
}

}  // namespace
}  // namespace km::vsphere

namespace km::vsphere {
namespace {

TEST(SessionLife, KeepAliveEndsOnNotAuthenticated) {
  kmtest::Sim sim({"-expire", "CurrentTime"});
  ASSERT_TRUE(sim.ready());
  base::Duration saved = Session::keepAliveInterval;
  Session::keepAliveInterval = 100 * base::kMillisecond;
  auto s = vsphere::connect(base::Context::background(), sim.server(), "admin", "secret", sim.fingerprint());
  ASSERT_TRUE(s.has_value());
  // Five intervals pass, yet only one ping is expected: the first is answered with
  // NotAuthenticated, and the keep-alive has to stop there instead of pinging a dead session.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(sim.calls("CurrentTime"), 1);
  Session::keepAliveInterval = saved;
}

TEST(Sections, DeadlineDuringAFixedSectionAborts) {
  kmtest::Sim sim({"-slow", "ClusterComputeResource=5s"});
  ASSERT_TRUE(sim.ready());
  auto s = vsphere::connect(base::Context::background(), sim.server(), "admin", "secret", sim.fingerprint());
  ASSERT_TRUE(s.has_value());
  auto r =
      (*s)->collect(base::Context::background().withTimeout(std::chrono::milliseconds(700)), log::Logger());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::is(r.error(), base::errDeadlineExceeded));
  EXPECT_EQ(r.error().message(), "collect clusters: context deadline exceeded");
  EXPECT_EQ(sim.calls("DestroyView"), 1);
}

}  // namespace
}  // namespace km::vsphere

namespace km::vsphere {
namespace {

TEST(Sections, NoListableDatastoreMeansNoFileScan) {
  kmtest::Sim sim({"-inaccessible"});
  ASSERT_TRUE(sim.ready());
  auto s = vsphere::connect(base::Context::background(), sim.server(), "admin", "secret", sim.fingerprint());
  ASSERT_TRUE(s.has_value());
  auto r = (*s)->collect(base::Context::background(), log::Logger());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // With no datastore accessible there is nothing to list, so no pending scan is handed out. The
  // file views are then not reported as missing either, because nothing would ever arrive to clear
  // that entry.
  EXPECT_FALSE(r->files);
  EXPECT_FALSE(r->inv.Datastores.empty());
  for (auto& d : r->inv.Datastores) EXPECT_FALSE(d.Accessible);
  EXPECT_TRUE(r->inv.NotCollected.empty());
  EXPECT_TRUE(r->inv.NotCollectedReasons.empty());
}

}  // namespace
}  // namespace km::vsphere
