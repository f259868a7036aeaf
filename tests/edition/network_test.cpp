// Network mode over real TLS on loopback: the test extension opens the
// listener with a certificate made in the test, and users sign in with its
// accounts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "app/shell.hpp"
#include "recording_extension.hpp"
#include "server/http/tls.hpp"
#include "server/login.hpp"
#include "support/proc.hpp"
#include "tls_client.hpp"

namespace km::editiontest {
namespace {

namespace json = boost::json;
using apitest::Response;
using namespace std::chrono_literals;

// The accounts the test extension answers from. The server's threads read them while a test may
// change them, so each access, also a direct one to byUser, must hold mu.
struct Accounts {
  std::mutex mu;
  // user -> password, stamp
  std::map<std::string, std::pair<std::string, std::string>> byUser{{"alice", {"wonderland", "s1"}},
                                                                    {"bob", {"builder", "s1"}}};
  void setStamp(const std::string& user, std::string stamp) {
    std::lock_guard lk(mu);
    byUser[user].second = std::move(stamp);
  }
};

// A password whose check runs out of time.
const std::string kSlowPassword = "takes too long";

struct NetworkOptions {
  bool selfSigned = true;
  std::vector<std::string> servers;
  bool withGuard = false;
  // Each check takes 300 ms and one of four turns, as a costly hash would.
  bool costlyChecks = false;
};

// Four turns, taken by polling, in no order.
class CostlyChecks {
 public:
  void run() {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (free_ > 0) {
          --free_;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard lk(mu_);
    ++free_;
  }

 private:
  std::mutex mu_;
  int free_ = 4;
};

class NetworkServer {
 public:
  explicit NetworkServer(NetworkOptions o = {}) {
    // As the program's main does: a peer gone mid-write is a write error.
    ::signal(SIGPIPE, SIG_IGN);
    auto cert = makeTestCertificate();
    auto tls = server::http::tlsServerContext(cert.certificatePem, cert.keyPem);
    EXPECT_TRUE(tls) << tls.error().message();
    auto l = server::http::Listener::listen("127.0.0.1", 0);
    EXPECT_TRUE(l);
    l->useTls(*tls);
    port = l->port();
    auto listener = std::make_shared<server::http::Listener>(std::move(*l));
    ext->network = [this, listener, o]() mutable -> base::Result<std::optional<edition::NetworkConfig>> {
      edition::NetworkConfig cfg;
      cfg.listener = std::move(*listener);
      cfg.url = "https://localhost:" + std::to_string(port) + "/";
      cfg.hosts = {host()};
      cfg.authenticate = [this, o](const base::Context&, const std::string& user,
                                   const std::string& password) {
        if (o.costlyChecks) costly.run();
        std::lock_guard lk(accounts.mu);
        auto it = accounts.byUser.find(user);
        if (password == kSlowPassword)
          return base::Status(base::fail(base::Error(base::errDeadlineExceeded)));
        if (it == accounts.byUser.end() || it->second.first != password)
          return base::Status(base::fail("no"));
        return base::Status();
      };
      cfg.stamp = [this](const std::string& user) -> std::optional<std::string> {
        std::lock_guard lk(accounts.mu);
        auto it = accounts.byUser.find(user);
        if (it == accounts.byUser.end()) return std::nullopt;
        return it->second.second;
      };
      cfg.selfSigned = o.selfSigned;
      cfg.servers = o.servers;
      if (o.withGuard)
        cfg.guard = [this](server::http::Handler next) {
          return [this, next](server::http::ResponseWriter& w, server::http::Request& r) {
            guarded++;
            w.header().set("X-Guarded", r.user());
            next(w, r);
          };
        };
      return std::optional<edition::NetworkConfig>(std::move(cfg));
    };
    running = std::thread([this] { result = app::run(stop, "Plus", {}, out.f, err.f, true, ext); });
    // Serving once the banner is out.
    for (int i = 0; i < 500 && output().find("is serving at") == std::string::npos; ++i)
      std::this_thread::sleep_for(10ms);
  }
  ~NetworkServer() {
    stop.cancel();
    running.join();
  }

  std::string host() const { return "localhost:" + std::to_string(port); }
  std::string output() {
    std::lock_guard lk(outMu);
    return out.text();
  }
  std::string errors() {
    std::lock_guard lk(outMu);
    return err.text();
  }

  Response call(std::string method, std::string target, std::string token = {},
                std::optional<std::string> body = {}, std::vector<std::string> headers = {},
                const std::string& from = {}) {
    std::string req = method + " " + target + " HTTP/1.1\r\n";
    bool hostGiven = false;
    for (auto& h : headers) hostGiven |= h.starts_with("Host:");
    if (!hostGiven) req += "Host: " + host() + "\r\n";
    if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
    bool typed = false;
    for (auto& h : headers) typed |= h.starts_with("Content-Type:");
    if (body && !typed) req += "Content-Type: application/json\r\n";
    if (body) req += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    for (auto& h : headers) req += h + "\r\n";
    req += "Connection: close\r\n\r\n";
    if (body) req += *body;
    return httpsCall(port, req, from);
  }
  // A sign-in from the loopback address `from` (127.0.0.1 when empty).
  Response login(const std::string& user, const std::string& password, const std::string& from = {}) {
    return call("POST", "/api/login", {},
                json::serialize(json::object{{"username", user}, {"password", password}}), {}, from);
  }
  std::string signIn(const std::string& user, const std::string& password) {
    auto r = login(user, password);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? std::string(r.json().at("token").as_string()) : std::string();
  }

  std::shared_ptr<FullExtension> ext = std::make_shared<FullExtension>();
  Accounts accounts;
  CostlyChecks costly;
  std::atomic<int> guarded{0};
  uint16_t port = 0;
  base::Context stop = base::Context::background().child();
  std::mutex outMu;
  MemoryFile out, err;
  std::thread running;
  base::Status result;
};

std::string errorOf(const Response& r) { return apitest::errorText(r); }

TEST(Network, SignInUseAndSignOut) {
  NetworkServer s;
  EXPECT_NE(s.output().find("Kestrelmark Plus v1.0.0 is serving at https://localhost:" +
                            std::to_string(s.port) + "/\nSign in with an account of this server.\n"),
            std::string::npos);
  EXPECT_EQ(s.output().find("#token="), std::string::npos);

  auto auth = s.call("GET", "/api/auth");
  EXPECT_EQ(auth.body, R"({"edition":"Plus","mode":"login"})"
                       "\n");
  EXPECT_FALSE(auth.has("Strict-Transport-Security"));  // self-signed

  // Blanks around the name are dropped and its case is folded: "  Alice " becomes alice, the name
  // in the accounts.
  auto ok = s.login("  Alice ", "wonderland");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json().at("user"), "alice");
  std::string token(ok.json().at("token").as_string());
  EXPECT_EQ(token.size(), 43u);
  std::string bobs = s.signIn("bob", "builder");

  auto st = s.call("GET", "/api/state", token).json();
  EXPECT_EQ(st.at("network"), true);
  EXPECT_EQ(st.at("user"), "alice");
  EXPECT_EQ(st.at("users"), json::parse(R"(["alice","bob"])"));
  EXPECT_FALSE(st.as_object().contains("prefs"));

  EXPECT_EQ(s.call("GET", "/api/logs", token).body, R"({"entries":[],"last":0,"serverLog":true})"
                                                    "\n");
  auto quit = s.call("POST", "/api/quit", token);
  EXPECT_EQ(quit.status, 403);
  EXPECT_EQ(errorOf(quit),
            "a network service can't be quit from the browser; stop the service on the server");
  EXPECT_EQ(s.call("POST", "/api/session", token, std::string("{}")).status, 404);

  auto out = s.call("POST", "/api/logout", token);
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.body, "");
  auto after = s.call("GET", "/api/state", token);
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(errorOf(after), "not signed in, or your session has ended: sign in again");
  EXPECT_EQ(after.header("Connection"), "close");
  EXPECT_EQ(s.call("GET", "/api/state", bobs).json().at("users"), json::parse(R"(["bob"])"));
}

// TLS 1.2 only with ECDHE and an AEAD suite; TLS 1.3 as OpenSSL offers it.
TEST(Network, TlsOffersOnlyForwardSecretAeadSuites) {
  NetworkServer s;
  auto handshake = [&](int version, const char* ciphers) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_min_proto_version(ctx.get(), version);
    SSL_CTX_set_max_proto_version(ctx.get(), version);
    SSL_CTX_set_security_level(ctx.get(), 0);  // let the client offer what the server must refuse
    if (ciphers) SSL_CTX_set_cipher_list(ctx.get(), ciphers);
    TlsConn raw(s.port, false);
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, raw.fd());
    bool ok = SSL_connect(ssl) == 1;
    SSL_free(ssl);
    return ok;
  };
  struct Case {
    int version;
    const char* ciphers;
    bool accepted;
  } cases[] = {
      {TLS1_3_VERSION, nullptr, true},
      {TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-GCM-SHA384", false},          // static RSA key exchange
      {TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA", false},  // CBC with SHA-1
      {TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA256", false},  // CBC
      {TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", false},
      {TLS1_1_VERSION, nullptr, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(handshake(c.version, c.ciphers), c.accepted)
        << c.version << " " << (c.ciphers ? c.ciphers : "");
}

TEST(Network, HostAndOriginGuardsUseTheConfiguredHosts) {
  NetworkServer s;
  std::string token = s.signIn("alice", "wonderland");
  EXPECT_EQ(s.call("GET", "/api/state", token, {}, {"Host: 127.0.0.1:" + std::to_string(s.port)}).status,
            421);
  EXPECT_EQ(s.call("GET", "/", {}, {}, {"Host: evil.example"}).status, 421);
  EXPECT_EQ(s.call("GET", "/api/state", token, {}, {"Origin: https://" + s.host()}).status, 200);
  // Host and port are right but the scheme is http, and the scheme is part of an origin.
  auto plain = s.call("GET", "/api/state", token, {}, {"Origin: http://" + s.host()});
  EXPECT_EQ(plain.status, 403);
  EXPECT_EQ(errorOf(plain), "cross-origin request refused");
  EXPECT_EQ(s.call("GET", "/").status, 200);  // the client's files
}

// Plain HTTP to the service's HTTPS port, as a browser sends it when the
// address lacks https://: everything the server says until it closes.
std::string plainHttp(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return got;
}

TEST(Network, PlainHttpAndAnotherHostAreToldTheAddressToUse) {
  NetworkServer s;
  std::string answer = plainHttp(s.port, "GET / HTTP/1.1\r\nHost: " + s.host() + "\r\nUser-Agent: x\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nThis is an HTTPS port: use https://" + s.host() + "/\n")) << answer;
  // A Host that is no plain name is not repeated.
  answer = plainHttp(s.port, "GET / HTTP/1.1\r\nHost: <b>x</b>\r\n\r\n");
  EXPECT_TRUE(answer.ends_with("\r\n\r\nThis is an HTTPS port: use https:// in the address.\n")) << answer;
  // A name the service does not go by would be refused over TLS too: the
  // browser is sent to the names it does go by.
  for (std::string other : {"127.0.0.1:" + std::to_string(s.port), std::string("evil.example")}) {
    answer = plainHttp(s.port, "GET / HTTP/1.1\r\nHost: " + other + "\r\n\r\n");
    EXPECT_TRUE(answer.ends_with("\r\n\r\nThis is an HTTPS port: use https://" + s.host() + "/\n")) << answer;
  }

  // The service still speaks TLS on the same port; a name it does not go by
  // is answered with the names it does.
  auto other = s.call("GET", "/", {}, {}, {"Host: 127.0.0.1:" + std::to_string(s.port)});
  EXPECT_EQ(other.status, 421);
  EXPECT_EQ(other.body, "unexpected Host header: this service answers at https://" + s.host() + "/\n");
}

TEST(Network, BadInputAndWrongPasswords) {
  NetworkServer s;
  for (auto [user, password] : std::vector<std::pair<std::string, std::string>>{
           {std::string(65, 'a'), "pw"}, {"al ice", "pw"}, {"alice", ""}, {"", "pw"}}) {
    auto r = s.login(user, password);
    EXPECT_EQ(r.status, 400) << user;
    EXPECT_EQ(errorOf(r), "enter your username and password");
  }
  for (int i = 0; i < 5; ++i) {
    auto r = s.login("alice", "wrong");
    ASSERT_EQ(r.status, 401);
    EXPECT_EQ(errorOf(r), "Wrong username or password.");
  }
  // The sixth, even with the right password, is refused for 15 minutes.
  auto blocked = s.login("alice", "wonderland");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(errorOf(blocked), "Too many failed sign-ins. Try again in 15 minutes.");
  int retry = std::stoi(blocked.header("Retry-After"));
  EXPECT_GE(retry, 895);
  EXPECT_LE(retry, 901);
  // Another account from the same address is not: its owner's right password works.
  EXPECT_EQ(s.login("bob", "builder").status, 200);
}

// One account guessed at from ten addresses is slowed for its owner, never
// locked out; an address trying many accounts is locked as a whole.
TEST(Network, FailuresFromManyAddressesSlowAnAccountAndSprayingLocksTheAddress) {
  NetworkServer s;
  for (int a = 1; a <= 10; ++a)
    for (int i = 0; i < 5; ++i)
      ASSERT_EQ(s.login("alice", "guess", "127.0.1." + std::to_string(a)).status, 401) << a;
  EXPECT_EQ(s.login("alice", "wonderland", "127.0.1.3").status, 429) << "that account from that address";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s.login("alice", "wonderland", "127.0.2.1").status, 200) << "the owner from a clean address";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms) << "after a delay";

  {
    std::lock_guard lk(s.accounts.mu);
    for (int i = 0; i < 60; ++i) s.accounts.byUser["user" + std::to_string(i)] = {"pw", "s1"};
  }
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(s.login("user" + std::to_string(i), "guess", "127.0.3.1").status, 401);
  EXPECT_EQ(s.login("user55", "pw", "127.0.3.1").status, 429) << "password spraying locks the address";
  EXPECT_EQ(s.login("user55", "pw", "127.0.3.2").status, 200);
}

// A flood of failures from 950 addresses cannot make room by lifting a
// running lock.
TEST(Network, AFloodOfNewCountersKeepsARunningLock) {
  NetworkServer s;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(s.login("alice", "guess").status, 401);
  ASSERT_EQ(s.login("alice", "wonderland").status, 429);
  std::vector<std::thread> flood;
  std::atomic<int> answered{0};
  for (int t = 0; t < 10; ++t)
    flood.emplace_back([&, t] {
      for (int a = t; a < 950; a += 10)
        for (int k = 0; k < 5; ++k) {
          std::string from = "127.0." + std::to_string(10 + a / 250) + "." + std::to_string(1 + a % 250);
          if (s.login("u" + std::to_string(a * 5 + k), "guess", from).status == 401) ++answered;
        }
    });
  for (auto& f : flood) f.join();
  EXPECT_EQ(answered.load(), 4750);
  EXPECT_EQ(s.login("alice", "wonderland").status, 429);
}

// A flood of wrong passwords from a few addresses, more than the checks can
// keep up with, holds a sign-in from an address without failures for at
// most a round of checks, and each flooding address waits with a few
// attempts only.
TEST(Network, AFloodOfSignInsLeavesACleanAddressItsTurn) {
  NetworkOptions costly;
  costly.costlyChecks = true;
  NetworkServer s(costly);
  std::atomic<bool> stop{false};
  std::atomic<int> busy{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 40; ++t)
    flood.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        auto r = s.login("f" + std::to_string(t) + "x" + std::to_string(i), "guess",
                         "127.0.5." + std::to_string(1 + t % 4));
        if (r.status == 503) ++busy;
      }
    });
  std::this_thread::sleep_for(1500ms);  // the flood is under way
  std::vector<std::chrono::steady_clock::duration> took;
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = s.login("alice", "wonderland", "127.0.6." + std::to_string(i + 1));
    took.push_back(std::chrono::steady_clock::now() - t0);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  stop = true;
  for (auto& f : flood) f.join();
  for (auto d : took) EXPECT_LT(d, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  EXPECT_GT(busy.load(), 0) << "the flooding addresses were told to wait";
}

// The sign-in takes only what a script of this site sends: a page of another
// site cannot make a browser try passwords, nor count failures against its
// address.
TEST(Network, SignInRefusesOtherSitesAndFormBodies) {
  NetworkServer s;
  std::string form = "username=alice&password=guess";
  std::string jsonBody = json::serialize(json::object{{"username", "alice"}, {"password", "guess"}});
  struct Case {
    std::string body;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {form, {"Origin: https://evil.example", "Content-Type: application/x-www-form-urlencoded"}, 403},
      {form, {"Content-Type: application/x-www-form-urlencoded"}, 415},
      {form, {"Content-Type: text/plain"}, 415},
      {jsonBody, {"Origin: https://evil.example"}, 403},
      {jsonBody, {"Sec-Fetch-Site: cross-site"}, 403},
  };
  for (int round = 0; round < 2; ++round)
    for (const auto& c : cases) {
      auto r = s.call("POST", "/api/login", {}, c.body, c.headers);
      EXPECT_EQ(r.status, c.status) << c.body << " " << c.headers[0];
    }
  auto own = s.call("POST", "/api/login", {},
                    json::serialize(json::object{{"username", "alice"}, {"password", "wonderland"}}),
                    {"Origin: https://" + s.host()});
  EXPECT_EQ(own.status, 200) << "ten refused attempts counted nothing";
}

TEST(Network, ASlowCheckIsNoFailureAndEverySignInIsLogged) {
  NetworkServer s;
  for (int i = 0; i < 6; ++i) {
    auto r = s.login("alice", kSlowPassword);
    ASSERT_EQ(r.status, 503);
    EXPECT_EQ(errorOf(r), "The server is busy signing people in. Try again in a moment.");
  }
  std::string token = s.signIn("alice", "wonderland");  // six time-outs, no block
  EXPECT_EQ(s.call("POST", "/api/logout", token).status, 204);
  EXPECT_EQ(s.login("nobody", "guess").status, 401);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(s.login("bob", "wrong").status, 401);
  ASSERT_EQ(s.login("bob", "builder").status, 429);

  std::string log = s.errors();
  for (const char* line : {
           "level=INFO msg=\"signed in\" user=alice from=127.0.0.1\n",
           "level=INFO msg=\"signed out\" user=alice from=127.0.0.1\n",
           "level=WARN msg=\"sign-in failed\" user=\"(unknown account)\" from=127.0.0.1\n",
           "level=WARN msg=\"sign-in failed\" user=bob from=127.0.0.1\n",
           "level=WARN msg=\"sign-in refused: too many failures\" user=bob from=127.0.0.1\n",
       })
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  EXPECT_EQ(log.find("wonderland"), std::string::npos);
}

// A full service refuses one more sign-in, and takes the next once someone
// signs out.
TEST(Network, AtAThousandSessionsTheNextSignInWaits) {
  NetworkServer s;
  {
    // The server is already running, hence the lock. The block ends it before the sign-ins, whose
    // authenticate takes the same mutex and would wait forever.
    std::lock_guard lk(s.accounts.mu);
    for (int i = 0; i < 50; ++i) s.accounts.byUser["user" + std::to_string(i)] = {"pw", "s1"};
  }
  std::string last;
  // 50 users with 20 sessions each make 1,000. With fewer users the limit of 20 a user would end
  // older sessions and the total would not be reached. last keeps a token to sign out with.
  for (int i = 0; i < 1000; ++i) last = s.signIn("user" + std::to_string(i % 50), "pw");
  auto full = s.login("alice", "wonderland");
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(errorOf(full), "too many people are signed in; try again later");
  ASSERT_EQ(s.call("POST", "/api/logout", last).status, 204);
  EXPECT_EQ(s.login("alice", "wonderland").status, 200);
}

TEST(Network, AChangedStampEndsTheSession) {
  NetworkServer s;
  std::string token = s.signIn("alice", "wonderland");
  ASSERT_EQ(s.call("GET", "/api/state", token).status, 200);
  s.accounts.setStamp("alice", "s2");
  // This request meets the new stamp and ends the session for good, so putting s1 back does not
  // revive the token.
  auto r = s.call("GET", "/api/state", token);
  EXPECT_EQ(r.status, 401);
  s.accounts.setStamp("alice", "s1");  // the session stays ended
  EXPECT_EQ(s.call("GET", "/api/state", token).status, 401);
}

TEST(Network, HstsGuardAndAllowedServers) {
  NetworkServer s({.selfSigned = false, .servers = {" VC1.example.com "}, .withGuard = true});
  EXPECT_EQ(s.call("GET", "/api/auth").header("Strict-Transport-Security"), "max-age=31536000");
  std::string token = s.signIn("alice", "wonderland");
  auto st = s.call("GET", "/api/state", token);
  EXPECT_EQ(st.header("X-Guarded"), "alice");  // inside the token guard
  // The auth request and the sign-in came before this one but are not counted, so the guard runs
  // only behind a valid token.
  EXPECT_EQ(s.guarded.load(), 1);
  auto refused = s.call("POST", "/api/connect", token,
                        std::string(R"({"server":"other.example.com","username":"u","password":"p"})"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(errorOf(refused), "This Kestrelmark server only connects to: VC1.example.com.");
}

TEST(Network, AFailedConnectShowsNoDetailsToTheUser) {
  NetworkServer s;
  std::string token = s.signIn("alice", "wonderland");
  auto r = s.call("POST", "/api/connect", token,
                  std::string(R"({"server":"127.0.0.1:1","username":"root","password":"p"})"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(errorOf(r),
            "Could not connect or sign in. Check the server's name and port, and the username and password; "
            "this Kestrelmark server's log has the details.");
  // An input error is the exception: its text goes to the user, and a blank username is found
  // before a connect to this same address could fail.
  auto input = s.call("POST", "/api/connect", token,
                      std::string(R"({"server":"127.0.0.1:1","username":" ","password":"p"})"));
  EXPECT_EQ(input.status, 400);
  EXPECT_EQ(errorOf(input), "username is required");
}

TEST(Network, ABadConfigurationEndsTheRun) {
  auto ext = std::make_shared<FullExtension>();
  MemoryFile out, err;
  ext->network = [] {
    edition::NetworkConfig cfg;
    // authenticate and stamp are missing here as well, yet the error speaks of the servers: they
    // are checked first.
    cfg.servers = {"bad/name"};
    return std::optional<edition::NetworkConfig>(std::move(cfg));
  };
  auto st = app::run(base::Context::background(), "Plus", {}, out.f, err.f, true, ext);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("allowed vCenters: ")) << st.error().message();
  ext->network = [] { return std::optional<edition::NetworkConfig>(edition::NetworkConfig{}); };
  st = app::run(base::Context::background(), "Plus", {}, out.f, err.f, true, ext);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "network mode needs Authenticate and Stamp");
}

// Over TLS too, connections without a session never keep a signed-in user
// waiting: handshakes that never start or never finish, and requests
// without a session after a finished one, a thousand of each.
TEST(Network, HoardersNeverKeepASignedInUserWaiting) {
  NetworkServer s;
  const std::string token = s.signIn("alice", "wonderland");
  const std::string state =
      "GET /api/state HTTP/1.1\r\nHost: " + s.host() + "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  TlsConn browser(s.port);  // the user's browser, connected before the hoarding
  browser.send(state);
  ASSERT_EQ(browser.read().status, 200);
  std::this_thread::sleep_for(200ms);
  const int64_t threads = testsupport::threadCount(), files = testsupport::openFiles();

  auto askWithToken = [&](TlsConn& c, const char* what) {
    auto t0 = std::chrono::steady_clock::now();
    c.send(state);
    auto r = c.read();
    EXPECT_EQ(r.status, 200) << what;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << what;
  };
  // The order matters: kinds from kIdleAfterRequest on finish their handshake, which a comparison
  // below relies on. kKinds is the number of kinds and ends the loop.
  enum Kind { kNoHandshake, kHalfHandshake, kIdleAfterRequest, kSlowHeaders, kKinds };
  // The first bytes of a ClientHello record that announces 512 bytes.
  const std::string halfHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  std::vector<std::unique_ptr<TlsConn>> hoarders;
  for (int kind = 0; kind < kKinds; ++kind) {
    SCOPED_TRACE(kind);
    for (int i = 0; i < 1000; ++i) {
      hoarders.push_back(std::make_unique<TlsConn>(s.port, kind >= kIdleAfterRequest));
      auto& c = *hoarders.back();
      // Of these 11 bytes five are the record header, whose length field is 2 x 256 + 0 = 512.
      // Just six of the announced bytes follow, so the handshake cannot go on.
      if (kind == kHalfHandshake) c.send(halfHello);
      if (kind == kIdleAfterRequest) c.send("GET /app.js HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n");
      if (kind == kSlowHeaders) c.send("GET / HTTP/1.1\r\nHost: " + s.host() + "\r\n");
      // After each 50 more hoarders, 20 times a kind, both a new connection and the browser's old
      // one must be answered.
      if (i % 50 == 49) {
        TlsConn fresh(s.port);
        askWithToken(fresh, "a new connection");
        askWithToken(browser, "the browser's connection");
      }
    }
  }
  size_t open = 0;
  // The clients close nothing here: the server must end all 4,000 connections by itself. They are
  // counted, so a failure tells how many stayed open.
  for (auto& c : hoarders)
    if (!apitest::closedWithin(c->fd(), 12000)) ++open;
  EXPECT_EQ(open, 0u);
  askWithToken(browser, "after the hoarding");  // idle longer than a connection without a session may be
  // The server runs in this process, so the clients' sockets are among the open files too and must
  // go before the numbers are compared with the idle ones.
  hoarders.clear();
  EXPECT_TRUE(apitest::eventually(
      10000, [&] { return testsupport::threadCount() <= threads && testsupport::openFiles() <= files; }))
      << "threads " << testsupport::threadCount() << " (idle " << threads << "), files "
      << testsupport::openFiles() << " (idle " << files << ")";
}

// The record itself, with times and addresses a socket cannot give.
bool blocked(server::Logins& l, const std::string& user, const std::string& address, base::Time at) {
  return l.countAttempt(server::Logins::keysFor(user, address), at).blockedUntil.has_value();
}

TEST(SignInRecord, CountersAcrossAddressesAndNetworks) {
  EXPECT_EQ(server::addressKey("192.0.2.7:5000"), "ip:192.0.2.7");
  EXPECT_EQ(server::addressKey("[::ffff:192.0.2.7]:5000"), "ip:::ffff:192.0.2.7");
  EXPECT_EQ(server::addressKey("[2001:db8:1:2:aaaa::1]:443"), "ip:2001:db8:1:2::/64");
  EXPECT_EQ(server::addressKey("[2001:db8:1:2:bbbb::2]:80"), "ip:2001:db8:1:2::/64");
  EXPECT_EQ(server::addressKey("pipe"), "ip:pipe");

  server::Logins logins([](const std::string&) { return std::optional<std::string>("s"); }, 0, 0);
  base::Time t0 = base::Time::unix(1700000000);
  // One account guessed at from 10 addresses, five times each: never locked
  // for its owner elsewhere, only slowed, and more the more it is guessed at.
  for (int i = 0; i < 50; ++i)
    ASSERT_FALSE(blocked(logins, "carol", "ip:10.0.0." + std::to_string(i % 10), t0)) << i;
  EXPECT_TRUE(blocked(logins, "carol", "ip:10.0.0.3", t0)) << "that account from that address";
  auto owner = logins.countAttempt(server::Logins::keysFor("carol", "ip:10.9.9.9"), t0);
  EXPECT_FALSE(owner.blockedUntil);
  EXPECT_EQ(owner.slowdown, server::Logins::kSlowStep);
  for (int i = 0; i < 100; ++i)
    logins.countAttempt(server::Logins::keysFor("carol", "ip:10.1.1." + std::to_string(i)), t0);
  EXPECT_EQ(logins.countAttempt(server::Logins::keysFor("carol", "ip:10.9.9.8"), t0).slowdown,
            server::Logins::kMaxSlowdown);
  EXPECT_EQ(logins.countAttempt(server::Logins::keysFor("dave", "ip:10.0.0.3"), t0).slowdown, 0)
      << "another account from the same address is untouched";

  // An address as a whole only after 50 failures across accounts; the
  // addresses of one /64 share that limit.
  for (int i = 0; i < 50; ++i) {
    std::string remote = "[2001:db8:5:6::" + std::to_string(i + 1) + "]:1";
    ASSERT_FALSE(blocked(logins, "u" + std::to_string(i), server::addressKey(remote), t0)) << i;
  }
  EXPECT_TRUE(blocked(logins, "erin", server::addressKey("[2001:db8:5:6::99]:1"), t0));
  // After 15 minutes the address may try again.
  base::Time later = base::Time::unix(1700000000 + 15 * 60 + 1);
  EXPECT_FALSE(blocked(logins, "erin", server::addressKey("[2001:db8:5:6::99]:1"), later));
}

// An administrator's unlock of one account clears its locks from every
// address and nothing else; an unlock of all clears the addresses too.
TEST(SignInRecord, UnlocksClearWhatTheySay) {
  auto pending = std::make_shared<edition::Unlocks>();
  server::Logins logins([](const std::string&) { return std::optional<std::string>("s"); }, 0, 0,
                        [pending] { return std::exchange(*pending, {}); });
  base::Time t0 = base::Time::unix(1700000000);
  for (int i = 0; i < 5; ++i) {
    blocked(logins, "gina", "ip:192.0.2.1", t0);
    blocked(logins, "hugo", "ip:192.0.2.1", t0);
  }
  for (int i = 0; i < 40; ++i) blocked(logins, "x" + std::to_string(i), "ip:192.0.2.50", t0);
  for (int i = 0; i < 10; ++i) blocked(logins, "x" + std::to_string(i), "ip:192.0.2.50", t0);
  ASSERT_TRUE(blocked(logins, "gina", "ip:192.0.2.1", t0));
  ASSERT_TRUE(blocked(logins, "hugo", "ip:192.0.2.1", t0));
  ASSERT_TRUE(blocked(logins, "ivy", "ip:192.0.2.50", t0));
  pending->users = {"gina"};
  EXPECT_FALSE(blocked(logins, "gina", "ip:192.0.2.1", t0));
  EXPECT_TRUE(blocked(logins, "hugo", "ip:192.0.2.1", t0));
  EXPECT_TRUE(blocked(logins, "ivy", "ip:192.0.2.50", t0));
  pending->all = true;
  EXPECT_FALSE(blocked(logins, "hugo", "ip:192.0.2.1", t0));
  EXPECT_FALSE(blocked(logins, "ivy", "ip:192.0.2.50", t0));
}

TEST(SignInRecord, GivingBackAndSessionLimits) {
  server::Logins logins([](const std::string&) { return std::optional<std::string>("s"); }, 0, 0);
  base::Time t0 = base::Time::unix(1700000000);
  auto keys = server::Logins::keysFor("frank", "ip:192.0.2.1");
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(logins.countAttempt(keys, t0).blockedUntil);
  ASSERT_FALSE(logins.countAttempt(keys, t0).blockedUntil);  // the fifth, then a success
  logins.giveBack(keys);
  // Back at four: one more failure blocks, not two.
  ASSERT_FALSE(logins.countAttempt(keys, t0).blockedUntil);
  EXPECT_TRUE(logins.countAttempt(keys, t0).blockedUntil);

  // The 21st session of a user ends the oldest.
  for (int i = 0; i < 21; ++i)
    ASSERT_TRUE(logins.add("t" + std::to_string(i), "grace", "s", base::Time::unix(1700000000 + i)));
  base::Time now = base::Time::unix(1700000030);
  EXPECT_FALSE(logins.user("t0", now));
  EXPECT_EQ(logins.user("t1", now), "grace");
  EXPECT_EQ(logins.user("t20", now), "grace");
  // At most 1,000 sessions in all.
  for (int i = 0; i < 1000; ++i) logins.add("u" + std::to_string(i), "user" + std::to_string(i), "s", now);
  EXPECT_FALSE(logins.add("one-too-many", "henry", "s", now));
  EXPECT_EQ(logins.remove("t1"), "grace");

  // Idle and total lifetimes end sessions.
  server::Logins brief([](const std::string&) { return std::optional<std::string>("s"); }, 10 * base::kMinute,
                       base::kMinute);
  ASSERT_TRUE(brief.add("a", "ivan", "s", t0));
  EXPECT_EQ(brief.user("a", base::Time::unix(1700000050)), "ivan");
  EXPECT_FALSE(brief.user("a", base::Time::unix(1700000050 + 61)));
  EXPECT_TRUE(brief.users(t0).empty());
}

// A flood of new counter keys from many addresses keeps the record at 10,000
// counters by dropping the oldest window that blocks nothing, never a block
// still running; a record full of running blocks counts nothing more.
TEST(SignInRecord, CountersStayBoundedAndBlocksStay) {
  server::Logins logins([](const std::string&) { return std::optional<std::string>("s"); }, 0, 0);
  base::Time t0 = base::Time::unix(1700000000);
  for (int i = 0; i < 5; ++i) blocked(logins, "mallory", "ip:192.0.2.9", t0);
  ASSERT_TRUE(blocked(logins, "mallory", "ip:192.0.2.9", t0));
  // 4,750 failures from 950 addresses, five accounts each, a millisecond apart.
  for (int i = 0; i < 4750; ++i) {
    std::string address = "ip:10.0." + std::to_string(i / 5 / 256) + "." + std::to_string(i / 5 % 256);
    ASSERT_FALSE(blocked(logins, "u" + std::to_string(i), address, t0.add((i + 1) * base::kMillisecond)));
  }
  EXPECT_EQ(logins.counters(), server::Logins::kMaxCounters);
  EXPECT_TRUE(blocked(logins, "mallory", "ip:192.0.2.9", t0.add(10 * base::kMinute)));

  // At 17 minutes every window has passed: a new key sweeps them away, the
  // running block of mallory stays (blocked from 0 to 15, so over by then).
  base::Time later = t0.add(17 * base::kMinute);
  ASSERT_FALSE(blocked(logins, "nina", "ip:198.51.100.1", later));
  EXPECT_EQ(logins.counters(), 3u);

  // Running blocks fill the record: room is made only from counters that
  // block nothing.
  server::Logins full([](const std::string&) { return std::optional<std::string>("s"); }, 0, 0);
  for (int a = 0; full.counters() < server::Logins::kMaxCounters; ++a)
    for (int u = 0; u < 10; ++u)
      for (int k = 0; k < 5; ++k)
        full.countAttempt(
            server::Logins::keysFor("p" + std::to_string(u),
                                    "ip:10.1." + std::to_string(a / 256) + "." + std::to_string(a % 256)),
            t0);
  for (int i = 0; i < 50; ++i)
    full.countAttempt(server::Logins::keysFor("olga", "ip:203.0.113." + std::to_string(i)), t0).full;
  EXPECT_LE(full.counters(), server::Logins::kMaxCounters);
  EXPECT_TRUE(blocked(full, "p0", "ip:10.1.0.0", t0)) << "the first block still runs";
}

}  // namespace
}  // namespace km::editiontest
