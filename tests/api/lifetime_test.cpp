// Preferences, the log, ping, quit and the index page's preference marks.
#include <filesystem>

#include "harness.hpp"
#include "log/buffer.hpp"
#include "stores/prefs.hpp"

namespace km::apitest {
namespace {

// Declare it before the Harness that uses it: locals are destroyed in reverse order, so the
// directory is then removed after the server has gone.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the final name over the X characters, so it needs a writable array and not a
    // string literal.
    char d[] = "/tmp/km-prefs-XXXXXX";
    path = mkdtemp(d);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// The "kestrelmark" directory is not created here, so the store has to make it when it first
// saves. Each call gives a new store on the same path, which lets a test check what really reached
// the file.
std::shared_ptr<stores::prefs::Store> prefsStore(const TempDir& d) {
  // Server names as the connect form reads them.
  return std::make_shared<stores::prefs::Store>(d.path + "/kestrelmark/prefs.json", server::validServerName);
}

// Hidden table columns, per view: a list replaces that view's entry, an
// empty list shows every column again, the others stay; kept in the file.
TEST(Prefs, HiddenColumnsPerView) {
  TempDir dir;
  Harness h([&](server::Config& c) { c.prefs = prefsStore(dir); });
  // The request names vms before hosts and the answer lists hosts first, so the order in the
  // answer does not depend on the order of the request.
  auto r = h.post("/api/prefs", R"({"columns":{"vms":["Host","In use"],"hosts":["Model"]}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"theme":"system","recent":[],"columns":{"hosts":["Model"],"vms":["Host","In use"]}})"
                    "\n");
  // The empty list removes the vms entry instead of storing it as empty, and hosts stays because
  // the request does not mention it. The theme changes in the same request.
  r = h.post("/api/prefs", R"({"columns":{"vms":[]},"theme":"dark"})");
  EXPECT_EQ(r.body, R"({"theme":"dark","recent":[],"columns":{"hosts":["Model"]}})"
                    "\n");
  {
    // A second server with its own store has seen none of the requests above, so its answer can
    // come only from the file.
    Harness again([&](server::Config& c) { c.prefs = prefsStore(dir); });
    EXPECT_EQ(again.get("/api/prefs").body, r.body);
  }
  // In turn these are a view id in the wrong case, a repeated column, an empty name, a control
  // character, a string in place of a list, a number in place of a name, and a list in place of
  // the object.
  for (const char* bad :
       {R"({"columns":{"VMs":["Host"]}})", R"({"columns":{"vms":["Host","Host"]}})",
        R"({"columns":{"vms":[""]}})", R"({"columns":{"vms":["a\u0007"]}})", R"({"columns":{"vms":"Host"}})",
        R"({"columns":{"vms":[1]}})", R"({"columns":[]})"}) {
    EXPECT_EQ(h.post("/api/prefs", bad).status, 400) << bad;
  }
  // r still holds the last accepted answer, so this shows that no refused request changed
  // anything.
  EXPECT_EQ(h.get("/api/prefs").body, r.body);
}

TEST(Prefs, UpdatesAndRefusals) {
  TempDir dir;
  Harness h([&](server::Config& c) { c.prefs = prefsStore(dir); });
  // With no hidden columns the "columns" member is left out altogether, while an empty "recent"
  // list is still written.
  EXPECT_EQ(h.get("/api/prefs").body, "{\"theme\":\"system\",\"recent\":[]}\n");
  auto r = h.post("/api/prefs", R"({"recent":[{"server":"vc01","username":"admin"}]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"theme\":\"system\",\"recent\":[{\"server\":\"vc01\",\"username\":\"admin\"}]}\n");
  r = h.post("/api/prefs", R"({"theme":"dark"})");  // only the theme
  EXPECT_EQ(r.body, "{\"theme\":\"dark\",\"recent\":[{\"server\":\"vc01\",\"username\":\"admin\"}]}\n");
  // A null counts as a member that was not sent, so the theme stays dark. An empty list is a value
  // and replaces the old one.
  r = h.post("/api/prefs", R"({"recent":[],"theme":null})");  // clears the list, keeps the theme
  EXPECT_EQ(r.body, "{\"theme\":\"dark\",\"recent\":[]}\n");
  EXPECT_EQ(h.get("/api/prefs").body, "{\"theme\":\"dark\",\"recent\":[]}\n");

  // The six servers, vc00 to vc05, all differ, so merging equal entries could not bring the list
  // back under the limit.
  std::string six = "{\"recent\":[";
  for (int i = 0; i < 6; ++i)
    six += std::string(i ? "," : "") + "{\"server\":\"vc0" + std::to_string(i) + "\",\"username\":\"a\"}";
  six += "]}";
  // An unknown member, a wrong type and text that is not JSON share this one message. A Recent
  // entry with a password falls under it too: the whole request is refused, rather than the
  // password being dropped and the rest saved.
  const std::string shape = "preferences must be a theme and a Recent list of server and username";
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"theme":"blue"})", 400, "unknown theme"},
      {R"({"theme":""})", 400, "unknown theme"},
      {R"({"theme":"Dark"})", 400, "unknown theme"},
      {R"({"colour":"red"})", 400, shape},
      {R"({"theme":5})", 400, shape},
      {R"({"recent":[{"server":"vc01","username":"a","password":"x"}]})", 400, shape},
      {"not json", 400, shape},
      {six, 400, "too many Recent connections"},
      {R"({"recent":[{"server":"vc 01","username":"a"}]})", 400,
       "a Recent connection is not a server and username"},
      {R"({"recent":[{"server":"vc01","username":" a"}]})", 400,
       "a Recent connection is not a server and username"},
      {"{\"theme\":\"" + std::string(17000, 'x') + "\"}", 413, "request body too large"},
  };
  for (const auto& c : cases) {
    auto res = h.post("/api/prefs", c.body);
    // The cut keeps the 17000-character body out of the failure message.
    EXPECT_EQ(res.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(errorText(res), c.error) << c.body.substr(0, 60);
  }
  EXPECT_EQ(h.get("/api/prefs").body, "{\"theme\":\"dark\",\"recent\":[]}\n");
  // Member names match without regard to case.
  EXPECT_EQ(h.post("/api/prefs", R"({"Theme":"light"})").status, 200);

  // The page carries the saved theme.
  h.post("/api/prefs", R"({"theme":"dark"})");
  // The saved theme is written into the html tag, so it is there before any script asks for the
  // preferences. For "system" the data-theme attribute is left out, and data-prefs stays in both
  // cases.
  auto page = h.call("GET", "/", {}, std::nullopt, true);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<html lang=\"en\" data-prefs=\"server\" data-theme=\"dark\">"),
            std::string::npos);
  h.post("/api/prefs", R"({"theme":"system"})");
  page = h.call("GET", "/", {}, std::nullopt, true);
  EXPECT_NE(page.body.find("<html lang=\"en\" data-prefs=\"server\">"), std::string::npos);
}

TEST(Prefs, WithoutAStore) {
  Harness h;
  for (auto r : {h.get("/api/prefs"), h.post("/api/prefs", R"({"theme":"dark"})")}) {
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(errorText(r), "preferences are kept by the browser here");
  }
}

// The entries are added with number 0 and the buffer numbers them itself, starting at 1. A page
// holds at most 1000 entries, and "last" is the value to send as "after" for the next one: 1500
// entries give 1000, then 500, then an empty page that repeats 1500.
TEST(Logs, PagesThroughTheBuffer) {
  auto buffer = std::make_shared<log::Buffer>();
  for (int i = 0; i < 1500; ++i) buffer->add(log::Entry{0, base::Time::unix(1766000000), "INFO", "line", ""});
  Harness h([&](server::Config& c) { c.logBuffer = buffer; });
  auto first = h.get("/api/logs").json().as_object();
  EXPECT_EQ(first.at("entries").as_array().size(), 1000u);
  EXPECT_EQ(first.at("entries").as_array()[0].as_object().at("seq"), 1);
  EXPECT_EQ(first.at("last"), 1000);
  auto second = h.get("/api/logs?after=1000").json().as_object();
  EXPECT_EQ(second.at("entries").as_array().size(), 500u);
  EXPECT_EQ(second.at("last"), 1500);
  auto third = h.get("/api/logs?after=1500");
  EXPECT_EQ(third.body, "{\"entries\":[],\"last\":1500}\n");
  // A value that is not a number reads from the start, as if "after" had not been sent.
  EXPECT_EQ(h.get("/api/logs?after=junk").json().as_object().at("last"), 1000);
}

TEST(Logs, WithoutABuffer) {
  Harness h;
  // Without a buffer "last" is 0 and does not echo the 3 that was asked for.
  EXPECT_EQ(h.get("/api/logs?after=3").body, "{\"entries\":[],\"last\":0}\n");
}

// The new time must be strictly later, so the clock has to advance between the reading and the
// ping.
TEST(Lifetime, PingUpdatesLastSeen) {
  Harness h;
  int64_t before = h.srv->lastSeen();
  auto r = h.post("/api/ping");
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
  EXPECT_GT(h.srv->lastSeen(), before);
}

TEST(Lifetime, QuitAnswersFirst) {
  // The function may run on another thread after the answer has gone out, so the counter is atomic
  // and the test polls it for up to 200 times 10 ms, about 2 seconds. Declared before the Harness,
  // it outlives the server that refers to it.
  std::atomic<int> quits{0};
  Harness h([&](server::Config& c) { c.onQuit = [&] { ++quits; }; });
  auto r = h.post("/api/quit");
  EXPECT_EQ(r.status, 202);
  EXPECT_TRUE(r.body.empty());
  for (int i = 0; i < 200 && quits == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(quits.load(), 1);
  EXPECT_TRUE(h.capture->hasMessage("quit requested from the browser"));
}

TEST(Lifetime, QuitWithoutAFunction) {
  Harness h;
  auto r = h.post("/api/quit");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(errorText(r), "quit is not available");
}

TEST(Lifetime, IdleWatcherQuitsOnlyWhenNothingRuns) {
  // The server reads this clock, which moves only when the test moves it, while the watcher's
  // ticks run in real time. An hour without a visitor therefore costs the test nothing.
  std::atomic<int64_t> now{base::Time::unix(1766000000).unixNanos()};
  Harness h([&](server::Config& c) { c.clock = [&] { return base::Time::fromUnixNanos(now.load()); }; });
  const base::Duration idle = 200 * base::kMillisecond;  // ticks every 50 ms
  // A running scan keeps the program alive however long the page is gone.
  ASSERT_TRUE(h.srv->live().tryBusy());
  now += base::kHour;
  {
    auto ctx = base::Context::background().child();
    std::atomic<bool> quit{false};
    std::thread t([&] { h.srv->watchIdle(ctx, idle, [&] { quit = true; }); });
    // 400 ms leaves room for about eight ticks. At each of them the page has been gone for an
    // hour, far beyond the 200 ms allowed, so only the busy mark holds the watcher back.
    // Cancelling the context must then end it without calling quit.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(quit.load());
    ctx.cancel();
    t.join();
    EXPECT_FALSE(quit.load());
  }
  // The clock is not moved again: the hour that passed while the server was busy still counts, and
  // a new watcher quits once the mark is gone. If it did not, the join below would wait forever.
  h.srv->live().endBusy();
  auto ctx = base::Context::background().child();
  std::atomic<bool> quit{false};
  std::thread t([&] { h.srv->watchIdle(ctx, idle, [&] { quit = true; }); });
  t.join();  // returns once it has quit
  EXPECT_TRUE(quit.load());
  EXPECT_TRUE(h.capture->hasMessage("no open Kestrelmark page; quitting"));
}

}  // namespace
}  // namespace km::apitest
