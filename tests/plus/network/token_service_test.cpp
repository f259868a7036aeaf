// API tokens of the team service, with the real program over real TLS on
// loopback: made, listed and removed with the token command while the service
// runs, read-only ones refused on every change, expiry, a tokens file edited by
// hand or made unsafe, and the account's removal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/json.hpp>
#include <regex>

#include "plus/accounts/tokens_file.hpp"
#include "plus/network/https_client.hpp"
#include "plus/program.hpp"
#include "unit/stores/temp_dir.hpp"

namespace km::plus::network {
namespace {

using plus::testing::Answer;
using plus::testing::Program;
using plus::testing::Request;
using stores::testing::readFile;
using stores::testing::TempDir;
using stores::testing::writeFile;

class Tokens : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run({"user", "add", "alice"}, "correct horse battery\n").code, 0);
    ASSERT_EQ(run({"user", "add", "bob"}, "bobs own long password\n").code, 0);
  }

  struct Ran {
    int code;
    std::string out, err;
  };
  // A command of the program on the test's users file.
  Ran run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.end(), {"-users", users});
    Program p(home.path(), args, {}, input);
    int code = p.wait();
    return {code, p.out, p.err};
  }
  // token add; gives the printed token.
  std::string add(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"token", "add", name};
    args.insert(args.end(), extra.begin(), extra.end());
    Ran r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    std::string token = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(r.out, token + "\n");
    return token;
  }

  std::unique_ptr<Program> start() {
    port = plus::testing::freePort();
    auto p = std::make_unique<Program>(
        home.path(), std::vector<std::string>{"-network", "-listen", "127.0.0.1:" + std::to_string(port),
                                              "-host", "localhost,127.0.0.1", "-users", users});
    EXPECT_TRUE(p->waitFor("is serving at https://localhost:" + std::to_string(port) + "/\n")) << p->err;
    return p;
  }

  Answer call(const std::string& method, const std::string& path, const std::string& token,
              const std::string& body = "") {
    Request rq;
    rq.method = method;
    rq.path = path;
    rq.token = token;
    rq.body = body;
    return plus::testing::send(port, rq);
  }
  Answer state(const std::string& token) { return call("GET", "/api/state", token); }

  TempDir home;
  std::string users = home / "users";
  std::string tokens = home / "tokens";
  uint16_t port = 0;
};

TEST_F(Tokens, TheCommandPrintsATokenOnceAndKeepsOnlyItsDigest) {
  std::string token = add("nightly", {"-user", "Alice", "-expires", "90d", "-read-only"});
  EXPECT_TRUE(std::regex_match(token, std::regex("kmt_[A-Za-z0-9_-]{43}"))) << token;
  EXPECT_NE(add("dashboard", {"-user", "bob"}), token);

  auto file = readFile(tokens);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->find(token.substr(4)), std::string::npos) << "the token itself is never written";
  EXPECT_NE(file->find(accounts::tokenHash(token)), std::string::npos) << *file;
  struct stat st {};
  ASSERT_EQ(::stat(tokens.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Ran list = run({"token", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out.find(token), std::string::npos);
  std::regex row("nightly +alice +(\\S+) +(\\S+) +never +read-only\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(list.out, m, row)) << list.out;
  auto made = base::Time::parseRFC3339(m[1].str());
  auto expires = base::Time::parseRFC3339(m[2].str());
  ASSERT_TRUE(made && expires) << list.out;
  EXPECT_EQ(expires->sub(*made), 90 * 24 * base::kHour);
  EXPECT_TRUE(std::regex_search(list.out, std::regex("dashboard +bob +\\S+ +never +never +read-write\n")))
      << list.out;

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;
  } cases[] = {
      {{"token", "add", "nightly", "-user", "bob"}, 1, "there is already a token nightly"},
      {{"token", "add", "x", "-user", "carol"}, 1, "there is no account carol"},
      {{"token", "add", "x"}, 2, "token add needs -user ACCOUNT"},
      {{"token", "add", "x", "-user", "bob", "-expires", "90"}, 1, "is no token life"},
      {{"token", "add", "x", "-user", "bob", "-expires", "0d"}, 1, "is no token life"},
      {{"token", "add", "x", "-user", "bob", "-expires", "99999w"}, 1, "at most ten years"},
      {{"token", "add", "two words", "-user", "bob"}, 2, "without blanks"},
      {{"token", "remove", "nothing"}, 1, "there is no token nothing"},
      {{"token", "list", "-read-only"}, 2, "go with token add"},
      {{"token", "rename", "x"}, 2, "unknown token command rename"},
  };
  for (const auto& c : cases) {
    Ran r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[2] << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(run({"token", "list"}).out, list.out) << "a refused command changes nothing";
}

TEST_F(Tokens, ActAsTheirAccountUntilRemovedOrExpired) {
  std::string alice = add("alice-script", {"-user", "alice"});
  auto service = start();
  Answer a = state(alice);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("\"user\":\"alice\""), std::string::npos) << a.body;
  EXPECT_EQ(call("POST", "/api/demo", alice).status, 200);
  EXPECT_EQ(call("GET", "/api/views/vms", alice).status, 200);

  // Made while the service runs: accepted at once, and its use is noted for token list.
  std::string bob = add("bob-script", {"-user", "bob"});
  EXPECT_EQ(state(bob).status, 200);
  // Its use is counted in the team's activity by its name and account, never the token.
  Answer activity = call("GET", "/api/plus/activity", bob);
  ASSERT_EQ(activity.status, 200) << activity.body;
  EXPECT_NE(activity.body.find(
                "\"account\":\"bob\",\"action\":\"use-api-token\",\"detail\":\"bob-script (1 request)\""),
            std::string::npos)
      << activity.body;
  EXPECT_EQ(activity.body.find(bob.substr(4)), std::string::npos);
  EXPECT_TRUE(
      std::regex_search(run({"token", "list"}).out,
                        std::regex("bob-script +bob +\\S+ +never +\\d{4}-\\d\\d-\\d\\dT\\S+ +read-write")));

  struct Refusal {
    std::string token, error;
  } refused[] = {
      {"kmt_" + std::string(43, 'A'), "this API token is not valid: it was removed, or its account was"},
      {alice.substr(0, alice.size() - 1), "this API token is not valid: it was removed, or its account was"},
      {"not-a-token", "not signed in, or your session has ended: sign in again"},
  };
  for (const auto& r : refused) {
    Answer x = state(r.token);
    EXPECT_EQ(x.status, 401) << r.token;
    EXPECT_EQ(x.json("error"), r.error);
    EXPECT_EQ(x.header("connection"), "close");
  }

  // Removed: refused at its next request; the other token is untouched.
  ASSERT_EQ(run({"token", "remove", "alice-script"}).code, 0);
  EXPECT_EQ(state(alice).status, 401);
  EXPECT_EQ(state(bob).status, 200);

  // A line written by hand whose expiry has passed, and one that has not.
  std::string old = accounts::newApiToken(), fresh = accounts::newApiToken();
  base::Time now = base::Time::now();
  auto line = [](const std::string& name, const base::Time& expires, const std::string& token) {
    return name + " alice 2020-01-01T00:00:00Z " + expires.utc().rfc3339() + " read-write " +
           accounts::tokenHash(token) + "\n";
  };
  auto text = readFile(tokens);
  ASSERT_TRUE(text);
  writeFile(tokens,
            *text + line("old", now.add(-base::kMinute), old) + line("fresh", now.add(base::kHour), fresh));
  Answer expired = state(old);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.json("error"), "this API token has expired");
  EXPECT_EQ(state(fresh).status, 200);
  EXPECT_TRUE(
      std::regex_search(run({"token", "list"}).out, std::regex("old +alice +\\S+ +\\S+ \\(expired\\)")));

  // The file made writable by others: no token counts until it is private again.
  ::chmod(tokens.c_str(), 0620);
  EXPECT_EQ(state(fresh).status, 401);
  ::chmod(tokens.c_str(), 0600);
  EXPECT_EQ(state(fresh).status, 200);
  EXPECT_EQ(service->stop(), 0);
  EXPECT_NE(service->err.find("the tokens file cannot be used"), std::string::npos) << service->err;
  // Each token's uses are counted in the log by its name.
  EXPECT_TRUE(
      std::regex_search(service->err, std::regex("API token used.*token=bob-script.*user=bob.*uses=")))
      << service->err;
  EXPECT_EQ(service->err.find(fresh.substr(4)), std::string::npos) << "no token in the log";
}

TEST_F(Tokens, ReadOnlyTokensAreRefusedEveryChange) {
  std::string reader = add("reader", {"-user", "alice", "-read-only"});
  std::string writer = add("writer", {"-user", "alice"});
  auto service = start();
  ASSERT_EQ(call("POST", "/api/demo", writer).status, 200);

  // Reads and the requests that keep a page going pass.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/state"},
           {"GET", "/api/views/vms"},
           {"GET", "/api/export/xlsx"},
           {"GET", "/api/plus/history"},
           {"POST", "/api/ping"},
           {"POST", "/api/export/csv/vms"},
       }) {
    Answer a = call(method, path, reader, method == "POST" ? "{}" : "");
    EXPECT_TRUE(a.status != 401 && a.status != 403 && a.status != 0)
        << method << " " << path << ": " << a.body;
  }
  // Every operation of the running service's own document that changes state, its path values filled in.
  Answer doc = call("GET", "/api/openapi.json", reader);
  ASSERT_EQ(doc.status, 200) << doc.body;
  auto described = boost::json::parse(doc.body).as_object();
  EXPECT_EQ(boost::json::serialize(described.at("security")), R"([{"signIn":[]}])");
  EXPECT_TRUE(described.at("paths").as_object().contains("/api/login"));
  EXPECT_FALSE(described.at("paths").as_object().contains("/api/session"));
  std::vector<std::pair<std::string, std::string>> changes;
  for (const auto& [path, item] : described.at("paths").as_object())
    for (const auto& [method, op] : item.as_object()) {
      std::string m;
      for (char c : std::string(method))
        m.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
      bool reads = m == "GET" || path == "/api/login" || path == "/api/logout" || path == "/api/ping" ||
                   (m == "POST" && path == "/api/export/csv/{id}");
      if (!reads)
        changes.emplace_back(m, std::regex_replace(std::string(path), std::regex("\\{[a-z]+\\}"), "1"));
    }
  for (const auto& known :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/api/connect"},
                                                        {"POST", "/api/import"},
                                                        {"DELETE", "/api/plus/history/1"},
                                                        {"POST", "/api/plus/schedules/1/run"},
                                                        {"POST", "/api/plus/sources/remove"}})
    EXPECT_NE(std::find(changes.begin(), changes.end(), known), changes.end())
        << known.first << " " << known.second;
  EXPECT_GE(changes.size(), 24u);
  for (const auto& [method, path] : changes) {
    Answer a = call(method, path, reader, "{}");
    EXPECT_EQ(a.status, 403) << method << " " << path << ": " << a.body;
    EXPECT_EQ(a.json("error"), "this token may only read") << method << " " << path;
  }
  Answer still = call("GET", "/api/state", reader);
  EXPECT_NE(still.body.find("\"loaded\":true"), std::string::npos) << "nothing was changed: " << still.body;

  // The account itself made read-only: its read-write token reads only too.
  ASSERT_EQ(run({"user", "add", "alice", "-read-only"}, "correct horse battery\n").code, 0);
  Answer demo = call("POST", "/api/demo", writer);
  EXPECT_EQ(demo.status, 403);
  EXPECT_EQ(demo.json("error"), "this account may only read");
  EXPECT_EQ(state(writer).status, 200);
}

TEST_F(Tokens, EndWithTheirAccount) {
  std::string alice = add("a", {"-user", "alice"});
  std::string alice2 = add("b", {"-user", "alice", "-read-only"});
  std::string bob = add("c", {"-user", "bob"});
  auto service = start();
  EXPECT_EQ(state(alice).status, 200);

  Ran removed = run({"user", "remove", "alice"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_NE(removed.err.find("Removed its 2 API tokens"), std::string::npos) << removed.err;
  EXPECT_EQ(state(alice).status, 401);
  EXPECT_EQ(state(alice2).status, 401);
  EXPECT_EQ(state(bob).status, 200);
  Ran list = run({"token", "list"});
  EXPECT_EQ(list.out.find("alice"), std::string::npos) << list.out;

  // Made again under the same name, the account does not inherit them.
  ASSERT_EQ(run({"user", "add", "alice"}, "a brand new password\n").code, 0);
  EXPECT_EQ(state(alice).status, 401);

  // A token line left for an account that is gone (an edit by hand) counts for nothing either.
  std::string orphan = accounts::newApiToken();
  auto text = readFile(tokens);
  ASSERT_TRUE(text);
  writeFile(tokens, *text + "orphan carol 2027-01-01T00:00:00Z never read-write " +
                        accounts::tokenHash(orphan) + "\n");
  EXPECT_EQ(state(orphan).status, 401);
}

TEST_F(Tokens, AnUnsafeTokensFileStopsTheStart) {
  add("a", {"-user", "alice"});
  ::chmod(tokens.c_str(), 0602);
  Program p(home.path(), {"-network", "-listen", "127.0.0.1:7", "-host", "localhost", "-users", users});
  EXPECT_EQ(p.wait(), 1) << p.err;
  EXPECT_NE(p.err.find("kestrelmark-plus: the tokens file " + tokens + " may be written by other users"),
            std::string::npos)
      << p.err;
  EXPECT_NE(p.err.find("chmod 600"), std::string::npos) << p.err;
}

}  // namespace
}  // namespace km::plus::network
