// The real program as a child process: its printed lines, its exit codes and
// its stop on SIGINT.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>

#include "harness.hpp"

namespace km::apitest {
namespace {

// Runs the program with its output in two pipes and a temporary home directory of its own, so
// settings don't carry over between tests. The destructor kills a child that is still running and
// removes the directory.
struct Child {
  // A value of -1 means there is nothing to kill. wait() sets it after collecting the exit,
  // because the system may give the old number to another process.
  pid_t pid = -1;
  int out = -1, err = -1;
  std::string outText, errText;
  std::string home;

  explicit Child(std::vector<std::string> args, std::vector<std::string> env = {}) {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char d[] = "/tmp/km-bin-XXXXXX";
    home = mkdtemp(d);
    int o[2], e[2];
    EXPECT_EQ(pipe(o), 0);
    EXPECT_EQ(pipe(e), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output and error become the write ends of the pipes, and it closes the
    // read ends, which belong to the test.
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    posix_spawn_file_actions_addclose(&fa, o[0]);
    posix_spawn_file_actions_addclose(&fa, e[0]);
    // The program's own path comes first, as argv[0]. It must be inserted before the loop below
    // takes pointers into the strings, since inserting moves them.
    args.insert(args.begin(), KM_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // These entries and the ones in env make up the child's whole environment; nothing is
    // inherited from the test run. They are added before the pointers are taken, for the same
    // reason as the arguments.
    env.push_back("HOME=" + home);
    env.push_back("XDG_CONFIG_HOME=" + home + "/config");
    env.push_back("PATH=" + home);  // no browser launcher can be found
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, KM_BINARY, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up its write ends, or reading would not report the end of output after
    // the child exits.
    close(o[1]);
    close(e[1]);
    out = o[0];
    err = e[0];
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      // Collects the killed child so it doesn't remain as a zombie, and makes sure it is gone
      // before its home is deleted.
      waitpid(pid, nullptr, 0);
    }
    close(out);
    close(err);
    std::filesystem::remove_all(home);
  }
  // Reads standard output until it contains `text` (or 10 s pass).
  bool waitFor(std::string_view text) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The text is looked for before the clock is checked, so output that has already arrived
    // counts even after the deadline.
    while (outText.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      pump(100);
    }
    return true;
  }
  // Waits up to ms for output, then reads at most 4096 bytes from each pipe that has something.
  // Both are read even when only one is of interest, because a full pipe would block the child.
  void pump(int ms) {
    pollfd p[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    if (poll(p, 2, ms) <= 0) return;
    char buf[4096];
    // Any event leads to a read, including a closed pipe; read then returns 0 and nothing is
    // added.
    if (p[0].revents) {
      ssize_t n = read(out, buf, sizeof buf);
      if (n > 0) outText.append(buf, static_cast<size_t>(n));
    }
    if (p[1].revents) {
      ssize_t n = read(err, buf, sizeof buf);
      if (n > 0) errText.append(buf, static_cast<size_t>(n));
    }
  }
  // Waits for the exit and collects the rest of the output.
  int wait() {
    // The result is the exit code, -1 if a signal ended the child, or -2 if it was still running
    // after 60 seconds.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      // Reading in each round lets a child that is blocked on a full pipe go on and exit.
      pump(50);
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        // Output may still sit in the pipes after the exit. Twenty rounds fetch up to 81920 bytes
        // from each.
        for (int i = 0; i < 20; ++i) pump(10);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    return -2;
  }
};

TEST(Binary, RunsUntilInterrupted) {
  Child c({"-no-browser", "-verbose"});
  ASSERT_TRUE(c.waitFor("Press Ctrl+C to quit.\n")) << c.outText << c.errText;
  std::smatch m;
  // Describes the entire output, since regex_match leaves no room for extra text. The \1 requires
  // the link to repeat the address from the first line; groups 2 and 3 are the port and the token.
  std::regex banner(
      "^Kestrelmark Base v1\\.0\\.0 is running at (http://127\\.0\\.0\\.1:(\\d+)/)\n"
      "Your private link \\(keep it to yourself\\):\n\n  \\1#token=([A-Za-z0-9_-]{43})\n\nPress Ctrl\\+C to "
      "quit\\.\n$");
  ASSERT_TRUE(std::regex_match(c.outText, m, banner)) << c.outText;
  int port = std::stoi(m[2]);
  // 49152 to 65535 is the range set aside for dynamic ports, expected here because no -addr was
  // given.
  EXPECT_GE(port, 49152);
  EXPECT_LE(port, 65535);
  std::string token = m[3];

  Conn conn(static_cast<uint16_t>(port));
  conn.send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n");
  auto r = conn.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json().as_object().at("prefs"), boost::json::parse(R"({"theme":"system","recent":[]})"));

  kill(c.pid, SIGINT);
  EXPECT_EQ(c.wait(), 0) << c.errText;
  // The last line is 18 bytes long: 13 for the words, 3 for the ellipsis in UTF-8 and 2 for the
  // line breaks.
  EXPECT_EQ(c.outText.substr(c.outText.size() - 18), "\nShutting down\u2026\n");
  // The access log is on (debug), yet the token only ever appears in the printed link.
  EXPECT_NE(c.errText.find("msg=http"), std::string::npos) << c.errText;
  EXPECT_EQ(c.errText.find(token), std::string::npos);
  // The first and last positions are equal only if the token occurs once, and the banner match has
  // already shown that it occurs.
  EXPECT_EQ(c.outText.find(token), c.outText.rfind(token));
}

TEST(Binary, QuitFromTheBrowser) {
  // Port 0 lets the system choose a free port, so the test has to read the real one from the
  // printed link.
  Child c({"-no-browser", "-addr", "127.0.0.1:0", "-demo"});
  ASSERT_TRUE(c.waitFor("Press Ctrl+C to quit.\n"));
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(c.outText, m, std::regex("http://127\\.0\\.0\\.1:(\\d+)/#token=([A-Za-z0-9_-]+)")));
  int port = std::stoi(m[1]);
  Conn conn(static_cast<uint16_t>(port));
  conn.send("POST /api/quit HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nAuthorization: Bearer " + std::string(m[2]) + "\r\n\r\n");
  EXPECT_EQ(conn.read().status, 202);
  // No signal is sent here; the accepted request alone must end the program, with exit code 0.
  EXPECT_EQ(c.wait(), 0);
  EXPECT_NE(c.outText.find("\nShutting down\u2026\n"), std::string::npos);
}

TEST(Binary, VersionAndUsage) {
  {
    Child c({"-psn_0_4711", "-version"});
    EXPECT_EQ(c.wait(), 0);
    EXPECT_TRUE(std::regex_match(c.outText, std::regex("kestrelmark Base v1\\.0\\.0 \\([0-9a-f]{7}\\)\n")))
        << c.outText;
  }
  {
    Child c({"--help"});
    EXPECT_EQ(c.wait(), 0);
    EXPECT_TRUE(c.errText.empty());
    EXPECT_EQ(c.outText.rfind("Usage: kestrelmark [flags]\n\nStarts Kestrelmark and opens it in your default "
                              "browser.\n\nFlags:\n  -addr string\n",
                              0),
              0u)
        << c.outText;
    EXPECT_EQ(c.outText.find("Commands"), std::string::npos);
  }
}

// A mistake on the command line is one line that points at -help, exit 2,
// and nothing starts: no listener, no link, no browser.
TEST(Binary, UsageErrorsStartNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"foo", "-addr", "127.0.0.1:27555", "-no-browser"},
       "kestrelmark: unexpected argument \"foo\" (see kestrelmark -help)\n"},
      {{"-no-browser", "-addr", "127.0.0.1:27555", "foo", "-demo"},
       "kestrelmark: unexpected argument \"foo\" (see kestrelmark -help)\n"},
      {{"-nope"}, "kestrelmark: flag provided but not defined: -nope (see kestrelmark -help)\n"},
      {{"-demo=maybe"},
       "kestrelmark: invalid boolean value \"maybe\" for -demo: parse error (see kestrelmark -help)\n"},
      {{"-addr"}, "kestrelmark: flag needs an argument: -addr (see kestrelmark -help)\n"},
  };
  for (const auto& cs : cases) {
    Child c(cs.args);
    EXPECT_EQ(c.wait(), 2) << cs.args[0];
    EXPECT_EQ(c.errText, cs.err);
    EXPECT_EQ(c.outText, "");
  }
}

TEST(Binary, StartFailures) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string last;  // the final line on standard error
  } cases[] = {
      {{"-addr", "0.0.0.0:8080"},
       {},
       "kestrelmark: -addr must be 127.0.0.1, ::1 or localhost (got \"0.0.0.0\"): Kestrelmark is never "
       "exposed to "
       "the network\n"},
      {{"-addr", "example:8080"},
       {},
       "kestrelmark: -addr must be 127.0.0.1, ::1 or localhost (got \"example\"): Kestrelmark is never "
       "exposed to "
       "the network\n"},
      {{"-addr", "127.0.0.1"},
       {},
       "kestrelmark: invalid -addr \"127.0.0.1\": address 127.0.0.1: missing port in address\n"},
      {{"-container"},
       {"KESTRELMARK_CONTAINER=1"},
       "kestrelmark: -container is only for the Kestrelmark container image (Docker or Podman, with "
       "KESTRELMARK_CONTAINER=1); on a desktop, run Kestrelmark without it\n"},
  };
  bool containerImage =
      std::filesystem::exists("/.dockerenv") || std::filesystem::exists("/run/.containerenv");
  for (auto& cs : cases) {
    if (cs.args[0] == "-container" && containerImage) {
      // Inside the image -container is allowed, but never on port 0.
      cs = {{"-container", "-addr", "127.0.0.1:0"},
            {"KESTRELMARK_CONTAINER=1"},
            "kestrelmark: -container needs a fixed port, so it can be published\n"};
    }
    Child c(cs.args, cs.env);
    EXPECT_EQ(c.wait(), 1) << cs.args[0];
    ASSERT_GE(c.errText.size(), cs.last.size());
    EXPECT_EQ(c.errText.substr(c.errText.size() - cs.last.size()), cs.last) << c.errText;
    EXPECT_EQ(c.outText.find("running at"), std::string::npos);
  }
}

TEST(Binary, PortTakenAndLocalhost) {
  // The test holds this system-chosen port until it ends, so the child finds it taken. The child
  // is given "localhost", and the error must repeat that name, not the numeric address.
  auto l = server::http::Listener::listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  std::string addr = "localhost:" + std::to_string(l->port());
  Child c({"-addr", addr, "-no-browser"});
  EXPECT_EQ(c.wait(), 1);
  EXPECT_NE(c.errText.find("kestrelmark: listen on " + addr + ": bind: Address already in use\n"),
            std::string::npos)
      << c.errText;
}

}  // namespace
}  // namespace km::apitest
