#include "app/shell.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "app/browser.hpp"
#include "base/memory.hpp"
#include "base/text.hpp"
#include "log/buffer.hpp"
#include "log/text.hpp"
#include "log/text_handler.hpp"
#include "server/edition_session.hpp"
#include "server/jobs.hpp"
#include "server/web_assets.hpp"
#include "vsphere/trust.hpp"

namespace km::app {

using server::http::Listener;

std::function<base::Status(const base::Context&, const std::string&)> openBrowser = openInBrowser;
// Message boxes exist only where the user sees no terminal; on a desktop with
// a terminal the text has already been printed.
std::function<void(const std::string&)> showMessage = [](const std::string&) {};

// ---- flags ----

namespace {

// The core's flags, after an extension's (which then join the same set).
void defineFlags(base::FlagSet& flags, Options& o, std::string& memoryLimitText,
                 const edition::ExtensionPtr& ext) {
  if (auto* f = dynamic_cast<edition::Flagger*>(ext.get())) f->flags(flags);
  flags.stringFlag(
      "addr", o.addr,
      "loopback address to listen on (127.0.0.1, ::1 or localhost, with port) (default: a random "
      "free port on 127.0.0.1, different each run; 7600 with -container)");
  flags.boolFlag("no-browser", o.noBrowser, "do not open a web browser; print the link instead");
  flags.boolFlag("demo", o.demo, "start with demo data loaded");
  flags.boolFlag("verbose", o.verbose, "log debug detail, including every HTTP request");
  flags.boolFlag("version", o.version, "print the version and exit");
  flags.stringFlag("memory-limit", memoryLimitText,
                   "the most memory the program holds before it refuses to open another scan file, e.g. 8GiB "
                   "(default: half of this machine's memory, at least 2GiB)");
  flags.boolFlag("container", o.container,
                 "run inside a container: listen on all of the container's interfaces at the -addr port, and "
                 "don't open a browser (refused outside a container)");
}

std::string usageOf(std::string_view edition, const base::FlagSet& flags, const edition::ExtensionPtr& ext) {
  std::string program = programName(edition);
  std::string out = "Usage: " + program + " [flags]";
  if (auto* n = dynamic_cast<edition::Network*>(ext.get()); n && !n->networkSummary().empty())
    out += "  (" + n->networkSummary() + ")";
  out += "\n\nStarts Kestrelmark and opens it in your default browser.\n";
  if (auto* c = dynamic_cast<edition::Commander*>(ext.get())) {
    auto commands = c->commands();
    if (!commands.empty()) {
      out += "\nCommands (" + program + " <command> -help for theirs):\n";
      for (const auto& cmd : commands) out += fmt::format("  {:<10} {}\n", cmd.name, cmd.summary);
    }
  }
  out += "\nFlags:\n";
  out += flags.defaults();
  return out;
}

// Why a word that is not a flag is refused: the commands it could have meant,
// or that commands come first.
std::string strayWord(std::string_view edition, const edition::ExtensionPtr& ext, const std::string& word) {
  std::vector<std::string> names;
  if (auto* c = dynamic_cast<edition::Commander*>(ext.get()))
    for (const auto& cmd : c->commands()) names.push_back(cmd.name);
  if (names.empty()) return "unexpected argument " + base::quoted(word);
  if (std::find(names.begin(), names.end(), word) != names.end())
    return fmt::format("the command {} goes first, before any flag: {} {} ...", base::quoted(word),
                       programName(edition), word);
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
  return fmt::format("unknown command {} (commands: {})", base::quoted(word), list);
}

}  // namespace

std::string programName(std::string_view edition) {
  if (edition.empty() || edition == "Base") return "kestrelmark";
  return "kestrelmark-" + base::asciiLower(edition);
}

std::string usageText(const edition::ExtensionPtr& ext, std::string_view edition) {
  Options o;
  std::string memoryLimit;
  base::FlagSet flags;
  defineFlags(flags, o, memoryLimit, ext);
  return usageOf(edition, flags, ext);
}

base::Result<Options> parseFlags(std::string_view edition, const std::vector<std::string>& args,
                                 std::FILE* helpOut, const edition::ExtensionPtr& ext) {
  Options o;
  std::string memoryLimit;
  base::FlagSet flags;
  defineFlags(flags, o, memoryLimit, ext);
  auto rest = flags.parse(args);
  if (!rest) {
    if (base::is(rest.error(), errHelp)) {
      fmt::print(helpOut, "{}", usageOf(edition, flags, ext));
      std::fflush(helpOut);
      return base::fail(rest.error());
    }
    return base::fail(base::usageError(rest.error().message()));
  }
  // A word among the flags is a typo or a misplaced command; going on would
  // silently drop every flag after it.
  if (!rest->empty()) return base::fail(base::usageError(strayWord(edition, ext, rest->front())));
  if (!memoryLimit.empty()) {
    auto bytes = base::parseByteSize(memoryLimit);
    if (!bytes || *bytes < (int64_t{256} << 20))
      return base::fail(base::usageError(
          fmt::format("-memory-limit {}: give a size of 256MiB or more, such as 8GiB", memoryLimit)));
    o.memoryLimit = *bytes;
  }
  return o;
}

// ---- listening ----

base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
  auto bad = [&](std::string_view why) { return base::fail(fmt::format("address {}: {}", addr, why)); };
  std::string host;
  std::string_view rest;
  // A bracketed host may contain colons, so it is cut at the first ']' and what follows must be
  // ':' and the port. "[::1]:80" gives "::1" and "80", while "[::1]" alone fails for want of a
  // port.
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    host = std::string(addr.substr(1, close - 1));
    rest = addr.substr(close + 1);
    if (rest.empty()) return bad("missing port in address");
    if (rest.front() != ':')
      return bad(rest.find(']') != std::string_view::npos ? "unexpected ']' in address"
                                                          : "missing port in address");
    if (host.find('[') != std::string::npos) return bad("unexpected '[' in address");
    rest.remove_prefix(1);
    if (rest.find(':') != std::string_view::npos) return bad("too many colons in address");
  } else {
    // Without brackets the last colon separates the port, and a further colon in the host is an
    // error, not a guess: "::1:80" leaves "::1" as host and is refused. An empty host or port
    // passes here, so ":80" gives "" and "80"; callers decide what that means.
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    host = std::string(addr.substr(0, colon));
    if (host.find(':') != std::string::npos) return bad("too many colons in address");
    if (host.find_first_of("[]") != std::string::npos) return bad("unexpected '[' in address");
    rest = addr.substr(colon + 1);
    if (rest.find_first_of("[]") != std::string_view::npos) return bad("unexpected ']' in address");
  }
  return std::make_pair(host, std::string(rest));
}

namespace {

base::Result<uint16_t> parsePort(const std::string& port) {
  if (port.empty()) return uint16_t{0};
  unsigned long v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return base::fail(fmt::format("unknown port \"{}\"", port));
    v = v * 10 + static_cast<unsigned long>(c - '0');
    // Checking after each digit keeps v at 65535 or less before the next multiplication, so a long
    // string of digits can't overflow. For "65536", v goes from 6553 to 65536 at the last digit
    // and is refused.
    if (v > 65535) return base::fail(fmt::format("invalid port \"{}\"", port));
  }
  return static_cast<uint16_t>(v);
}

// The loopback address a host names, or nothing.
std::optional<std::string> loopbackIP(const std::string& host) {
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    if (ntohl(a4.s_addr) == 0x7F000001) return "127.0.0.1";
    return std::nullopt;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    if (std::memcmp(a6.s6_addr, loop, 16) == 0) return "::1";
    if (std::memcmp(a6.s6_addr, mapped, 16) == 0) return "127.0.0.1";
  }
  return std::nullopt;
}

}  // namespace

base::Result<Listener> listen(const base::Context& ctx, const std::string& addr, const log::Logger& logger) {
  if (addr.empty()) return listenRandom(ctx, logger);
  auto hp = splitHostPort(addr);
  if (!hp)
    return base::fail(base::Error::wrap(fmt::format("invalid -addr {}", base::quoted(addr)), hp.error()));
  // "localhost" is replaced by a fixed address instead of being resolved, so the hosts file or DNS
  // can't steer the listener elsewhere. An empty host, as in ":8080", isn't a loopback address and
  // is refused below.
  std::string host = hp->first == "localhost" ? "127.0.0.1" : hp->first;
  auto ip = loopbackIP(host);
  if (!ip)
    return base::fail(fmt::format(
        "-addr must be 127.0.0.1, ::1 or localhost (got {}): Kestrelmark is never exposed to the network",
        base::quoted(hp->first)));
  auto port = parsePort(hp->second);
  if (!port) return base::fail(base::Error::wrap(fmt::format("listen on {}", addr), port.error()));
  auto l = Listener::listen(*ip, *port);
  if (!l) return base::fail(base::Error::wrap(fmt::format("listen on {}", addr), l.error()));
  return l;
}

base::Result<Listener> listenRandom(const base::Context& ctx, const log::Logger& logger) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    unsigned char b[2];
    // Without random bytes there is no port to try, so the loop ends and the system chooses below.
    if (RAND_bytes(b, 2) != 1) break;
    // Fourteen random bits give 0 to 16383, and adding 49152 puts the port in 49152 to 65535.
    // Bytes 0x12 and 0x34 make 4660, hence port 53812. The range size is a power of two, so the
    // mask favours no port.
    uint16_t port = static_cast<uint16_t>((((b[0] << 8) | b[1]) & 0x3FFF) + 49152);
    auto l = Listener::listen("127.0.0.1", port);
    if (l) return l;
    // The context is looked at after a failed attempt, so a stop request ends the retries, but a
    // port that opened is still returned.
    if (auto e = ctx.err()) return base::fail(*e);
  }
  logger.info("no random port was free, letting the system pick one");
  auto l = Listener::listen("127.0.0.1", 0);
  if (!l) return base::fail(base::Error::wrap("listen on 127.0.0.1", l.error()));
  return l;
}

bool inContainer() {
  // Both signs are needed: the variable set to exactly "1", and a marker file that Docker or
  // Podman puts in the container. The variable alone, set on a desktop, doesn't open the wider
  // listener.
  const char* v = std::getenv("KESTRELMARK_CONTAINER");
  if (!v || std::string_view(v) != "1") return false;
  struct stat st {};
  return ::stat("/.dockerenv", &st) == 0 || ::stat("/run/.containerenv", &st) == 0;
}

base::Result<Listener> listenContainer(const base::Context&, const std::string& addr) {
  if (!inContainer())
    return base::fail(
        "-container is only for the Kestrelmark container image (Docker or Podman, with "
        "KESTRELMARK_CONTAINER=1); "
        "on a desktop, run Kestrelmark without it");
  auto hp = splitHostPort(addr);
  if (!hp)
    return base::fail(base::Error::wrap(fmt::format("invalid -addr {}", base::quoted(addr)), hp.error()));
  if (hp->second == "0") return base::fail("-container needs a fixed port, so it can be published");
  auto port = parsePort(hp->second);
  if (!port) return base::fail(base::Error::wrap(fmt::format("listen on port {}", hp->second), port.error()));
  auto l = Listener::listen("", *port);
  if (!l) return base::fail(base::Error::wrap(fmt::format("listen on port {}", hp->second), l.error()));
  return l;
}

// ---- stores ----

std::shared_ptr<stores::pins::Store> openPins(bool container, const log::Logger& logger) {
  // The file and memory stores get the same check, so a fingerprint is judged alike whether or not
  // it will be kept on disk.
  auto valid = [](std::string_view s) { return stores::pins::canonicalFingerprint(s); };
  if (container) return stores::pins::Store::memory(valid);
  auto path = stores::pins::defaultPath();
  if (!path) {
    logger.warn("no config folder: trusted certificates are kept until Kestrelmark quits",
                {{"err", path.error().message()}});
    return stores::pins::Store::memory(valid);
  }
  return std::make_shared<stores::pins::Store>(*path, valid);
}

std::shared_ptr<stores::prefs::Store> openPrefs(bool container, const log::Logger& logger) {
  // Null stands for having no preferences store, unlike openPins, which falls back to one in
  // memory.
  if (container) return nullptr;
  auto path = stores::prefs::defaultPath();
  if (!path) {
    logger.warn("no config folder: the theme and Recent are kept by the browser for this run only",
                {{"err", path.error().message()}});
    return nullptr;
  }
  return std::make_shared<stores::prefs::Store>(*path, server::validServerName);
}

std::unique_ptr<server::http::HttpServer> newHTTPServer(server::Server& srv, const log::Logger& logger) {
  // 10 s headers, 300 s request, 1,200 s response, 120 s idle (5 s before the
  // token), 64 KiB headers, 256 connections of which 64 for token holders.
  server::http::Limits limits;
  auto hs = std::make_unique<server::http::HttpServer>(srv.handler(), limits, logger);
  hs->setHttpsAddress([&srv](std::string_view host) { return srv.httpsAddressFor(host); });
  return hs;
}

// ---- run ----

namespace {

// Carries the outcome of serving from the serving thread to the waiting one. `result` is empty
// while serving goes on and is set once, under `m`, when serve returns.
struct ServeResult {
  std::mutex m;
  std::condition_variable cv;
  std::optional<base::Status> result;
};

base::Status waitAndShutdown(const base::Context& runCtx, server::Server& srv, server::http::HttpServer& hs,
                             ServeResult& res, std::FILE* out) {
  {
    // Registered before res.m is locked: if runCtx has already ended, onDone calls the callback
    // right here, and it would block on a mutex this thread already held. The callback takes the
    // lock so that its notify can't fall between the waiter's check and its sleep, where it would
    // be lost.
    auto reg = runCtx.onDone([&res] {
      std::lock_guard lk(res.m);
      res.cv.notify_all();
    });
    std::unique_lock lk(res.m);
    res.cv.wait(lk, [&] { return res.result.has_value() || runCtx.done(); });
    // If serving ended by itself, there is nothing left to wind down and its status is the answer.
    // This also wins when the context was cancelled at the same moment.
    if (res.result) return *res.result;
  }
  std::fputs("\nShutting down\u2026\n", out);
  std::fflush(out);
  // The server shuts down first, while the HTTP side is still up, and then the HTTP server does.
  // Each gets a fresh context with its own limit, 45 and then 10 seconds; a child of runCtx would
  // already be cancelled and leave no time.
  srv.shutdown(base::Context::cleanup(std::chrono::seconds(45)));
  auto st = hs.shutdown(base::Context::cleanup(std::chrono::seconds(10)));
  // errServerClosed is the expected end of a requested stop, so it counts as success.
  if (!st && !base::is(st.error(), server::http::errServerClosed)) return st;
  return {};
}

}  // namespace

base::Status serveNetwork(const base::Context& runCtx, std::string_view edition,
                          const edition::ExtensionPtr& ext, edition::NetworkConfig network, bool demo,
                          const log::Logger& logger, std::shared_ptr<log::Buffer> buffer, std::FILE* out,
                          int64_t memoryLimit) {
  if (auto st = server::checkServers(network.servers); !st)
    return base::fail(base::Error::wrap("allowed vCenters", st.error()));
  if (!network.authenticate || !network.stamp) return base::fail("network mode needs Authenticate and Stamp");
  Listener listener = std::move(network.listener);
  std::string url = network.url;
  server::Config cfg;
  cfg.files = server::embeddedFiles();
  cfg.logger = logger;
  cfg.logBuffer = std::move(buffer);
  cfg.edition = edition::Edition{std::string(edition), ext};
  cfg.network = std::move(network);
  cfg.memoryLimit = memoryLimit;
  auto srv = std::make_unique<server::Server>(std::move(cfg));
  if (demo) srv->loadDemo();

  auto hs = newHTTPServer(*srv, logger);
  ServeResult res;
  std::thread serving([&] {
    auto st = hs->serve(listener);
    std::lock_guard lk(res.m);
    res.result = st;
    res.cv.notify_all();
  });
  fmt::print(out, "Kestrelmark {} {} is serving at {}\nSign in with an account of this server.\n", edition,
             server::appVersion(), url);
  std::fflush(out);
  std::string ip = listener.ip();
  if (ip.find(':') != std::string::npos) ip = "[" + ip + "]";
  logger.info("network mode", {{"url", url}, {"listen", fmt::format("{}:{}", ip, listener.port())}});
  auto result = waitAndShutdown(runCtx, *srv, *hs, res, out);
  runCtx.cancel();
  hs->close();
  serving.join();
  return result;
}

base::Status run(const base::Context& stop, std::string_view edition, const std::vector<std::string>& args,
                 std::FILE* out, std::FILE* errOut, bool console, const edition::ExtensionPtr& ext) {
  auto parsed = parseFlags(edition, args, out, ext);
  if (!parsed) {
    if (base::is(parsed.error(), errHelp)) return {};
    return base::fail(parsed.error());
  }
  Options opt = *parsed;
  if (opt.version) {
    fmt::print(out, "kestrelmark {} {} ({})\n", edition, server::appVersion(), server::appCommit());
    std::fflush(out);
    return {};
  }

  auto buffer = std::make_shared<log::Buffer>();
  auto text = std::make_shared<log::TextHandler>(opt.verbose ? log::Level::Debug : log::Level::Info,
                                                 [errOut](std::string_view line) {
                                                   std::fwrite(line.data(), 1, line.size(), errOut);
                                                   std::fflush(errOut);
                                                 });
  log::Logger logger(std::make_shared<log::BufferHandler>(buffer, text));

  base::Context runCtx = stop.child();
  if (::geteuid() == 0)
    logger.warn("running as root is not needed and not recommended; run Kestrelmark as a normal user");

  if (auto* n = dynamic_cast<edition::Network*>(ext.get())) {
    auto network = n->networkMode(logger);
    if (!network) return base::fail(network.error());
    if (*network)
      return serveNetwork(runCtx, edition, ext, std::move(**network), opt.demo, logger, buffer, out,
                          opt.memoryLimit);
  }

  base::Result<Listener> listener = base::fail("no listener");
  bool noBrowser = opt.noBrowser;
  if (opt.container) {
    listener = listenContainer(runCtx, opt.addr.empty() ? "127.0.0.1:7600" : opt.addr);
    noBrowser = true;
  } else {
    listener = listen(runCtx, opt.addr, logger);
  }
  if (!listener) return base::fail(listener.error());

  uint16_t port = listener->port();
  std::string host = opt.container ? "127.0.0.1" : listener->ip();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string baseURL = fmt::format("http://{}:{}/", host, port);

  server::Config cfg;
  cfg.port = port;
  cfg.files = server::embeddedFiles();
  cfg.logger = logger;
  cfg.onRotate = [out, baseURL, console](const std::string& token) {
    fmt::print(out, "\nAccess was reset. Your new private link:\n\n  {}#token={}\n\n", baseURL, token);
    std::fflush(out);
    if (!console) {
      std::string msg =
          "Access was reset because the launch link was used twice. Your new private link:\n\n" + baseURL +
          "#token=" + token;
      std::thread([msg] { showMessage(msg); }).detach();
    }
  };
  cfg.logBuffer = buffer;
  cfg.onQuit = [runCtx] { runCtx.cancel(); };
  cfg.edition = edition::Edition{std::string(edition), ext};
  cfg.pins = openPins(opt.container, logger);
  cfg.prefs = openPrefs(opt.container, logger);
  cfg.memoryLimit = opt.memoryLimit;
  server::Server* srvPtr = nullptr;
  if (!console) {
    cfg.onLate = [baseURL, &srvPtr] {
      if (!srvPtr) return;
      std::string msg =
          "The browser took too long to open Kestrelmark, so its launch link expired. Open this private link "
          "instead:\n\n" +
          baseURL + "#token=" + srvPtr->token();
      std::thread([msg] { showMessage(msg); }).detach();
    };
  }
  auto srv = std::make_unique<server::Server>(std::move(cfg));
  srvPtr = srv.get();
  if (opt.demo) srv->loadDemo();

  auto hs = newHTTPServer(*srv, logger);
  ServeResult res;
  std::thread serving([&] {
    auto st = hs->serve(*listener);
    std::lock_guard lk(res.m);
    res.result = st;
    res.cv.notify_all();
  });

  fmt::print(out, "Kestrelmark {} {} is running at {}\n", edition, server::appVersion(), baseURL);
  if (opt.container)
    fmt::print(
        out,
        "Publish port {} to the host's loopback only, at the same number (docker run -p 127.0.0.1:{}:{}).\n",
        port, port, port);
  fmt::print(out, "Your private link (keep it to yourself):\n\n  {}#token={}\n\n{}\n", baseURL, srv->token(),
             opt.container ? "Stop the container to quit." : "Press Ctrl+C to quit.");
  std::fflush(out);

  if (!noBrowser) {
    std::string launch = baseURL + "#boot=" + srv->bootCode();
    if (auto st = openBrowser(runCtx, launch); !st) {
      logger.warn("could not open a browser; open the link above yourself", {{"err", st.error().message()}});
      if (!console) {
        std::string msg = "Could not open your web browser. Open this private link yourself:\n\n" + baseURL +
                          "#token=" + srv->token();
        std::thread([msg] { showMessage(msg); }).detach();
      }
    }
  }

  std::thread idle;
  if (!console) {
    idle = std::thread([&] { srv->watchIdle(runCtx, 5 * base::kMinute, [runCtx] { runCtx.cancel(); }); });
  }

  auto result = waitAndShutdown(runCtx, *srv, *hs, res, out);
  runCtx.cancel();
  hs->close();
  serving.join();
  if (idle.joinable()) idle.join();
  return result;
}

// ---- Main ----

namespace {

// At namespace scope because a signal handler receives no argument through which to reach an
// object. This also means one StopSignals at a time.
int sigPipe[2] = {-1, -1};

extern "C" void onStopSignal(int) {
  // A handler may use just async-signal-safe calls. write is one of them; cancelling a context,
  // which locks a mutex and runs callbacks, is not, so the byte hands that work to the watcher
  // thread.
  char c = 1;
  [[maybe_unused]] auto n = ::write(sigPipe[1], &c, 1);
}

// Ends `stop` on SIGINT or SIGTERM until destroyed.
class StopSignals {
 public:
  explicit StopSignals(base::Context stop) {
    // The pipes come before the handlers, so a signal finds somewhere to write. Non-blocking mode
    // keeps the handler from hanging on a full pipe and lets the watcher's read loop end once the
    // pipe is empty. If a pipe can't be made, signals keep their previous handling.
    if (::pipe2(sigPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    if (::pipe2(quit_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    installed_ = true;
    watcher_ = std::thread([this, stop] {
      for (;;) {
        pollfd p[2] = {{sigPipe[0], POLLIN, 0}, {quit_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        // The quit pipe is looked at first, so the destructor can end the thread without
        // cancelling `stop`.
        if (p[1].revents) return;
        char buf[64];
        // Empties the pipe, or poll would return at once for the same bytes. Several signals in a
        // row become one cancel, and a repeated cancel has no effect.
        while (::read(sigPipe[0], buf, sizeof buf) > 0) {
        }
        stop.cancel();
      }
    });
  }
  ~StopSignals() {
    // The old handlers return before the pipes close, so a late signal can't write to a descriptor
    // that is closed or reused. The watcher is joined before that too, since it polls both pipes.
    if (installed_) {
      ::sigaction(SIGINT, &oldInt_, nullptr);
      ::sigaction(SIGTERM, &oldTerm_, nullptr);
    }
    if (watcher_.joinable()) {
      char c = 1;
      [[maybe_unused]] auto n = ::write(quit_[1], &c, 1);
      watcher_.join();
    }
    for (int* fds : {sigPipe, quit_})
      for (int i = 0; i < 2; ++i)
        if (fds[i] >= 0) ::close(fds[i]), fds[i] = -1;
  }

 private:
  int quit_[2] = {-1, -1};
  struct sigaction oldInt_ {
  }, oldTerm_{};
  bool installed_ = false;
  std::thread watcher_;
};

}  // namespace

std::optional<edition::Command> command(std::string_view, const edition::ExtensionPtr& ext,
                                        const std::vector<std::string>& args) {
  auto* c = dynamic_cast<edition::Commander*>(ext.get());
  // A first argument starting with "-" is a flag, so a command has to come before its flags. An
  // unknown name gives nothing, and Main goes on to run with the arguments unchanged.
  if (!c || args.empty() || args.front().starts_with("-")) return std::nullopt;
  for (auto& cmd : c->commands())
    if (cmd.name == args.front()) return std::move(cmd);
  return std::nullopt;
}

edition::Tools commandTools(const log::Logger& logger) {
  edition::Tools tools;
  tools.log = logger;
  tools.connect = [logger](const base::Context& ctx, const edition::Credentials& credentials) {
    return server::openEditionSession(ctx, credentials, logger);
  };
  tools.serverKey = [](std::string_view name) { return server::serverKey(name); };
  tools.parseFingerprint = [](std::string_view text) { return vsphere::parseFingerprint(text); };
  return tools;
}

int runCommand(const base::Context& stop, const edition::Command& cmd, std::FILE* out,
               const std::vector<std::string>& args, std::FILE* errOut) {
  auto text = std::make_shared<log::TextHandler>(log::Level::Info, [errOut](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), errOut);
    std::fflush(errOut);
  });
  edition::Tools tools = commandTools(log::Logger(text));
  // An empty std::function would throw when called, so a command without a body gives exit code 1.
  if (!cmd.run) return 1;
  return cmd.run(stop, tools, args, out, errOut);
}

int failedRun(std::string_view edition, const base::Error& err, std::FILE* errOut) {
  std::string program = programName(edition);
  if (base::is(err, base::errUsage)) {
    fmt::print(errOut, "{}: {} (see {} -help)\n", program, err.message(), program);
    std::fflush(errOut);
    return 2;
  }
  fmt::print(errOut, "{}: {}\n", program, err.message());
  std::fflush(errOut);
  return 1;
}

int Main(std::string_view edition, const edition::ExtensionPtr& ext, std::vector<std::string> args) {
  std::erase_if(args, [](const std::string& a) { return a.rfind("-psn_", 0) == 0; });
  // A peer that goes away mid-write (a browser, a vCenter over TLS) must give
  // a write error, not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  base::returnLargeBlocksAtOnce();
  // The hand-over to a Terminal window exists only for macOS app bundles.
  base::Context stop = base::Context::background().child();
  StopSignals signals(stop);
  if (auto cmd = command(edition, ext, args)) {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    return runCommand(stop, *cmd, stdout, rest, stderr);
  }
  auto st = run(stop, edition, args, stdout, stderr, true, ext);
  if (!st) return failedRun(edition, st.error(), stderr);
  return 0;
}

}  // namespace km::app

namespace km::server {

// The embedded client files; defined here, beside the program's entry,
// because only the executables link the generated asset table.
Files embeddedFiles() {
  // Builds a new path-to-content map on each call; the server reads its client files from it.
  auto fs = std::make_shared<FileSystem>();
  for (const auto& a : web::assets()) fs->emplace(std::string(a.path), a.body);
  return fs;
}

}  // namespace km::server
