// The team service of the real program over real TLS on loopback: accounts
// made and changed with the user command while it runs, the sign-in limits,
// the Host and Origin guards, the certificate it serves (printed, stable,
// HSTS only for a given one), the allowed vCenters and the refused starts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <thread>

#include "inventory/scan_writer.hpp"
#include "plus/commands/scan_inputs.hpp"
#include "plus/network/certificate.hpp"
#include "plus/network/https_client.hpp"
#include "plus/program.hpp"
#include "support/proc.hpp"
#include "unit/stores/temp_dir.hpp"

namespace km::plus::network {
namespace {

using plus::testing::Answer;
using plus::testing::loginBody;
using plus::testing::Program;
using plus::testing::Request;
using stores::testing::TempDir;
using stores::testing::writeFile;

const std::string kAlicePass = "correct horse battery";

// Each test gets its own home directory and users file. SetUp adds alice before any start, because
// the service refuses a users file without accounts. start() must come before state(), post() and
// signIn(), since it sets the port they send to.
class Service : public ::testing::Test {
 protected:
  // The newline ends the password line on standard input. A failure here is fatal, so the test
  // body is not run without the account.
  void SetUp() override { ASSERT_EQ(user({"add", "alice"}, kAlicePass + "\n"), 0); }

  // The user command on the test's users file.
  int user(std::vector<std::string> args, const std::string& input = "") {
    // Callers pass only the middle part: {"add", "alice"} becomes user add alice -users and the
    // path.
    args.insert(args.begin(), "user");
    args.insert(args.end(), {"-users", users});
    Program p(home.path(), args, {}, input);
    int code = p.wait();
    // Shows the program's error output; the code is returned as well so that callers can stop the
    // test with ASSERT_EQ.
    EXPECT_EQ(code, 0) << p.err;
    return code;
  }

  // The service on a free port, named localhost and 127.0.0.1; waits for its banner.
  std::unique_ptr<Program> start(std::vector<std::string> extra = {}) {
    // Every start picks a new port, so after a restart the requests go to the new service without
    // further changes.
    port = plus::testing::freePort();
    std::vector<std::string> args = {
        "-network", "-listen", "127.0.0.1:" + std::to_string(port), "-host", "localhost,127.0.0.1",
        "-users",   users};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<Program>(home.path(), args);
    // The URL carries localhost because it is the first name in -host. Matching up to the newline
    // makes sure the whole line has arrived.
    EXPECT_TRUE(p->waitFor("is serving at https://localhost:" + std::to_string(port) + "/\n")) << p->err;
    return p;
  }

  // The fingerprint the banner printed, or "".
  static std::string printed(const Program& p) {
    std::smatch m;
    static const std::regex line("Certificate fingerprint \\(SHA-256\\): ([0-9A-F:]+)\n");
    return std::regex_search(p.out, m, line) ? m[1].str() : "";
  }

  // GET /api/state.
  Answer state(const std::string& token = "", const std::string& host = "", const std::string& origin = "") {
    Request rq;
    rq.token = token;
    rq.host = host;
    if (!origin.empty()) rq.headers["Origin"] = origin;
    return plus::testing::send(port, rq);
  }
  Answer post(const std::string& path, const std::string& body, const std::string& token = "") {
    Request rq;
    rq.method = "POST";
    rq.path = path;
    rq.body = body;
    rq.token = token;
    return plus::testing::send(port, rq);
  }
  Answer signIn(const std::string& name, const std::string& password) {
    return post("/api/login", loginBody(name, password));
  }
  int stateStatus(const std::string& token) { return state(token).status; }

  // Declared before users, whose initializer needs the directory; members are initialized in the
  // order of declaration.
  TempDir home;
  std::string users = home / "users";
  uint16_t port = 0;
};

TEST_F(Service, AccountsFollowTheUserCommandWhileItRuns) {
  auto service = start();
  Answer first = signIn("Alice", kAlicePass);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json("user"), "alice");
  std::string token = first.json("token");
  Answer answer = state(token);
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("\"edition\":{\"name\":\"Plus\""), std::string::npos) << answer.body;
  EXPECT_EQ(signIn("alice", "not the password").status, 401);

  // A new password ends the old session at its next request.
  ASSERT_EQ(user({"add", "alice"}, "a brand new password\n"), 0);
  EXPECT_EQ(stateStatus(token), 401);
  Answer again = signIn("alice", "a brand new password");
  ASSERT_EQ(again.status, 200);
  token = again.json("token");
  EXPECT_EQ(stateStatus(token), 200);

  // A removed account likewise; an account added meanwhile signs in.
  ASSERT_EQ(user({"add", "bob"}, "bobs own long password\n"), 0);
  ASSERT_EQ(user({"remove", "alice"}), 0);
  EXPECT_EQ(stateStatus(token), 401);
  EXPECT_EQ(signIn("alice", "a brand new password").status, 401);
  Answer bob = signIn("bob", "bobs own long password");
  ASSERT_EQ(bob.status, 200);

  // Five failures of one account from this address: then even its right password waits.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(signIn("bob", "wrong password " + std::to_string(i)).status, 401);
  Answer blocked = signIn("bob", "bobs own long password");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.json("error"), "Too many failed sign-ins. Try again in 15 minutes.");
  EXPECT_NEAR(std::stoi(blocked.header("retry-after")), 900, 5);
  EXPECT_EQ(stateStatus(bob.json("token")), 200) << "a session in progress is not blocked";
  EXPECT_EQ(service->stop(), 0);
}

// One member's typos never lock out another member behind the same address,
// and the administrator clears a lockout while the service runs.
TEST_F(Service, ALockoutIsPerAccountAndAddressAndUnlockClearsIt) {
  ASSERT_EQ(user({"add", "bob"}, "bobs own long password\n"), 0);
  auto service = start();
  auto lockOut = [&](const std::string& name) {
    for (int i = 0; i < 5; ++i) ASSERT_EQ(signIn(name, "a wrong password").status, 401);
    ASSERT_EQ(signIn(name, "still wrong").status, 429);
  };
  lockOut("alice");
  EXPECT_EQ(signIn("bob", "bobs own long password").status, 200) << "another account, the same address";
  EXPECT_EQ(signIn("alice", kAlicePass).status, 429);

  ASSERT_EQ(user({"unlock", "alice"}), 0);
  EXPECT_EQ(signIn("alice", kAlicePass).status, 200);

  lockOut("alice");
  lockOut("bob");
  ASSERT_EQ(user({"unlock", "-all"}), 0);
  EXPECT_EQ(signIn("alice", kAlicePass).status, 200);
  EXPECT_EQ(signIn("bob", "bobs own long password").status, 200);

  Program unknown(home.path(), {"user", "unlock", "carol", "-users", users});
  EXPECT_EQ(unknown.wait(), 1);
  EXPECT_NE(unknown.err.find("there is no account carol"), std::string::npos) << unknown.err;
  EXPECT_EQ(stores::testing::mode(users + ".unlock"), 0600u);
  EXPECT_EQ(service->stop(), 0);
}

// An account that may only read sees everything and changes nothing; the
// refusal holds for escaped paths too, and an account without the mark works
// as before.
TEST_F(Service, AReadOnlyAccountMayOnlyRead) {
  ASSERT_EQ(user({"add", "reader", "-read-only"}, "a reader's long password\n"), 0);
  Program list(home.path(), {"user", "list", "-users", users});
  ASSERT_EQ(list.wait(), 0);
  EXPECT_EQ(list.out, "alice\nreader (read-only)\n");
  auto service = start();
  std::string reader = signIn("reader", "a reader's long password").json("token");
  std::string alice = signIn("alice", kAlicePass).json("token");
  ASSERT_FALSE(reader.empty());
  ASSERT_EQ(post("/api/demo", "", alice).status, 200);

  auto call = [&](const std::string& method, const std::string& path, const std::string& token) {
    Request rq;
    rq.method = method;
    rq.path = path;
    rq.token = token;
    if (method == "POST") rq.body = "{}";
    return plus::testing::send(port, rq);
  };
  struct Case {
    std::string method, path;
    bool refused;
  } cases[] = {
      {"GET", "/api/state", false},
      {"GET", "/api/views/vms", false},
      {"GET", "/api/plus/history", false},
      {"GET", "/api/plus/schedules", false},
      {"GET", "/api/export/xlsx", false},
      {"POST", "/api/ping", false},
      {"POST", "/api/export/csv/vms", false},
      {"POST", "/api/connect", true},
      {"POST", "/api/disconnect", true},
      {"POST", "/api/demo", true},
      {"POST", "/api/%64emo", true},
      {"POST", "/api/refresh", true},
      {"POST", "/api/plus/history/keep", true},
      {"DELETE", "/api/plus/history/1", true},
      {"POST", "/api/plus/schedules", true},
      {"POST", "/api/plus/compare/kept/1", true},
      {"DELETE", "/api/plus/compare", true},
      {"POST", "/api/plus/sources/remove", true},
  };
  for (const auto& c : cases) {
    Answer a = call(c.method, c.path, reader);
    if (c.refused) {
      EXPECT_EQ(a.status, 403) << c.method << " " << c.path << " " << a.body;
      EXPECT_EQ(a.json("error"), "this account may only read") << c.path;
    } else {
      EXPECT_NE(a.status, 403) << c.method << " " << c.path << " " << a.body;
    }
  }
  EXPECT_EQ(call("POST", "/api/disconnect", alice).status, 200) << "a full account still may";
  EXPECT_EQ(post("/api/logout", "", reader).status, 204);
}

// A team service's schedules write only under the administrator's folder,
// by relative paths.
TEST_F(Service, SchedulesWriteOnlyUnderTheScheduleFolder) {
  auto service = start({"-schedule-dir", home / "schedules"});
  std::string token = signIn("alice", kAlicePass).json("token");
  ASSERT_FALSE(token.empty());
  auto schedule = [&](const std::string& folder) {
    boost::json::object o{{"server", "vc.example"}, {"username", "audit"}, {"password", "pw"},
                          {"every", "daily"},       {"hour", 2},           {"minute", 30},
                          {"workbook", true},       {"folder", folder}};
    return post("/api/plus/schedules", boost::json::serialize(o), token);
  };
  for (const std::string folder : {"/dev", "/tmp", "../elsewhere", "nightly/../../x"}) {
    Answer a = schedule(folder);
    EXPECT_EQ(a.status, 400) << folder << " " << a.body;
    EXPECT_NE(a.json("error").find("the service's schedule folder"), std::string::npos) << a.body;
  }
  EXPECT_EQ(schedule("nightly").status, 200);
  EXPECT_EQ(schedule("").status, 200) << "the folder itself";
}

TEST_F(Service, GuardsTheHostNamesAndTheAllowedVCenters) {
  auto service = start({"-servers", "vc1.example,127.0.0.1:1"});
  std::string token = signIn("alice", kAlicePass).json("token");
  ASSERT_FALSE(token.empty());
  std::string at = ":" + std::to_string(port);
  // A wrong Host gives 421 and a wrong Origin 403. An empty origin sends no such header, which is
  // accepted with a good Host. The last case differs from the first only in the scheme, so the
  // origin is compared with its scheme and not by host name alone.
  struct Case {
    std::string host, origin;
    int status;
  } cases[] = {
      {"localhost" + at, "https://localhost" + at, 200},
      {"127.0.0.1" + at, "", 200},
      {"localhost", "", 421},  // the bare name only on port 443
      {"evil.example" + at, "", 421},
      {"localhost" + at, "https://evil.example", 403},
      {"localhost" + at, "http://localhost" + at, 403},
  };
  for (const auto& c : cases)
    EXPECT_EQ(state(token, c.host, c.origin).status, c.status) << c.host << " " << c.origin;

  auto connect = [&](const std::string& server) {
    // The server is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
    std::string body = R"({"server":")" + server + R"(","username":"u","password":"p"})";
    return post("/api/connect", body, token);
  };
  Answer refused = connect("vc2.example");
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_NE(refused.json("error").find("vc1.example"), std::string::npos) << refused.body;
  // Only the allow list is tested here: the connection itself may fail, with any status but 403.
  EXPECT_NE(connect("127.0.0.1:1").status, 403) << "an allowed vCenter is tried";
}

// The process holds passwords and tokens: it writes no core file and is not
// dumpable.
TEST_F(Service, KeepsItsMemoryOutOfCoreDumps) {
  auto service = start();
  auto limits = stores::testing::readFile("/proc/" + std::to_string(service->pid()) + "/limits");
  ASSERT_TRUE(limits);
  EXPECT_TRUE(std::regex_search(*limits, std::regex("Max core file size +0 +0 "))) << *limits;
  EXPECT_EQ(service->stop(), 0);
}

// A service manager's SIGTERM stops the service promptly while password
// checks run and wait.
TEST_F(Service, SigtermEndsItDuringPasswordChecks) {
  auto service = start();
  std::atomic<bool> stop{false};
  std::vector<std::thread> guessing;
  for (int t = 0; t < 12; ++t)
    guessing.emplace_back([&, t] {
      for (int i = 0; !stop && i < 50; ++i) signIn("u" + std::to_string(t * 100 + i), "a wrong password");
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(service->terminate(), 0) << service->err;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  stop = true;
  for (auto& g : guessing) g.join();
}

// Scan files opened one after another (reports, comparisons) stop at the
// memory limit with an answer that says what to close, and the service stays
// under it.
TEST_F(Service, ScanFilesPastTheMemoryLimitAreRefused) {
  // Under a sanitizer the service's own resident size (shadow memory, the
  // freed blocks it holds back) is past a limit this small before any file.
  if (testsupport::kSanitizerAllocator) GTEST_SKIP() << "resident sizes mean little under a sanitizer";
  inventory::Inventory big = plus::testing::demoScan();
  const auto vms = big.VMs;
  for (int i = 0; i < 60; ++i)
    for (auto vm : vms) {
      vm.Name += "-" + std::to_string(i);
      vm.UUID = std::to_string(i) + vm.UUID;
      vm.MoRef += "-" + std::to_string(i);
      big.VMs.push_back(std::move(vm));
    }
  // Each file of another vCenter, so each may join the report as a source.
  auto fileOf = [&](int i) {
    big.Source.Server = "vc" + std::to_string(i) + ".example";
    big.Source.InstanceID = "instance-" + std::to_string(i);
    return inventory::EncodeScanFile(big);
  };
  const std::string file = fileOf(0);
  const int64_t limit = int64_t{256} << 20;
  auto service = start({"-memory-limit", "256MiB"});
  std::string token = signIn("alice", kAlicePass).json("token");
  ASSERT_FALSE(token.empty());
  auto resident = [&] {
    auto status = stores::testing::readFile("/proc/" + std::to_string(service->pid()) + "/status");
    std::smatch m;
    static const std::regex rss("VmRSS:\\s+(\\d+) kB");
    return status && std::regex_search(*status, m, rss) ? std::stoll(m[1].str()) * 1024 : 0;
  };
  int opened = 0;
  Answer refused;
  for (int i = 0; i < 30 && refused.status == 0; ++i) {
    Answer a = i == 0 ? post("/api/import", file, token)
                      : post(i % 2 ? "/api/plus/compare/file" : "/api/plus/sources/import", fileOf(i), token);
    if (a.status == 413)
      refused = a;
    else
      ASSERT_EQ(a.status, 200) << i << " " << a.body.substr(0, 300);
    opened += a.status == 200;
    EXPECT_LT(resident(), limit) << "after " << i + 1 << " files of " << file.size() << " bytes";
  }
  ASSERT_EQ(refused.status, 413) << "never refused; " << file.size() << " bytes a file";
  EXPECT_GE(opened, 2);
  EXPECT_NE(refused.json("error").find("past its memory limit of 256 MiB"), std::string::npos)
      << refused.body;
  EXPECT_NE(refused.json("error").find("end the comparison, remove a vCenter from the report"),
            std::string::npos);
  EXPECT_LT(resident(), limit);
}

TEST_F(Service, ServesTheCertificateItPrints) {
  std::string fingerprint;
  {
    auto service = start();
    fingerprint = printed(*service);
    ASSERT_FALSE(fingerprint.empty()) << service->out;
    Answer a = state();
    // Compares the certificate received in the TLS handshake with the printed text, so a service
    // that printed one and served another would fail.
    EXPECT_EQ(a.fingerprint, fingerprint);
    EXPECT_EQ(a.header("strict-transport-security"), "") << "no HSTS for a self-signed certificate";
    EXPECT_EQ(service->stop(), 0);
  }
  {
    // The home directory and the names are the same as before, so the stored pair is reused; only
    // the port is new.
    auto service = start();
    EXPECT_EQ(printed(*service), fingerprint) << "the same certificate after a restart";
    EXPECT_EQ(state().fingerprint, fingerprint);
  }

  // A certificate of the administrator's: served as given, with HSTS.
  TempDir given;
  // Used here just to make a valid pair in a directory of its own. Passed by the flags, it counts
  // as a given certificate although it is self-signed, and so HSTS is sent.
  auto cert = selfSignedCertificate(given.path(), {"localhost", "127.0.0.1"});
  ASSERT_TRUE(cert) << cert.error().message();
  auto service = start({"-tls-cert", given / kSelfSignedCertFile, "-tls-key", given / kSelfSignedKeyFile});
  Answer a = state();
  EXPECT_EQ(a.fingerprint, cert->fingerprint);
  // 365 days of 86400 seconds.
  EXPECT_EQ(a.header("strict-transport-security"), "max-age=31536000");
}

TEST_F(Service, RefusesAUsersFileThatCannotBeTrusted) {
  std::string empty = home / "empty";
  // A comment is not an account. The file gets mode 0600 next, so it is refused for being empty
  // and not for its permissions.
  writeFile(empty, "# nobody yet\n");
  ::chmod(empty.c_str(), 0600);
  // Mode 0 means leave the file as it is. The first two cases use the good file holding alice, so
  // only the mode can be at fault: 0620 lets the group write and 0602 everybody else, and either
  // one is enough.
  struct Case {
    std::string path;
    mode_t mode;
    std::string why, fix;
  } cases[] = {
      {users, 0620, "may be written by other users", "chmod 600"},
      {users, 0602, "may be written by other users", "chmod 600"},
      {home / "missing", 0, "does not exist", "kestrelmark-plus user add NAME -users"},
      {empty, 0, "has no accounts", "kestrelmark-plus user add NAME -users"},
  };
  for (const auto& c : cases) {
    if (c.mode) ::chmod(c.path.c_str(), c.mode);
    // A fixed port will do, as each start must be refused and no request is sent. wait() needs the
    // program to end by itself.
    Program p(home.path(), {"-network", "-listen", "127.0.0.1:7", "-host", "localhost", "-users", c.path});
    EXPECT_EQ(p.wait(), 1) << p.err;
    // The space after the path makes sure that the path is printed in full and the reason follows
    // it.
    std::string line = "kestrelmark-plus: the users file " + c.path + " ";
    EXPECT_NE(p.err.find(line), std::string::npos) << p.err;
    EXPECT_NE(p.err.find(c.why), std::string::npos) << p.err;
    EXPECT_NE(p.err.find(c.fix), std::string::npos) << p.err;
    EXPECT_EQ(p.out.find("is serving"), std::string::npos) << p.out;
  }
}

}  // namespace
}  // namespace km::plus::network
