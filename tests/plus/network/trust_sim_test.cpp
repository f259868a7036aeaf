// The team service's trust list, kept with the trust command: the real
// program in network mode over real TLS, two signed-in users, and the vSphere
// simulator. A listed certificate connects every user without a prompt; any
// other certificate for a listed server is refused, even when a user
// confirms it; an unlisted server is still confirmed per connection.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <thread>

#include "plus/network/https_client.hpp"
#include "plus/program.hpp"
#include "unit/stores/temp_dir.hpp"

#ifdef KMSIM_PATH
#include "plus/sim_suite.hpp"

namespace km::plus::network {
namespace {

using plus::testing::Answer;
using plus::testing::Program;
using plus::testing::Request;
using stores::testing::TempDir;
namespace json = boost::json;

class TrustListSim : public plus::testing::SimSuite {
 protected:
  void SetUp() override {
    ASSERT_EQ(run({"user", "add", "ops1"}, "first long password\n"), 0);
    ASSERT_EQ(run({"user", "add", "ops2"}, "second long password\n"), 0);
  }
  // A command of the program on the test's users file.
  int run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.end(), {"-users", users});
    Program p(home.path(), args, {}, input);
    int code = p.wait();
    last = p.out;
    EXPECT_EQ(code, 0) << p.err;
    return code;
  }
  std::unique_ptr<Program> start() {
    port = plus::testing::freePort();
    auto p = std::make_unique<Program>(
        home.path(), std::vector<std::string>{"-network", "-listen", "127.0.0.1:" + std::to_string(port),
                                              "-host", "localhost,127.0.0.1", "-users", users});
    EXPECT_TRUE(p->waitFor("is serving at https://localhost:" + std::to_string(port) + "/\n")) << p->err;
    return p;
  }
  Answer send(const std::string& method, const std::string& path, const std::string& body,
              const std::string& token) {
    Request rq;
    rq.method = method;
    rq.path = path;
    rq.body = body;
    rq.token = token;
    return plus::testing::send(port, rq);
  }
  std::string signIn(const std::string& name, const std::string& password) {
    Answer a = send("POST", "/api/login",
                    json::serialize(json::object{{"username", name}, {"password", password}}), "");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json("token");
  }
  // A connect to the simulator, followed to its end.
  Answer connect(const std::string& token, const std::string& fingerprint = "") {
    Answer a = send("POST", "/api/connect",
                    json::serialize(json::object{{"server", sim->server()},
                                                 {"username", plus::testing::kSimUser},
                                                 {"password", plus::testing::kSimPass},
                                                 {"fingerprint", fingerprint}}),
                    token);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (a.status == 202 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      a = send("GET", "/api/scan?id=" + a.json("id"), "", token);
    }
    return a;
  }
  static json::object certificate(const Answer& a) {
    auto v = json::parse(a.body);
    auto* c = v.as_object().if_contains("certificate");
    return c && c->is_object() ? c->as_object() : json::object();
  }

  TempDir home;
  std::string users = home / "users";
  std::string last;
  uint16_t port = 0;
};

TEST_F(TrustListSim, AListedCertificateHoldsForEveryUserAndNoOtherIsTaken) {
  ASSERT_EQ(run({"trust", "add", sim->server(), sim->fingerprint()}), 0);
  ASSERT_EQ(run({"trust", "list"}), 0);
  EXPECT_EQ(last, sim->server() + " " + sim->fingerprint() + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((home / "trusted").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto service = start();
  const std::string ops1 = signIn("ops1", "first long password");
  const std::string ops2 = signIn("ops2", "second long password");
  for (const std::string& token : {ops1, ops2}) {
    Answer a = connect(token);
    EXPECT_EQ(a.status, 200) << "no prompt: " << a.body;
  }

  // The administrator lists another certificate: the server's own is
  // refused as changed, and a user confirming it changes nothing.
  std::string other = sim->fingerprint();
  other[0] = other[0] == 'A' ? 'B' : 'A';
  ASSERT_EQ(run({"trust", "add", sim->server(), other}), 0);
  Answer refused = connect(ops1);
  ASSERT_EQ(refused.status, 502) << refused.body;
  json::object cert = certificate(refused);
  EXPECT_EQ(cert["changed"], true);
  EXPECT_EQ(cert["listed"], true);
  EXPECT_EQ(cert["trusted"], json::value(other));
  EXPECT_EQ(cert["fingerprint"], json::value(sim->fingerprint()));
  EXPECT_NE(refused.json("error").find("administrator"), std::string::npos) << refused.body;
  EXPECT_EQ(connect(ops1, sim->fingerprint()).status, 502);

  // Unlisted: each user confirms it for that one connection.
  ASSERT_EQ(run({"trust", "remove", sim->server()}), 0);
  Answer offered = connect(ops2);
  ASSERT_EQ(offered.status, 502);
  EXPECT_EQ(certificate(offered)["changed"], false);
  EXPECT_EQ(connect(ops2, sim->fingerprint()).status, 200);
  EXPECT_EQ(connect(ops2).status, 502) << "remembered by nobody but the list";
  EXPECT_EQ(service->stop(), 0);
}

TEST_F(TrustListSim, TheCommandRefusesWhatIsNoServerOrFingerprintAndTheServiceAnUnsafeList) {
  for (auto args : std::vector<std::vector<std::string>>{{"trust", "add", "vc1/x", "AA"},
                                                         {"trust", "add", "vc1", "not a fingerprint"},
                                                         {"trust", "remove"},
                                                         {"trust", "add", "vc1"}}) {
    args.insert(args.end(), {"-users", users});
    Program p(home.path(), args);
    EXPECT_EQ(p.wait(), 2) << args[2];
  }
  // Any letter case, with or without colons: kept as the key and canonical form.
  std::string fp = sim->fingerprint();
  std::string plain;
  for (char c : fp)
    if (c != ':') plain += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_EQ(run({"trust", "add", "VC1.Example", plain}), 0);
  ASSERT_EQ(run({"trust", "list"}), 0);
  EXPECT_EQ(last, "vc1.example:443 " + fp + "\n");

  // A list that others may write stops the service from starting.
  ASSERT_EQ(::chmod((home / "trusted").c_str(), 0666), 0);
  Program service(home.path(),
                  {"-network", "-listen", "127.0.0.1:" + std::to_string(plus::testing::freePort()), "-host",
                   "localhost", "-users", users});
  EXPECT_EQ(service.wait(), 1);
  EXPECT_NE(service.err.find("chmod 600"), std::string::npos) << service.err;
}

}  // namespace
}  // namespace km::plus::network
#endif
