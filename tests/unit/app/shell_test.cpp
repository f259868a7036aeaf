#include "app/shell.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "app/browser.hpp"
#include "support/memory_file.hpp"

namespace km::app {
namespace {

using MemoryFile = test_support::MemoryFile;

TEST(Flags, ParsingRules) {
  MemoryFile err;
  auto o =
      parseFlags("Base", {"--addr=127.0.0.1:9000", "-demo", "-verbose=false", "--no-browser=true"}, err.f);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->addr, "127.0.0.1:9000");
  EXPECT_TRUE(o->demo);
  EXPECT_FALSE(o->verbose);
  EXPECT_TRUE(o->noBrowser);
  EXPECT_FALSE(o->version);
  EXPECT_EQ(err.text(), "");

  auto spaced = parseFlags("Base", {"-addr", "localhost:8080"}, err.f);
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->addr, "localhost:8080");
  auto dashdash = parseFlags("Base", {"--"}, err.f);
  ASSERT_TRUE(dashdash);
  EXPECT_FALSE(dashdash->demo);
}

// A word that is not a flag would end the flags and drop every later one, so
// it is refused wherever it stands.
TEST(Flags, AStrayWordIsRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  } cases[] = {
      {{"foo", "-addr", "127.0.0.1:27555", "-no-browser"}, "unexpected argument \"foo\""},
      {{"-no-browser", "foo", "-demo"}, "unexpected argument \"foo\""},
      {{"-addr", "127.0.0.1:0", "--", "-demo"}, "unexpected argument \"-demo\""},
      {{"-version", "stray"}, "unexpected argument \"stray\""},
  };
  for (const auto& c : cases) {
    MemoryFile help;
    auto o = parseFlags("Base", c.args, help.f);
    ASSERT_FALSE(o) << c.args[0];
    EXPECT_TRUE(base::is(o.error(), base::errUsage));
    EXPECT_EQ(o.error().message(), c.msg);
    EXPECT_EQ(help.text(), "");
  }
}

TEST(Flags, AFailedRunSaysWhyInOneLine) {
  MemoryFile usage, other;
  EXPECT_EQ(failedRun("Base", base::usageError("unexpected argument \"foo\""), usage.f), 2);
  EXPECT_EQ(usage.text(), "kestrelmark: unexpected argument \"foo\" (see kestrelmark -help)\n");
  EXPECT_EQ(failedRun("Plus", base::Error("listen on :7443: address in use"), other.f), 1);
  EXPECT_EQ(other.text(), "kestrelmark-plus: listen on :7443: address in use\n");
}

TEST(Flags, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-demo=maybe"}, "invalid boolean value \"maybe\" for -demo: parse error"},
      {{"-demo=\"no\"\t"}, "invalid boolean value \"\\\"no\\\"\\t\" for -demo: parse error"},
      {{"-addr"}, "flag needs an argument: -addr"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    MemoryFile err;
    auto o = parseFlags("Base", c.args, err.f);
    ASSERT_FALSE(o) << c.args[0];
    EXPECT_EQ(o.error().message(), c.msg);
    EXPECT_TRUE(base::is(o.error(), base::errUsage));
    EXPECT_EQ(err.text(), "");  // the one line is the caller's
  }
  MemoryFile err;
  auto help = parseFlags("Base", {"-h"}, err.f);
  ASSERT_FALSE(help);
  EXPECT_TRUE(base::is(help.error(), errHelp));
  EXPECT_EQ(err.text(), usageText());
}

TEST(Flags, Usage) {
  EXPECT_EQ(
      usageText(),
      "Usage: kestrelmark [flags]\n\nStarts Kestrelmark and opens it in your default browser.\n"
      "\nFlags:\n"
      "  -addr string\n    \tloopback address to listen on (127.0.0.1, ::1 or localhost, with port) "
      "(default: "
      "a random free port on 127.0.0.1, different each run; 7600 with -container)\n"
      "  -container\n    \trun inside a container: listen on all of the container's interfaces at the -addr "
      "port, and don't open a browser (refused outside a container)\n"
      "  -demo\n    \tstart with demo data loaded\n"
      "  -memory-limit string\n    \tthe most memory the program holds before it refuses to open another "
      "scan file, e.g. 8GiB (default: half of this machine's memory, at least 2GiB)\n"
      "  -no-browser\n    \tdo not open a web browser; print the link instead\n"
      "  -verbose\n    \tlog debug detail, including every HTTP request\n"
      "  -version\n    \tprint the version and exit\n");
}

TEST(Flags, MemoryLimitTakesASize) {
  MemoryFile err;
  struct Case {
    std::string text;
    int64_t bytes;  // 0: refused
  } cases[] = {
      {"8GiB", int64_t{8} << 30},
      {"512m", int64_t{512} << 20},
      {"1.5G", int64_t{3} << 29},
      {"268435456", int64_t{256} << 20},
      {"100MiB", 0},
      {"lots", 0},
      {"-1G", 0},
      {"8 GiB", 0},
  };
  for (const auto& c : cases) {
    auto o = parseFlags("Base", {"-memory-limit", c.text}, err.f, nullptr);
    if (c.bytes == 0) {
      ASSERT_FALSE(o) << c.text;
      EXPECT_NE(o.error().message().find("-memory-limit " + c.text + ": give a size of 256MiB or more"),
                std::string::npos)
          << o.error().message();
    } else {
      ASSERT_TRUE(o) << c.text << " " << o.error().message();
      EXPECT_EQ(o->memoryLimit, c.bytes) << c.text;
    }
  }
}

TEST(Run, VersionAndHelpOpenNothing) {
  MemoryFile out, err;
  auto st = run(base::Context::background(), "Base", {"-version"}, out.f, err.f, true);
  ASSERT_TRUE(st);
  EXPECT_EQ(out.text(), "kestrelmark Base v1.0.0 (" + server::appCommit() + ")\n");
  EXPECT_EQ(server::appCommit().size(), 7u);
  MemoryFile out2, err2;
  EXPECT_TRUE(run(base::Context::background(), "Base", {"-help"}, out2.f, err2.f, true));
  EXPECT_EQ(out2.text(), usageText());  // to standard output, so `kestrelmark -help | less` works
  EXPECT_EQ(err2.text(), "");
}

TEST(Listen, Addresses) {
  log::Logger quiet;
  auto ctx = base::Context::background();
  // Port 0 lets the system pick a free port, so the test cannot clash with one in use. `l` stays
  // open to the end because the last check needs its port taken.
  auto l = listen(ctx, "localhost:0", quiet);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->ip(), "127.0.0.1");
  auto v6 = listen(ctx, "[::1]:0", quiet);
  if (v6) {
    EXPECT_EQ(v6->ip(), "::1");  // machines without IPv6 loopback skip this
  }
  // Two kinds of refusal: text that does not split into host and port is "invalid", while a host
  // that splits off but is not one of the three allowed is named in the message. Hosts are
  // compared exactly, so LOCALHOST is refused, and an IPv6 address needs brackets, so "::1:80" has
  // too many colons.
  struct Case {
    std::string addr;
    std::string err;
  } cases[] = {
      {"0.0.0.0:8080",
       "-addr must be 127.0.0.1, ::1 or localhost (got \"0.0.0.0\"): Kestrelmark is never exposed to the "
       "network"},
      {"example:8080",
       "-addr must be 127.0.0.1, ::1 or localhost (got \"example\"): Kestrelmark is never exposed to the "
       "network"},
      {"LOCALHOST:8080",
       "-addr must be 127.0.0.1, ::1 or localhost (got \"LOCALHOST\"): Kestrelmark is never exposed to the "
       "network"},
      {":8080",
       "-addr must be 127.0.0.1, ::1 or localhost (got \"\"): Kestrelmark is never exposed to the network"},
      {"127.0.0.1", "invalid -addr \"127.0.0.1\": address 127.0.0.1: missing port in address"},
      {"::1:80", "invalid -addr \"::1:80\": address ::1:80: too many colons in address"},
      // The input is quoted with escapes, so that it cannot pass for part of the message.
      {"vc\"01\n:80",
       "-addr must be 127.0.0.1, ::1 or localhost (got \"vc\\\"01\\n\"): Kestrelmark is never exposed to "
       "the network"},
      {"a\"b", "invalid -addr \"a\\\"b\": address a\"b: missing port in address"},
  };
  for (const auto& c : cases) {
    auto r = listen(ctx, c.addr, quiet);
    ASSERT_FALSE(r) << c.addr;
    EXPECT_EQ(r.error().message(), c.err);
  }
  // `l` still listens on this port, so the bind fails and the system's reason is appended to the
  // address.
  auto taken = listen(ctx, "127.0.0.1:" + std::to_string(l->port()), quiet);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(),
            "listen on 127.0.0.1:" + std::to_string(l->port()) + ": bind: Address already in use");
}

TEST(Listen, RandomPortsAreHigh) {
  log::Logger quiet;
  std::set<int> seen;
  for (int i = 0; i < 10; ++i) {
    auto l = listenRandom(base::Context::background(), quiet);
    ASSERT_TRUE(l);
    EXPECT_GE(l->port(), 49152);
    EXPECT_LE(l->port(), 65535);
    EXPECT_EQ(l->ip(), "127.0.0.1");
    seen.insert(l->port());
  }
  // A port may come up again from one turn to the next, so ten different ones are not demanded;
  // two distinct values already show that the port is not fixed.
  EXPECT_GT(seen.size(), 1u);
}

TEST(Container, RefusedOutsideTheImage) {
  setenv("KESTRELMARK_CONTAINER", "1", 1);
  // The variable alone must not be enough. Where one of these marker files exists the refusal
  // cannot be shown, so that part is left out.
  bool markers = std::filesystem::exists("/.dockerenv") || std::filesystem::exists("/run/.containerenv");
  if (!markers) {
    EXPECT_FALSE(inContainer());
    auto r = listenContainer(base::Context::background(), "127.0.0.1:7600");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "-container is only for the Kestrelmark container image (Docker or Podman, with "
              "KESTRELMARK_CONTAINER=1); on a desktop, run Kestrelmark without it");
  }
  unsetenv("KESTRELMARK_CONTAINER");
  // This holds on every machine, with or without marker files: the variable is required as well.
  EXPECT_FALSE(inContainer());
}

TEST(Browser, OnlyLoopbackLinks) {
  for (const char* ok : {"http://127.0.0.1:5000/#boot=abc", "http://[::1]:8080/#boot=x", "https://localhost/",
                         "HTTP://127.0.0.1/"})
    EXPECT_TRUE(validate(ok)) << ok;
  for (const char* bad : {"http://example.com/", "file:///etc/passwd", "http://user@127.0.0.1/",
                          "http://:pw@127.0.0.1/", "http://127.0.0.2/", "javascript:alert(1)",
                          "ftp://127.0.0.1/", "http://localhost.evil/", "not a url"}) {
    auto st = validate(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "browser: only http(s) loopback URLs may be opened");
  }
}

TEST(Browser, LauncherOnThePath) {
  // The process id keeps test runs going on at the same time out of each other's folders.
  std::string dir = std::filesystem::temp_directory_path() / ("km-launch-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir + "/a");
  std::filesystem::create_directories(dir + "/b");
  // The scripts need only exist and be executable: launcher looks them up and this test never
  // starts them.
  auto exe = [](const std::string& p) {
    std::ofstream(p) << "#!/bin/sh\n";
    chmod(p.c_str(), 0755);
  };
  EXPECT_FALSE(launcher(dir + "/a:" + dir + "/b", "6.1.0-generic"));
  exe(dir + "/b/wslview");
  // The second argument is a kernel release; one that names WSL2 makes wslview acceptable.
  auto l = launcher(dir + "/a:" + dir + "/b", "5.15.90.1-microsoft-standard-WSL2");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->program, dir + "/b/wslview");
  EXPECT_TRUE(l->args.empty());
  exe(dir + "/b/xdg-open");
  // Both programs are now in the same folder, and without a WSL release xdg-open is the one
  // chosen.
  EXPECT_EQ(launcher(dir + "/a:" + dir + "/b", "")->program, dir + "/b/xdg-open");

  // A launcher in the current directory is never taken, whether the search
  // path names it by an empty entry, "." or a relative folder.
  exe(dir + "/a/xdg-open");
  // With dir/a current, the empty entry, "." and "../a" all lead to the launcher just made there,
  // yet the one in dir/b, named by its absolute path, has to win.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir + "/a");
  for (const std::string& path : {std::string(":") + dir + "/b", "." + (":" + dir + "/b"),
                                  "../a:" + dir + "/b", std::string("a:") + dir + "/b"}) {
    auto found = launcher(path, "");
    ASSERT_TRUE(found) << path;
    EXPECT_EQ(found->program, dir + "/b/xdg-open") << path;
  }
  std::filesystem::remove(dir + "/b/xdg-open");
  std::filesystem::remove(dir + "/b/wslview");
  EXPECT_FALSE(launcher(":.", "")) << "only the current directory's launcher is left";
  // Go back before deleting, or later tests would run in a folder that no longer exists.
  std::filesystem::current_path(cwd);
  std::filesystem::remove_all(dir);
}

TEST(Browser, OpenRefusesBeforeLaunching) {
  auto st = openInBrowser(base::Context::background(), "http://example.com/");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "browser: only http(s) loopback URLs may be opened");
}

}  // namespace
}  // namespace km::app

namespace km::app {
namespace {

TEST(Browser, OpenStartsTheLauncherAndDoesNotWait) {
  std::string dir = std::filesystem::temp_directory_path() / ("km-open-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream s(dir + "/xdg-open");
    // The script records the link it was given and then sleeps for 30 s, so an open that waited
    // for it would far exceed the 2 s allowed below.
    s << "#!/bin/sh\necho \"$1\" > \"" << dir << "/got\"\nsleep 30\n";
  }
  chmod((dir + "/xdg-open").c_str(), 0755);
  const char* oldPath = std::getenv("PATH");
  // Copied, because the setenv that follows may invalidate the pointer from getenv.
  std::string saved = oldPath ? oldPath : "";
  setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
  auto ctx = base::Context::background().child();
  auto start = std::chrono::steady_clock::now();
  auto st = openInBrowser(ctx, "http://127.0.0.1:5000/#boot=abc");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Restored before the assertion, which would leave the test early and keep the altered PATH for
  // later tests.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(st) << st.error().message();
  std::string got;
  // The script runs in its own time, so its file is polled for up to 200 × 20 ms = 4 s; a missing
  // or still empty file leaves `got` empty and leads to another try.
  for (int i = 0; i < 200 && got.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream f(dir + "/got");
    std::getline(f, got);
  }
  EXPECT_EQ(got, "http://127.0.0.1:5000/#boot=abc");
  ctx.cancel();  // the still-running launcher is stopped with the context
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace km::app
