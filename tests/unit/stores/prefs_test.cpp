/*
 * Checks the store for the theme and the list of recent logins, then the default paths and the
 * opening of both stores. Reading is lenient: invalid entries are skipped, an unknown theme
 * becomes the default, and even with an error the caller gets usable defaults. An update reads the
 * file, lets a function change the result, and writes it only if it is valid. The tests supply
 * serverOK as the rule for server names and inspect the files in a temporary folder.
 */
#include "stores/prefs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "log/buffer.hpp"
#include "stores/files.hpp"
#include "stores/open.hpp"
#include "unit/stores/temp_dir.hpp"

namespace km::stores::prefs {
namespace {

using testing::names;
using testing::readFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;

// Stands in for the vSphere server-name parser: host names of letters,
// digits, dots and hyphens, optionally with a port.
bool serverOK(std::string_view s) {
  // Needed because the loop would accept an empty name without looking at a single character.
  if (s.empty()) return false;
  // The cast keeps isalnum defined for bytes above 0x7F, which may be negative as plain char.
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':') return false;
  return true;
}

// Nothing is escaped here, so callers must pass text that can stand in a JSON string as it is.
std::string entry(const std::string& server, const std::string& user) {
  return fmt::format("{{\"server\": \"{}\", \"username\": \"{}\"}}", server, user);
}

// Entries go in verbatim, which lets a test put something other than an object, such as null, into
// the list.
std::string recentFile(const std::vector<std::string>& entries, const std::string& theme = "dark") {
  std::string out = "{\"version\": 1, \"theme\": \"" + theme + "\", \"recent\": [";
  for (size_t i = 0; i < entries.size(); ++i) out += (i ? ", " : "") + entries[i];
  return out + "]}";
}

std::vector<std::string> servers(const Prefs& p) {
  std::vector<std::string> out;
  for (const Recent& r : p.recent) out.push_back(r.server);
  return out;
}

// User names may hold letters beyond ASCII and inner backslashes, but no leading or trailing
// space, no control or invisible characters, no private-use characters and no invalid UTF-8. 256
// bytes is the longest accepted. The server must also pass the given check.
TEST(validRecent, Rules) {
  struct Case {
    std::string server, user;
    bool ok;
  } cases[] = {
      {"vc01.example", "admin@vsphere.local", true},
      {"vc01.example:443", "DOMAIN\\j\xC3\xBCrgen", true},
      {" vc01.example", "admin", false},
      {"vc01.example ", "admin", false},
      {"vc01.example", "admin ", false},
      {"vc01.example",
       "\xC2\xA0"
       "admin",
       false},  // no-break space
      {"vc01.example", "ad\tmin", false},
      {"vc01.example", "ad\xE2\x80\x8Dmin", false},  // zero-width joiner (Cf)
      {"vc01.example", "ad\xEE\x80\x80min", false},  // private use
      {"vc01.example", "ad\xE2\x80\xA8min", false},  // line separator
      {"vc01.example", "ad\xC2\x85min", false},      // C1 control
      {"vc01.example", "ad\xFFmin", false},          // invalid UTF-8
      {"vc01.example", "", false},
      {"vc01.example", std::string(256, 'u'), true},
      {"vc01.example", std::string(257, 'u'), false},
      {"vc01/sdk", "admin", false},
      {"", "admin", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(validRecent(c.server, c.user, serverOK), c.ok) << c.server << " " << c.user;
  // Without a check for server names nothing is valid, not even a good pair.
  EXPECT_FALSE(validRecent("vc01.example", "admin", nullptr));
}

TEST(PrefsStore, DefaultsWithoutFile) {
  TempDir tmp;
  Store store(tmp / "kestrelmark/prefs.json", serverOK);
  Store::Loaded got = store.get();
  EXPECT_FALSE(got.err);
  // A missing file is no error and gives the same result as fresh preferences.
  EXPECT_EQ(got.prefs, Prefs{});
  EXPECT_EQ(got.prefs.theme, "system");
}

TEST(PrefsStore, ReadingTakesValidEntriesUpToFive) {
  TempDir tmp;
  std::string path = tmp / "prefs.json";
  Store store(path, serverOK);
  std::vector<std::string> seven;
  for (int i = 1; i <= 7; ++i) seven.push_back(entry(fmt::format("vc{}", i), "admin"));

  writeFile(path, recentFile(seven));
  Store::Loaded got = store.get();
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.prefs.theme, "dark");
  // The first five are kept in file order, and the other two are dropped without an error.
  EXPECT_EQ(servers(got.prefs), (std::vector<std::string>{"vc1", "vc2", "vc3", "vc4", "vc5"}));

  std::vector<std::string> badSecond = seven;
  // Index 1 is vc2 and index 3 is vc4. Bad entries take up no place among the five, so vc6 and vc7
  // move up.
  badSecond[1] = entry(" vc2", "admin");
  badSecond[3] = entry("vc4", "admin ");
  writeFile(path, recentFile(badSecond));
  EXPECT_EQ(servers(store.get().prefs), (std::vector<std::string>{"vc1", "vc3", "vc5", "vc6", "vc7"}));

  // vc4 is good again, vc2 stays bad, and a null goes in front. The null is skipped like a bad
  // entry, which leaves vc1, vc3, vc4, vc5 and vc6.
  badSecond[3] = entry("vc4", "admin");
  badSecond.insert(badSecond.begin(), "null");
  writeFile(path, recentFile(badSecond, "Dark"));
  got = store.get();
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.prefs.theme, "system");  // theme names are compared exactly
  EXPECT_EQ(servers(got.prefs), (std::vector<std::string>{"vc1", "vc3", "vc4", "vc5", "vc6"}));

  // Member names without regard to case; unknown members ignored.
  writeFile(path,
            "{\"THEME\": \"light\", \"Recent\": [{\"Server\": \"vc9\", \"USERNAME\": \"root\", \"x\": 1}], "
            "\"other\": {\"a\": [1, 2]}}");
  got = store.get();
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.prefs.theme, "light");
  EXPECT_EQ(got.prefs.recent, (std::vector<Recent>{{"vc9", "root"}}));
}

TEST(PrefsStore, SizeLimit) {
  TempDir tmp;
  std::string path = tmp / "prefs.json";
  Store store(path, serverOK);
  std::string body = recentFile({entry("vc1", "admin")});
  // Padded with line breaks to exactly the limit, which is still read; one more byte below is too
  // much.
  writeFile(path, body + std::string(kMaxFileBytes - body.size(), '\n'));
  Store::Loaded got = store.get();
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.prefs.theme, "dark");

  writeFile(path, body + std::string(kMaxFileBytes - body.size() + 1, '\n'));
  got = store.get();
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(isCorrupt(*got.err));
  EXPECT_EQ(got.err->message(), path + " is larger than 65536 bytes; ignored");
  // The preferences are the defaults, although the file names the theme "dark".
  EXPECT_EQ(got.prefs, Prefs{});
}

TEST(PrefsStore, UpdateWritesOwnerOnlyFileWithoutLeftovers) {
  TempDir tmp;
  std::string dir = tmp / "cfg/kestrelmark";
  std::string path = dir + "/prefs.json";
  Store store(path, serverOK);
  ASSERT_TRUE(store.update([](Prefs& p) {
    p.theme = "dark";
    p.recent = {{"vc01.example", "admin@vsphere.local"}, {"esx01:8443", "root"}};
  }));
  EXPECT_EQ(names(dir), std::vector<std::string>{"prefs.json"});
  // Both folders are created by the update, and each is open to its owner only.
  EXPECT_EQ(testing::mode(dir), 0700u);
  EXPECT_EQ(testing::mode(tmp / "cfg"), 0700u);
  EXPECT_EQ(testing::mode(path), 0600u);
  EXPECT_EQ(readFile(path).value(),
            "{\n  \"version\": 1,\n  \"theme\": \"dark\",\n  \"recent\": [\n    {\n      \"server\": "
            "\"vc01.example\",\n"
            "      \"username\": \"admin@vsphere.local\"\n    },\n    {\n      \"server\": \"esx01:8443\",\n"
            "      \"username\": \"root\"\n    }\n  ]\n}\n");

  // The function receives what the file holds, so clearing the list leaves the theme dark.
  ASSERT_TRUE(store.update([](Prefs& p) { p.recent.clear(); }));
  EXPECT_EQ(readFile(path).value(), "{\n  \"version\": 1,\n  \"theme\": \"dark\",\n  \"recent\": []\n}\n");
  EXPECT_EQ(store.get().prefs.theme, "dark");
}

TEST(PrefsStore, UpdateRefusesInvalidResults) {
  TempDir tmp;
  std::string path = tmp / "prefs.json";
  Store store(path, serverOK);
  ASSERT_TRUE(store.update([](Prefs& p) { p.theme = "light"; }));
  // Kept to prove that a refused update leaves the file unchanged, byte for byte.
  const std::string before = readFile(path).value();
  // An unknown theme, six entries and a tab in a user name. Reading would repair each of these,
  // while an update refuses the whole change.
  std::function<void(Prefs&)> bad[] = {
      [](Prefs& p) { p.theme = "Dark"; },
      [](Prefs& p) {
        p.recent = {{"vc1", "a"}, {"vc2", "a"}, {"vc3", "a"}, {"vc4", "a"}, {"vc5", "a"}, {"vc6", "a"}};
      },
      [](Prefs& p) {
        p.recent = {{"vc1", "ad\tmin"}};
      },
  };
  for (auto& change : bad) {
    auto r = store.update(change);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::is(r.error(), errInvalidPrefs));
    EXPECT_EQ(r.error().message(), "not valid preferences");
  }
  EXPECT_EQ(readFile(path).value(), before);
}

TEST(PrefsStore, CorruptFileIsReplacedAndInvalidEntriesDropped) {
  TempDir tmp;
  std::string path = tmp / "prefs.json";
  Store store(path, serverOK);
  writeFile(path, "{\"theme\": \"dark\", \"recent\": [");
  Store::Loaded got = store.get();
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(isCorrupt(*got.err));
  EXPECT_TRUE(got.err->message().starts_with(path + " is not valid; ignored: "));
  ASSERT_TRUE(store.update([](Prefs& p) { p.recent.push_back({"vc1", "root"}); }));
  got = store.get();
  EXPECT_FALSE(got.err);
  // The update started from the defaults, so the theme is "system" and not the "dark" of the
  // broken file.
  EXPECT_EQ(got.prefs, (Prefs{"system", {{"vc1", "root"}}, {}}));

  writeFile(path, recentFile({entry(" vc0", "x"), entry("vc1", "root")}));
  // An update that changes nothing still writes the file, and the invalid entry is gone
  // afterwards.
  ASSERT_TRUE(store.update([](Prefs&) {}));
  EXPECT_EQ(store.get().prefs.recent, (std::vector<Recent>{{"vc1", "root"}}));
  EXPECT_EQ(readFile(path).value().find("vc0"), std::string::npos);

  // A theme of the wrong type makes the file corrupt, whereas an unknown name only falls back to
  // the default.
  writeFile(path, "{\"theme\": 3}");
  EXPECT_TRUE(isCorrupt(*store.get().err));

  // JSON null is valid: the defaults, without an error.
  writeFile(path, "null");
  got = store.get();
  // The message is evaluated only when the check fails, so the missing error is not dereferenced
  // on success.
  EXPECT_FALSE(got.err) << got.err->message();
  EXPECT_EQ(got.prefs, Prefs{});
}

TEST(PrefsStore, UnreadableFileIsReportedAndNothingWritten) {
  TempDir tmp;
  // A plain file in place of the folder makes the path unreadable, not merely absent.
  writeFile(tmp / "blocker", "x");
  Store store(tmp / "blocker/prefs.json", serverOK);
  Store::Loaded got = store.get();
  ASSERT_TRUE(got.err);
  EXPECT_FALSE(isCorrupt(*got.err));
  EXPECT_EQ(got.prefs, Prefs{});
  // The update fails with the same kind of error, since the store cannot tell what it would
  // overwrite.
  auto r = store.update([](Prefs& p) { p.theme = "dark"; });
  ASSERT_FALSE(r);
  EXPECT_FALSE(isCorrupt(r.error()));
}

TEST(PrefsStore, ConcurrentUpdatesDoNotInterleave) {
  TempDir tmp;
  std::string path = tmp / "prefs.json";
  Store store(path, serverOK);
  std::vector<std::thread> threads;
  // The threads count failures here and the main thread checks the sum after joining them.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto r = store.update([&](Prefs& p) {
          p.recent.insert(p.recent.begin(), Recent{fmt::format("vc{}-{}", t, i), "root"});
          // The trim has to happen inside the change, because a sixth entry would make the update
          // fail as invalid.
          if (p.recent.size() > kMaxRecent) p.recent.resize(kMaxRecent);
        });
        if (!r) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  Store::Loaded got = store.get();
  ASSERT_FALSE(got.err);
  // Which entries remain depends on the order of the threads, but after 40 insertions the list is
  // full in any order.
  EXPECT_EQ(got.prefs.recent.size(), kMaxRecent);
  EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"prefs.json"});
}

TEST(PrefsStore, JsonForm) {
  std::string out;
  base::JsonWriter w(out);
  writePrefs(w, Prefs{"dark", {{"vc<1>", "root"}}, {}});
  w.finish();
  EXPECT_EQ(out,
            "{\"theme\":\"dark\",\"recent\":[{\"server\":\"vc\\u003c1\\u003e\",\"username\":\"root\"}]}\n");
}

TEST(DefaultPaths, FollowTheConfigFolder) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/srv/cfg");
    EXPECT_EQ(defaultPath().value(), "/srv/cfg/kestrelmark/prefs.json");
    EXPECT_EQ(pins::defaultPath().value(), "/srv/cfg/kestrelmark/pins.json");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    // HOME is used only when XDG_CONFIG_HOME is missing, with .config added to it.
    ScopedEnv home("HOME", "/home/ana");
    EXPECT_EQ(defaultPath().value(), "/home/ana/.config/kestrelmark/prefs.json");
  }
  {
    // A relative folder is an error. It is neither resolved against the current folder nor
    // replaced by HOME.
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/cfg");
    EXPECT_FALSE(defaultPath());
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  EXPECT_FALSE(defaultPath());
  EXPECT_FALSE(pins::defaultPath());
}

TEST(OpenStores, ContainerAndMissingConfigFolder) {
  auto buf = std::make_shared<log::Buffer>();
  // Log entries go to the buffer, where the test can count and read them.
  log::Logger logger(std::make_shared<log::BufferHandler>(buf, nullptr));

  // In a container pins live in memory and there is no preferences store. That is the normal state
  // there, so nothing is logged.
  auto pinsInContainer = openPins(true, logger);
  ASSERT_TRUE(pinsInContainer);
  EXPECT_EQ(pinsInContainer->path(), "");
  EXPECT_FALSE(openPrefs(true, logger, serverOK));
  EXPECT_TRUE(buf->since(0, 10).entries.empty());

  {
    TempDir tmp;
    ScopedEnv xdg("XDG_CONFIG_HOME", tmp.path().c_str());
    EXPECT_EQ(openPins(false, logger)->path(), tmp / "kestrelmark/pins.json");
    EXPECT_EQ(openPrefs(false, logger, serverOK)->path(), tmp / "kestrelmark/prefs.json");
  }

  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  // Without a config folder the result is the same as in a container, but each store logs a
  // warning.
  auto memPins = openPins(false, logger);
  ASSERT_TRUE(memPins);
  EXPECT_EQ(memPins->path(), "");
  EXPECT_FALSE(openPrefs(false, logger, serverOK));
  auto logged = buf->since(0, 10).entries;
  // One entry for each store in the order of opening; the earlier calls with a usable folder added
  // none.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].level, "WARN");
  EXPECT_EQ(logged[0].msg, "no config folder: trusted certificates are kept until Kestrelmark quits");
  EXPECT_EQ(logged[1].msg,
            "no config folder: the theme and Recent are kept by the browser for this run only");
  EXPECT_TRUE(logged[1].attrs.starts_with("err=")) << logged[1].attrs;
}

}  // namespace
}  // namespace km::stores::prefs
