/*
 * Starts a desktop launcher on a URL and returns while it runs. The URL is checked first, then a
 * launcher is chosen from PATH and the kernel's release string, and the program is spawned
 * directly with the URL as its last argument. A detached thread then owns the child process until
 * it exits or the context ends.
 */
#include "app/browser.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/text.hpp"

extern char** environ;

namespace km::app {

namespace {

// stat follows symbolic links, so a link to a program passes. The regular-file test is needed
// because directories usually carry the execute bit too.
bool executable(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Only absolute directories count: an empty or relative entry names the
// current directory, where anyone who can write there could plant a launcher.
std::optional<std::string> lookPath(std::string_view name, std::string_view path) {
  // For "/usr/bin::bin" this tries /usr/bin and skips both the empty entry and "bin". When no
  // colon is left, substr takes the whole remainder, so the last entry is still tested before the
  // loop ends.
  while (true) {
    auto colon = path.find(':');
    std::string dir(path.substr(0, colon));
    std::string full = dir + "/" + std::string(name);
    if (!dir.empty() && dir.front() == '/' && executable(full)) return full;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

base::Status validate(std::string_view url) {
  const base::Error refused("browser: only http(s) loopback URLs may be opened");
  auto u = boost::urls::parse_uri(boost::core::string_view(url.data(), url.size()));
  if (!u) return base::fail(refused);
  std::string scheme = base::asciiLower(std::string_view(u->scheme().data(), u->scheme().size()));
  if (scheme != "http" && scheme != "https") return base::fail(refused);
  if (u->has_userinfo()) return base::fail(refused);
  std::string host;
  // host() would keep the brackets, as in "[::1]". Going through the parsed address drops them and
  // shortens longer spellings, so "[0:0:0:0:0:0:0:1]" also compares equal to "::1".
  if (u->host_type() == boost::urls::host_type::ipv6)
    host = u->host_ipv6_address().to_string();
  else
    host = std::string(u->host());
  if (host != "127.0.0.1" && host != "::1" && host != "localhost") return base::fail(refused);
  return {};
}

std::optional<Launcher> launcher(std::string_view path, std::string_view osrelease) {
  // The whole path is searched for xdg-open before wslview is tried, so the name outranks the
  // directory order.
  for (const char* name : {"xdg-open", "wslview"})
    if (auto p = lookPath(name, path)) return Launcher{*p, {}};
  if (base::asciiLower(osrelease).find("microsoft") != std::string::npos) {
    std::string win = "/mnt/c/Windows/System32/rundll32.exe";
    struct stat st {};
    if (::stat(win.c_str(), &st) == 0) return Launcher{win, {"url.dll,FileProtocolHandler"}};
  }
  return std::nullopt;
}

base::Status openInBrowser(const base::Context& ctx, const std::string& url) {
  if (auto st = validate(url); !st) return st;
  std::string osrelease;
  {
    std::ifstream f("/proc/sys/kernel/osrelease");
    std::stringstream ss;
    ss << f.rdbuf();
    osrelease = ss.str();
  }
  // getenv gives null when PATH is unset, which a string_view must not be built from.
  const char* pathEnv = std::getenv("PATH");
  auto l = launcher(pathEnv ? pathEnv : "", osrelease);
  if (!l) return base::fail("browser: no launcher found (install xdg-utils)");

  std::vector<std::string> argv{l->program};
  argv.insert(argv.end(), l->args.begin(), l->args.end());
  argv.push_back(url);
  // These pointers refer into argv's strings, so argv must stay unchanged and alive until the
  // spawn returns. The null entry marks the end of the list.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The launcher must not inherit the shell's blocked signals.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  // A signal ignored here would stay ignored across exec; this set puts the three back to their
  // default action. Both signal sets take effect only through the flags set below.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, l->program.c_str(), &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc is used rather than errno.
  if (rc != 0) return base::fail(fmt::format("start {}: {}", l->program, std::strerror(rc)));

  // Reap the launcher when it ends; stop it if it still runs when ctx ends.
  std::thread([pid, ctx] {
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      // Zero means the child still runs. An error other than an interrupted call leaves nothing to
      // wait for, so the thread ends as well.
      if (r == pid || (r < 0 && errno != EINTR)) return;
      // The child has not been reaped at this point, so its pid cannot have been reused. The
      // blocking wait after the kill collects it and leaves no zombie.
      if (ctx.done()) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }).detach();
  return {};
}

}  // namespace km::app
