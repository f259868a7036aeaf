// The shell's run in-process: the launch link handed to the browser opener,
// the new link printed after a rotation, and the stop.
#include "app/shell.hpp"

#include <fcntl.h>
#include <poll.h>

#include <filesystem>
#include <regex>

#include "app/browser.hpp"
#include "harness.hpp"

namespace km::apitest {
namespace {

// Gives app::run a real FILE to write to and collects what arrives. text keeps everything read so
// far, so a test can search it again after waitFor has returned.
struct Pipe {
  int rd = -1;
  std::FILE* wr = nullptr;
  std::string text;
  Pipe() {
    int p[2];
    // A constructor cannot use the ASSERT macros, because they return from the function on
    // failure.
    EXPECT_EQ(pipe(p), 0);
    rd = p[0];
    wr = fdopen(p[1], "w");
  }
  ~Pipe() {
    // fclose also closes the descriptor given to fdopen, so the write end must not be closed a
    // second time.
    if (wr) std::fclose(wr);
    close(rd);
  }
  // The whole of text is searched, so something read during an earlier wait is found at once.
  // Stdio buffers output to a pipe in blocks, so a line is seen only after the shell has flushed
  // it. The short poll lets the loop notice its 10-second limit even when nothing arrives.
  bool waitFor(std::string_view s) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (text.find(s) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      pollfd p{rd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char buf[4096];
        ssize_t n = read(rd, buf, sizeof buf);
        if (n > 0) text.append(buf, static_cast<size_t>(n));
      }
    }
    return true;
  }
};

// The variable belongs to the whole process. Create this before the thread that runs the shell and
// keep it until that thread has been joined, so that the run uses the temporary directory and not
// the user's own settings.
struct ConfigHome {
  std::string dir;
  ConfigHome() {
    char d[] = "/tmp/km-shell-XXXXXX";
    dir = mkdtemp(d);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  }
  ~ConfigHome() {
    unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(dir);
  }
};

TEST(Shell, LaunchLinkRotationAndStop) {
  ConfigHome home;
  std::mutex mu;
  std::vector<std::string> opened;
  // The opener is a global, and this one refers to locals of the test. It has to be in place
  // before the shell's thread starts, and replaced after the thread is joined and before those
  // locals go away.
  app::openBrowser = [&](const base::Context&, const std::string& url) -> base::Status {
    std::lock_guard lk(mu);
    opened.push_back(url);
    return {};
  };
  Pipe out, err;
  auto stop = base::Context::background().child();
  base::Status result;
  // Port 0 lets the system choose a free port, which the test then reads from the printed link.
  std::thread t([&] { result = app::run(stop, "Base", {"-addr", "127.0.0.1:0"}, out.wr, err.wr, true); });
  ASSERT_TRUE(out.waitFor("Press Ctrl+C to quit.\n"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out.text, m,
                                std::regex("(http://127\\.0\\.0\\.1:(\\d+)/)#token=([A-Za-z0-9_-]{43})")));
  // The matches point into out.text, and a later waitFor may append to it and move it, so the
  // parts that are needed are copied out now.
  std::string base = m[1], token = m[3];
  uint16_t port = static_cast<uint16_t>(std::stoi(m[2]));
  std::string boot;
  // The browser is asked right after the link has been printed.
  // (The wait sleeps without the lock, which the opener needs.)
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lk(mu);
      if (!opened.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::lock_guard lk(mu);
    // The browser gets a link of its own, with a boot value in place of the printed token.
    // "#boot=" is 6 characters long, hence the offset past the base address.
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_EQ(opened[0].rfind(base + "#boot=", 0), 0u);
    boot = opened[0].substr(base.size() + 6);
  }
  EXPECT_EQ(boot.size(), 43u);
  EXPECT_NE(boot, token);

  auto redeem = [&] {
    Conn c(port);
    std::string body = "{\"boot\":\"" + boot + "\"}";
    c.send("POST /api/session HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body);
    return c.read();
  };
  // A boot value works once: the second try, on a new connection, is refused with 401. The
  // terminal then shows a new link whose token differs from the first.
  EXPECT_EQ(redeem().status, 200);
  EXPECT_EQ(redeem().status, 401);
  ASSERT_TRUE(out.waitFor("\nAccess was reset. Your new private link:\n\n  " + base + "#token="));
  // out.text still begins with the first link and the search returns the earliest match, so the
  // pattern starts from the words that come before the new one.
  ASSERT_TRUE(std::regex_search(out.text, m,
                                std::regex("new private link:\n\n  [^#]+#token=([A-Za-z0-9_-]{43})\n\n")));
  EXPECT_NE(std::string(m[1]), token);

  stop.cancel();
  t.join();
  // result is written by the other thread, so it may be read only after the join. A stop that was
  // asked for counts as success.
  EXPECT_TRUE(result) << result.error().message();
  ASSERT_TRUE(out.waitFor("\nShutting down\u2026\n"));
  app::openBrowser = app::openInBrowser;
}

TEST(Shell, NoBrowserAndDemo) {
  ConfigHome home;
  std::atomic<int> calls{0};
  app::openBrowser = [&](const base::Context&, const std::string&) -> base::Status {
    ++calls;
    return {};
  };
  Pipe out, err;
  auto stop = base::Context::background().child();
  std::thread t([&] {
    // The test reads the program's outcome from its output.
    (void)app::run(stop, "Base", {"-no-browser", "-demo", "-addr", "localhost:0"}, out.wr, err.wr, true);
  });
  ASSERT_TRUE(out.waitFor("Press Ctrl+C to quit.\n"));
  EXPECT_EQ(calls.load(), 0);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(out.text, m, std::regex("http://127\\.0\\.0\\.1:(\\d+)/#token=([A-Za-z0-9_-]{43})")));
  Conn c(static_cast<uint16_t>(std::stoi(m[1])));
  c.send("GET /api/state HTTP/1.1\r\nHost: localhost:" + std::string(m[1]) + "\r\nAuthorization: Bearer " +
         std::string(m[2]) + "\r\n\r\n");
  auto state = c.read().json().as_object();
  EXPECT_EQ(state.at("loaded"), true);  // loaded before anything was served
  EXPECT_EQ(state.at("source").as_object().at("kind"), "demo");
  stop.cancel();
  t.join();
  app::openBrowser = app::openInBrowser;
}

TEST(Shell, BrowserFailureIsOnlyAWarning) {
  ConfigHome home;
  app::openBrowser = [](const base::Context&, const std::string&) -> base::Status {
    return base::fail("browser: no launcher found (install xdg-utils)");
  };
  Pipe out, err;
  auto stop = base::Context::background().child();
  // The test reads the program's outcome from its output.
  std::thread t([&] { (void)app::run(stop, "Base", {"-addr", "127.0.0.1:0"}, out.wr, err.wr, true); });
  ASSERT_TRUE(out.waitFor("Press Ctrl+C to quit.\n"));
  // The warning goes to the error stream with its cause attached, while the link has already been
  // printed to the other stream and the shell keeps running until it is stopped.
  ASSERT_TRUE(err.waitFor("could not open a browser; open the link above yourself"));
  EXPECT_NE(err.text.find("err=\"browser: no launcher found (install xdg-utils)\""), std::string::npos)
      << err.text;
  stop.cancel();
  t.join();
  app::openBrowser = app::openInBrowser;
}

TEST(Shell, IPv6Loopback) {
  // Listening on ::1 first tells a machine without IPv6 from a shell that fails on it. The probe
  // picks any free port and is closed again before the shell starts.
  auto probe = server::http::Listener::listen("::1", 0);
  if (!probe) GTEST_SKIP() << "no IPv6 loopback here";
  probe->close();
  ConfigHome home;
  Pipe out, err;
  auto stop = base::Context::background().child();
  std::thread t([&] {
    // The test reads the program's outcome from its output.
    (void)app::run(stop, "Base", {"-no-browser", "-addr", "[::1]:0"}, out.wr, err.wr, true);
  });
  ASSERT_TRUE(out.waitFor("Press Ctrl+C to quit.\n"));
  EXPECT_TRUE(std::regex_search(
      out.text, std::regex("^Kestrelmark Base v1\\.0\\.0 is running at http://\\[::1\\]:\\d+/\n")));
  stop.cancel();
  t.join();
}

}  // namespace
}  // namespace km::apitest
