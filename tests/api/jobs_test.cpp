// The connect and scan endpoints without a vSphere server: the connect form's
// checks in order, the job endpoints with no job, the connect-error answers,
// and the server keys. The live scans are in tests/sim/jobs.
#include "server/jobs.hpp"

#include "base/input_error.hpp"
#include "harness.hpp"
#include "vsphere/session.hpp"
#include "vsphere/soap.hpp"
#include "vsphere/trust.hpp"

namespace km::apitest {
namespace {

// Several bodies carry more than one fault, and the expected text names the one that must be found
// first. "esx01/" with an empty username and the fingerprint "zz" answers about the server. With
// the server put right the username is reported, and with both put right the fingerprint.
TEST(Connect, TheFormIsCheckedInOrder) {
  Harness h;
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Answers are compared with these texts whole, so a change of wording in the server has to be
  // made here too.
  const std::string fp = "certificate fingerprint must be a SHA-256 hash in hex (64 digits, colons optional)";
  const std::string bad = "server must be a host name or IP address, optionally with :port";
  const Case cases[] = {
      {"{", 400, "invalid JSON body"},
      {"[1]", 400, "invalid JSON body"},
      {R"({"server":5})", 400, "invalid JSON body"},
      {"null", 400, bad},  // fills nothing: the server is missing
      {R"({"server":"esx01/","username":"","fingerprint":"zz"})", 400, bad},
      {R"({"server":"esx01","username":"  ","fingerprint":"zz"})", 400, "username is required"},
      {R"({"server":"esx01","username":"root","fingerprint":"zz"})", 400, fp},
      {R"({"SERVER":"esx01:0","Username":"root"})", 400, bad},  // names match in any case
  };
  for (const auto& c : cases) {
    auto r = h.post("/api/connect", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(errorText(r), c.error) << c.body;
  }
  // The body is well formed and names a plausible server and user, so its size is the one thing
  // left to refuse. The password alone is 17000 characters, and the answer must be 413 rather than
  // one of the 400s above.
  auto big = h.post("/api/connect", R"({"server":"esx01","username":"root","password":")" +
                                        std::string(17000, 'x') + R"("})");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(errorText(big), "request body too large");
  EXPECT_FALSE(h.srv->live().busy());
  EXPECT_FALSE(h.srv->live().job());  // no check started a job
}

// Port 1 on the loopback address normally has no listener, so the connection is refused at once
// and no outside network is needed. The failure comes back as the answer to the connect request
// itself.
TEST(Connect, AnUnreachableServerFailsTheJobWithoutItsAddress) {
  Harness h;
  auto r = h.post("/api/connect", R"({"server":"127.0.0.1:1","username":"root","password":"pw"})");
  ASSERT_EQ(r.status, 502) << r.body;
  std::string text = errorText(r);
  // A find from the end that may start no later than 0 succeeds only for a prefix. What follows
  // the prefix is the system's own wording, so it is not compared. The server as typed may appear
  // in the text, but the URL used for the request may not.
  EXPECT_EQ(text.rfind("connect to 127.0.0.1:1: ", 0), 0u) << text;
  EXPECT_EQ(text.find("https://"), std::string::npos) << text;
  EXPECT_TRUE(h.capture->hasMessage("vSphere connect failed"));
  // The failed job stays readable under its id.
  std::string id = h.srv->live().job()->id;
  auto again = h.get("/api/scan?id=" + id);
  EXPECT_EQ(again.status, 502);
  EXPECT_EQ(errorText(again), text);
  // The failure must also give up the busy mark and leave nothing loaded.
  auto st = h.get("/api/state").json();
  EXPECT_EQ(st.at("busy"), false);
  EXPECT_EQ(st.at("loaded"), false);
}

// Refresh and cancel need something that does not exist yet, so they answer 409 as a conflict with
// the present state. Asking for a scan by id answers 404, because it is the id that is unknown.
TEST(Jobs, EndpointsWithoutAJob) {
  Harness h;
  auto refresh = h.post("/api/refresh");
  EXPECT_EQ(refresh.status, 409);
  EXPECT_EQ(errorText(refresh), "only a live connection can be refreshed");
  auto scan = h.get("/api/scan?id=1");
  EXPECT_EQ(scan.status, 404);
  EXPECT_EQ(errorText(scan), "no such scan");
  auto cancel = h.post("/api/scan/cancel");
  EXPECT_EQ(cancel.status, 409);
  EXPECT_EQ(errorText(cancel), "no scan is running");
  EXPECT_EQ(h.get("/api/connect").status, 404);  // POST only

  // A demo report is not a live connection, yet disconnect accepts it and unloads it. Loading made
  // revision 1 and unloading makes revision 2, so a page still holding revision 1 can tell that
  // its data is gone.
  h.srv->loadDemo();
  auto disc = h.post("/api/disconnect");
  ASSERT_EQ(disc.status, 200) << disc.body;
  EXPECT_EQ(disc.json().at("loaded"), false);
  EXPECT_EQ(h.srv->reports().revision(), 2u);
}

// Connect errors of each kind, with the answer a desktop gives; `detailed`
// when that answer is the error's own details.
struct ConnectErrorCase {
  base::Error err;
  int status;
  std::string text;
  bool detailed = false;
};

// Both ConnectError tests run through this list. The wrapped entries check that the kind of an
// error is found beneath the step put in front of it: "collect hosts" around a passed deadline
// still gives the time-out text. Keep the InvalidLogin entry last, because the network test
// expects it in the newest log entry.
std::vector<ConnectErrorCase> connectErrorCases() {
  return {
      {base::inputError(base::Error("username is required")), 400, "username is required"},
      {server::serverNotAllowed({"vc1.example.com", "vc2:8443"}), 403,
       "This Kestrelmark server only connects to: vc1.example.com, vc2:8443."},
      {base::Error::wrap("collect hosts", base::Error(base::errDeadlineExceeded)), 502,
       "The scan took too long and was stopped."},
      {base::Error::wrap("collect virtual machines", base::Error(base::errCanceled)), 502,
       "The scan was cancelled."},
      {base::Error::wrap("connect to vc.invalid",
                         base::Error::typed(vsphere::DNSError{"vc.invalid"}, "lookup")),
       502, "Could not find that server name: vc.invalid", true},
      {base::Error("log in to vc as root: InvalidLogin"), 502, "log in to vc as root: InvalidLogin", true},
  };
}

TEST(ConnectError, AnswersByKindOfError) {
  Harness h;
  for (const auto& c : connectErrorCases()) {
    server::http::Recorder w;
    h.srv->connectRules().writeConnectError(w, c.err);
    EXPECT_EQ(w.status(), c.status) << c.text;
    EXPECT_EQ(boost::json::parse(w.body()).at("error").as_string(), c.text);
  }
  EXPECT_TRUE(base::is(server::serverNotAllowed({}), server::errServerNotAllowed));

  vsphere::UntrustedCertError u;
  u.Host = "vc1";
  u.Fingerprint = "AB";
  u.Subject = "CN=vc1";
  u.Issuer = "CN=ca";
  u.NotAfter = base::Time::fromCivil(2020, 5, 31, 23, 30, 0, 0, 2 * 3600);  // 21:30 UTC
  u.Changed = true;
  u.Pinned = "CD";
  server::http::Recorder w;
  h.srv->connectRules().writeConnectError(w, base::Error::wrap("connect to vc1", u.error()));
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(
      w.body(),
      "{\"error\":\"The certificate of vc1 is not the one you trusted before. If nobody replaced it, someone "
      "may "
      "be intercepting the "
      "connection.\",\"certificate\":{\"host\":\"vc1\",\"fingerprint\":\"AB\",\"subject\":"
      "\"CN=vc1\",\"issuer\":\"CN=ca\",\"notAfter\":\"2020-05-31\",\"expired\":true,\"changed\":true,"
      "\"trusted\":\"CD\"}}\n");
}

// A network service tells its users only that the connection failed: the
// details (names, addresses, the vCenter's own words) stay in the server's
// log. Input, refusals, time-outs and cancellations still say what happened.
TEST(ConnectError, ANetworkServiceKeepsTheDetailsInItsLog) {
  // Filling in the network settings is what turns this server into a network service. The statuses
  // stay those of the desktop, and the text changes just for the entries marked detailed: the
  // failed name lookup and the refused login.
  Harness h([](server::Config& c) {
    c.network.emplace();
    c.network->stamp = [](const std::string&) { return std::nullopt; };
  });
  const std::string hidden =
      "Could not connect or sign in. Check the server's name and port, and the username and password; this "
      "Kestrelmark server's log has the details.";
  for (const auto& c : connectErrorCases()) {
    server::http::Recorder w;
    h.srv->connectRules().writeConnectError(w, c.err);
    EXPECT_EQ(w.status(), c.status) << c.err.message();
    EXPECT_EQ(boost::json::parse(w.body()).at("error").as_string(), c.detailed ? hidden : c.text);
  }
  // The newest entry belongs to the last case of the list. Its single attribute must hold the full
  // text that the answer withheld, or an administrator could not find the cause.
  auto logged = h.capture->all();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().message, "vSphere connect failed");
  ASSERT_EQ(logged.back().attrs.size(), 1u);
  EXPECT_EQ(std::get<std::string>(logged.back().attrs[0].value), "log in to vc as root: InvalidLogin");
}

// A key is the host in lower case, always with a port, and 443 is filled in when none is given.
// "VC01.Example.COM" and "vc01.example.com:443" therefore share one key, while "esx01:8443" keeps
// its own port. IPv6 addresses keep their brackets, which separate the address from the port.
TEST(ServerKey, OneKeyPerServer) {
  struct Case {
    const char* name;
    const char* key;
  };
  const Case cases[] = {
      {"VC01.Example.COM", "vc01.example.com:443"},
      {"vc01.example.com:443", "vc01.example.com:443"},
      {" esx01:8443 ", "esx01:8443"},
      {"10.0.0.1", "10.0.0.1:443"},
      {"[FE80::1]", "[fe80::1]:443"},
      {"[fe80::1]:9443", "[fe80::1]:9443"},
  };
  for (const auto& c : cases) {
    auto k = server::serverKey(c.name);
    ASSERT_TRUE(k) << c.name;
    EXPECT_EQ(*k, c.key) << c.name;
  }
  EXPECT_TRUE(base::is(server::serverKey("esx01:0").error(), vsphere::errInvalidServer));

  EXPECT_TRUE(server::checkServers({"vc1", "vc2:8443", "[::1]"}));
  // Two entries of this list are bad, and the message names the first of them. Quotes inside the
  // name are escaped, so that the reader can see where the name ends.
  auto bad = server::checkServers({"vc1", "bad/\"name\"", "also bad"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "\"bad/\\\"name\\\"\" is not a server name or address (host, or host:port)");
}

}  // namespace
}  // namespace km::apitest
