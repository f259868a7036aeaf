// Where the core calls an edition's extension: each hook at its place, over
// a real loopback socket, and nothing at all without an extension.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "api/harness.hpp"
#include "app/shell.hpp"
#include "base/input_error.hpp"
#include "demo/demo.hpp"
#include "recording_extension.hpp"

namespace km::editiontest {
namespace {

using apitest::Harness;
namespace json = boost::json;
using namespace std::chrono_literals;

// Returns a configuration step that installs ext under the edition name Plus. The lambda keeps its
// own shared_ptr, while the test keeps another, through which it reads the recorded calls and
// changes the extension's answers while the server runs.
std::function<void(server::Config&)> with(std::shared_ptr<edition::Extension> ext) {
  return [ext](server::Config& c) { c.edition = edition::Edition{"Plus", ext}; };
}

edition::InventoryPtr demoInventory(std::string server) {
  auto inv = std::make_shared<inventory::Inventory>(demo::Inventory(base::Time::now()));
  inv->Source.Server = std::move(server);
  return inv;
}

int64_t viewCount(Harness& h) { return h.get("/api/state").json().at("viewCount").as_int64(); }

TEST(Hooks, RoutesAssetsScriptsAndStateReachTheClient) {
  auto ext = std::make_shared<FullExtension>();
  Harness h(with(ext));
  EXPECT_EQ(ext->calls.count("routes"), 1u);
  EXPECT_EQ(ext->calls.count("assets"), 1u);

  // The extension's routes sit behind the guards.
  EXPECT_EQ(h.call("GET", "/api/ext/hello", {}, std::nullopt, true).status, 401);
  // Without the Origin header the same request succeeds below, so the 403 comes from the foreign
  // origin alone.
  EXPECT_EQ(h.get("/api/ext/hello", {"Origin: https://evil.example"}).status, 403);
  auto hello = h.get("/api/ext/hello");
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.json(), json::parse(R"({"hello":"world"})"));

  auto js = h.call("GET", "/ext/app.js", {}, std::nullopt, true);
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "export function start() {}\n");
  EXPECT_EQ(js.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(h.call("HEAD", "/ext/style.css", {}, std::nullopt, true).status, 200);
  EXPECT_EQ(h.call("POST", "/ext/app.js", {}, std::string("{}"), true).status, 405);
  EXPECT_EQ(h.call("GET", "/ext/missing.js", {}, std::nullopt, true).status, 404);

  auto st = h.get("/api/state").json();
  EXPECT_EQ(st.at("edition"), json::parse(R"({"name":"Plus","scripts":["/ext/app.js"]})"));
  EXPECT_EQ(st.at("ext"), json::parse(R"({"plus":true})"));
  // The body is unused. A second request shows that scripts and state are asked anew for each
  // state written, so their counts reach two.
  h.get("/api/state");
  EXPECT_EQ(ext->calls.count("scripts"), 2u);
  EXPECT_EQ(ext->calls.count("state"), 2u);
  EXPECT_EQ(ext->calls.count("routes"), 1u);  // once, when the router was built
}

// Counts are running totals over the first three loads: combine and augment run in each,
// combinedReport only in the two where combine had an inventory to give. The record is then
// cleared to look at the order within one load.
TEST(Hooks, EveryBuildCombinesAndAugmentsAndUnloadResets) {
  auto ext = std::make_shared<FullExtension>();
  Harness h(with(ext));
  ASSERT_EQ(h.post("/api/demo").status, 200);
  // Combining nothing: the core's own report, plus the augmented view.
  EXPECT_EQ(ext->calls.count("combine"), 1u);
  EXPECT_EQ(ext->calls.count("combinedReport"), 0u);
  EXPECT_EQ(ext->calls.count("augment"), 1u);
  auto st = h.get("/api/state").json();
  EXPECT_EQ(st.at("source").at("kind"), "demo");
  // Kept for the third load, which must come back to this number: the core's own views plus the
  // augmented one.
  const int64_t core = viewCount(h);
  auto views = h.get("/api/views").json().as_array();
  EXPECT_EQ(views.back().at("id"), "extra");

  // A combined inventory is shown, with the extension's combined report.
  ext->combined = demoInventory("combined.example");
  ASSERT_EQ(h.post("/api/demo").status, 200);
  st = h.get("/api/state").json();
  EXPECT_EQ(st.at("source").at("server"), "combined.example");
  EXPECT_EQ(st.at("viewCount"), 4);  // a, b, c and the augmented one
  // A combined report of none leaves the core's build of the shown inventory.
  ext->useCombinedReport = false;
  // ext->combined is still set, so the shown inventory stays the combined one; only its report is
  // now the core's, which brings the view count back to that of the first load.
  ASSERT_EQ(h.post("/api/demo").status, 200);
  EXPECT_EQ(viewCount(h), core);
  EXPECT_EQ(ext->calls.count("combine"), 3u);
  EXPECT_EQ(ext->calls.count("combinedReport"), 2u);
  EXPECT_EQ(ext->calls.count("augment"), 3u);

  // Each build asks in this order.
  ext->calls.clear();
  ASSERT_EQ(h.post("/api/demo").status, 200);
  auto order = ext->calls.all();
  // These two belong to writing the state, not to the build, and would break the comparison if a
  // state was written in between.
  std::erase_if(order, [](const std::string& c) { return c == "state" || c == "scripts"; });
  EXPECT_EQ(order, (std::vector<std::string>{"combine", "combinedReport", "augment"}));

  // The record was cleared before the last load, so this speaks of that load: replacing a loaded
  // inventory is no reset.
  EXPECT_EQ(ext->calls.count("reset"), 0u);
  ASSERT_EQ(h.post("/api/disconnect").status, 200);
  EXPECT_EQ(ext->calls.count("reset"), 1u);
  EXPECT_EQ(h.get("/api/state").json().at("loaded"), false);

  h.srv->shutdown(base::Context::background());
  EXPECT_EQ(ext->calls.all().back(), "close");
}

TEST(Hooks, TheHostActsOnTheServer) {
  auto ext = std::make_shared<FullExtension>();
  Harness h(with(ext));
  ASSERT_NE(ext->host, nullptr);
  edition::Host& host = *ext->host;
  EXPECT_EQ(host.inventory(), nullptr);
  EXPECT_FALSE(host.rebuild());
  auto inv = demoInventory("host.example");
  ASSERT_TRUE(host.load(inv));
  // Compares pointers: the host gives back the very inventory that was loaded, not a copy.
  EXPECT_EQ(host.inventory(), inv);
  EXPECT_EQ(h.get("/api/state").json().at("source").at("server"), "host.example");
  uint64_t before = h.srv->reports().revision();
  EXPECT_TRUE(host.rebuild());
  EXPECT_EQ(h.srv->reports().revision(), before + 1);

  // tryBusy hands out a release function that stands for the busy mark. Until it is called, a
  // second try gets nothing, notBusy writes the 409 itself and returns false, and the state
  // reports busy.
  auto release = host.tryBusy();
  ASSERT_TRUE(release);
  EXPECT_FALSE(host.tryBusy());
  server::http::Recorder busy;
  EXPECT_FALSE(host.notBusy(busy));
  EXPECT_EQ(busy.status(), 409);
  EXPECT_EQ(h.get("/api/state").json().at("busy"), true);
  (*release)();
  server::http::Recorder idle;
  EXPECT_TRUE(host.notBusy(idle));

  server::http::Recorder state;
  auto req = server::http::Request::make("GET", "/api/state");
  host.writeState(state, req);
  EXPECT_EQ(json::parse(state.body()).at("loaded"), true);
  server::http::Recorder err;
  host.writeError(err, 418, "short and stout");
  EXPECT_EQ(err.status(), 418);
  EXPECT_EQ(err.body(), "{\"error\":\"short and stout\"}\n");

  // A scan file read through the host, and a broken one answered by it.
  server::http::Recorder bad;
  auto badReq = server::http::Request::make("POST", "/api/ext/import", {}, "not json");
  // decodeScan has already written the 400 when it returns nothing, so the calling route has no
  // answer left to give.
  EXPECT_FALSE(host.decodeScan(bad, badReq));
  EXPECT_EQ(bad.status(), 400);
}

// inputError marks an error as the user's own. writeConnectError answers such an error with 400
// and its text unchanged, and isInputError recognizes the mark on what a command's connect
// returns.
TEST(Hooks, AnInputErrorIsTheUsersAndAnswers400) {
  auto ext = std::make_shared<FullExtension>();
  Harness h(with(ext));
  server::http::Recorder w;
  ext->host->writeConnectError(w, base::inputError(base::Error("username is required")));
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(apitest::errorText({w.status(), {}, w.body()}), "username is required");

  // A command's connect checks its input before it dials anything.
  auto tools = app::commandTools(log::Logger());
  auto ctx = base::Context::background();
  // text is the exact message to expect where a case gives one; otherwise only the kind of error
  // is checked. Each case spoils one field, such as the slash in bad/server or the username of
  // blanks.
  struct Case {
    edition::Credentials in;
    std::string text;
  } cases[] = {
      {{"bad/server", "root", "pw", ""}, ""},
      {{"esx01", "   ", "pw", ""}, "username is required"},
      {{"esx01", "root", "pw", "12:34"}, ""},
  };
  for (const auto& c : cases) {
    auto got = tools.connect(ctx, c.in);
    ASSERT_FALSE(got) << c.in.server;
    EXPECT_TRUE(base::isInputError(got.error())) << got.error().message();
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().message(), c.text);
    }
  }
}

TEST(Hooks, TheHostConnectsOnlyToAllowedServers) {
  auto ext = std::make_shared<FullExtension>();
  // A network-mode server that allows one vCenter (its routes are not used here).
  Harness h([ext](server::Config& c) {
    c.edition = edition::Edition{"Plus", ext};
    c.network.emplace();
    c.network->stamp = [](const std::string&) { return std::nullopt; };
    c.network->servers = {"vc1.example"};
  });
  auto got = ext->host->connect(base::Context::background(), {"vc2.example", "root", "pw", ""});
  ASSERT_FALSE(got);
  server::http::Recorder w;
  ext->host->writeConnectError(w, got.error());
  EXPECT_EQ(w.status(), 403);
  EXPECT_NE(apitest::errorText({w.status(), {}, w.body()}).find("vc1.example"), std::string::npos);
}

TEST(Hooks, FlagsAndCommandsJoinTheCommandLine) {
  auto ext = std::make_shared<FullExtension>();
  MemoryFile err;
  auto o = app::parseFlags("Plus", {"-extra", "x", "-demo"}, err.f, ext);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(ext->flagValue, "x");
  EXPECT_TRUE(o->demo);
  EXPECT_EQ(ext->calls.all().front(), "flags");  // before the core's own

  std::string usage = app::usageText(ext);
  EXPECT_NE(usage.find("\nCommands (kestrelmark <command> -help for theirs):\n"
                       "  hello      say hello\n"
                       "  other      another command\n"
                       "\nFlags:\n"),
            std::string::npos)
      << usage;
  EXPECT_NE(usage.find("  -demo\n    \tstart with demo data loaded\n"
                       "  -extra string\n    \tan extension's own flag\n"
                       "  -memory-limit string\n"),
            std::string::npos)
      << usage;

  EXPECT_EQ(app::command("Plus", ext, {"hello", "a"})->name, "hello");
  EXPECT_FALSE(app::command("Plus", ext, {"-hello"}));
  EXPECT_FALSE(app::command("Plus", ext, {"nope"}));
  EXPECT_FALSE(app::command("Plus", ext, {}));
  EXPECT_EQ(app::Main("Plus", ext, {"hello", "a", "-b"}), 7);
  EXPECT_EQ(ext->commandArgs, (std::vector<std::string>{"a", "-b"}));

  // A word that names no command is refused with the commands there are; a
  // command after a flag is told to go first.
  auto typo = app::parseFlags("Plus", {"helo", "-demo"}, err.f, ext);
  ASSERT_FALSE(typo);
  EXPECT_TRUE(base::is(typo.error(), base::errUsage));
  EXPECT_EQ(typo.error().message(), "unknown command \"helo\" (commands: hello, other)");
  auto late = app::parseFlags("Plus", {"-demo", "hello"}, err.f, ext);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(),
            "the command \"hello\" goes first, before any flag: kestrelmark-plus hello ...");
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(app::Main("Plus", ext, {"helo"}), 2);
}

TEST(Hooks, NetworkModeIsAskedBeforeListening) {
  auto ext = std::make_shared<FullExtension>();
  ext->network = [] {
    return base::Result<std::optional<edition::NetworkConfig>>(base::fail("no accounts"));
  };
  MemoryFile out, err;
  // Link mode would refuse this address, so getting the extension's error instead shows that
  // networkMode is asked first. Both runs end in an error and return, so no thread is needed.
  auto st = app::run(base::Context::background(), "Plus", {"-addr", "0.0.0.0:1"}, out.f, err.f, true, ext);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no accounts");
  // No configuration: link mode goes on (and refuses that address).
  ext->network = [] { return std::optional<edition::NetworkConfig>(); };
  st = app::run(base::Context::background(), "Plus", {"-addr", "0.0.0.0:1"}, out.f, err.f, true, ext);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("never exposed to the network"), std::string::npos);
  EXPECT_EQ(ext->calls.count("networkMode"), 2u);
}

TEST(Hooks, KeepRunningHoldsOffTheIdleWatcher) {
  auto ext = std::make_shared<FullExtension>();
  Harness h(with(ext));
  std::atomic<bool> quit{false};
  auto ctx = base::Context::background().child();
  // watchIdle returns only when it quits or its context ends, so it gets a thread. The lambda uses
  // the test's locals by reference, which is why the thread is joined before they go.
  std::thread watcher([&] { h.srv->watchIdle(ctx, 40 * base::kMillisecond, [&] { quit = true; }); });
  // 300 ms is seven and a half times the idle limit of 40 ms, enough to have quit, and to have
  // asked keepRunning, several times.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(quit.load());
  EXPECT_GE(ext->calls.count("keepRunning"), 5u);
  ext->keep = false;
  for (int i = 0; i < 200 && !quit.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(quit.load());
  // Cancelled first, so that the join ends even if the watcher never quit by itself.
  ctx.cancel();
  watcher.join();
}

TEST(Hooks, WithoutAnExtensionNothingIsAdded) {
  Harness h;
  EXPECT_EQ(app::usageText().find("Commands"), std::string::npos);
  EXPECT_EQ(h.get("/api/state").json().at("edition"), json::parse(R"({"name":"Base"})"));
  EXPECT_FALSE(h.get("/api/state").json().as_object().contains("ext"));
  EXPECT_EQ(h.call("GET", "/ext/app.js", {}, std::nullopt, true).status, 404);
  auto login = h.post("/api/login", std::string(R"({"username":"a","password":"b"})"));
  EXPECT_EQ(login.status, 404);
  EXPECT_EQ(apitest::errorText(login), "no such endpoint");
  auto logout = h.post("/api/logout");
  EXPECT_EQ(logout.status, 404);
  EXPECT_EQ(apitest::errorText(logout), "no such endpoint");
  EXPECT_FALSE(app::command("Base", nullptr, {"hello"}));
}

// Passes flags, usage, a command, a build, a disconnect, the idle watcher and a shutdown, where an
// extension with more interfaces is asked more, and then compares the names recorded.
TEST(Hooks, APlainExtensionGetsOnlyTheSixCalls) {
  auto ext = std::make_shared<PlainExtension>();
  {
    Harness h(with(ext));
    MemoryFile err;
    ASSERT_TRUE(app::parseFlags("Plus", {"-demo"}, err.f, ext));
    (void)app::usageText(ext);
    EXPECT_FALSE(app::command("Plus", ext, {"hello"}));
    ASSERT_EQ(h.post("/api/demo").status, 200);
    ASSERT_EQ(h.post("/api/disconnect").status, 200);
    auto ctx = base::Context::background().child();
    std::atomic<bool> quit{false};
    // Runs on the test's own thread: nothing here can hold off the watcher, so it quits and
    // returns.
    h.srv->watchIdle(ctx, 4 * base::kMillisecond, [&] { quit = true; });
    EXPECT_TRUE(quit.load());
    h.srv->shutdown(base::Context::background());
  }
  auto all = ext->calls.all();
  // A set, because neither the order nor the number of calls matters here. ext lives outside the
  // block, so its record outlives the harness.
  std::set<std::string> names(all.begin(), all.end());
  EXPECT_EQ(names, (std::set<std::string>{"routes", "assets", "scripts", "state", "augment", "reset"}));
}

}  // namespace
}  // namespace km::editiontest
