#pragma once
// The application shell: the command line, start-up, the loopback listener,
// the printed links, and the orderly stop.
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/flags.hpp"
#include "edition/extension.hpp"
#include "log/buffer.hpp"
#include "log/logger.hpp"
#include "server/http.hpp"
#include "server/server.hpp"

namespace km::app {

// The parsed flags.
struct Options {
  std::string addr;
  bool noBrowser = false;
  bool demo = false;
  bool verbose = false;
  bool version = false;
  bool container = false;
  int64_t memoryLimit = 0;  // 0: base::defaultMemoryLimit()
};

// -h or -help was given (the usage has been printed).
using base::errHelp;

// The process entry of an edition (the Base edition passes no extension):
// returns the exit code (0 a clean stop, 1 a failure, 2 a usage error), a
// command's own when the first argument names one of the extension's
// commands.
int Main(std::string_view edition, const edition::ExtensionPtr& ext, std::vector<std::string> args);

// The extension's command that the first argument names, if any.
std::optional<edition::Command> command(std::string_view edition, const edition::ExtensionPtr& ext,
                                        const std::vector<std::string>& args);
// What a command gets: a vSphere connect and `logger`.
edition::Tools commandTools(const log::Logger& logger);
// Runs a command with a logger of its own (info and above to errOut) and
// gives its exit code.
int runCommand(const base::Context& stop, const edition::Command& cmd, std::FILE* out,
               const std::vector<std::string>& args, std::FILE* errOut);

// Parses the arguments (without the program name). -h and -help print the
// usage to `helpOut` and give errHelp. Every other mistake, a word that is not
// a flag among them, gives an errUsage error and prints nothing (failedRun
// says it).
base::Result<Options> parseFlags(std::string_view edition, const std::vector<std::string>& args,
                                 std::FILE* helpOut, const edition::ExtensionPtr& ext = nullptr);
// The line of a failed run on `errOut` and its exit code: for a usage error
// "kestrelmark: reason (see kestrelmark -help)" and 2, else "kestrelmark:
// reason" and 1 (with the edition's program name).
int failedRun(std::string_view edition, const base::Error& err, std::FILE* errOut);
// The program's name on the command line: "kestrelmark" for the Base edition,
// and "kestrelmark-" with the edition's name in lower case for another one
// ("kestrelmark-plus"), in the usage and in the line of a failed run.
std::string programName(std::string_view edition);
// The usage: the "Commands" block when the extension offers commands, then
// every flag (the extension's too) in name order.
std::string usageText(const edition::ExtensionPtr& ext = nullptr, std::string_view edition = "Base");

// The whole run: flags, logging, listener, server, links, wait, shutdown.
base::Status run(const base::Context& stop, std::string_view edition, const std::vector<std::string>& args,
                 std::FILE* out, std::FILE* errOut, bool console, const edition::ExtensionPtr& ext = nullptr);

// Network mode: serves the extension's listener to users who sign in.
base::Status serveNetwork(const base::Context& runCtx, std::string_view edition,
                          const edition::ExtensionPtr& ext, edition::NetworkConfig network, bool demo,
                          const log::Logger& logger, std::shared_ptr<log::Buffer> buffer, std::FILE* out,
                          int64_t memoryLimit = 0);

// A loopback listener on `addr` (empty: a random port).
base::Result<server::http::Listener> listen(const base::Context& ctx, const std::string& addr,
                                            const log::Logger& logger);
// A listener on a random port from 49152 to 65535 of 127.0.0.1.
base::Result<server::http::Listener> listenRandom(const base::Context& ctx, const log::Logger& logger);

// Container mode.
bool inContainer();
base::Result<server::http::Listener> listenContainer(const base::Context& ctx, const std::string& addr);

// Splits "host:port" as the network layer reads it ("[::1]:80" gives ::1).
base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr);

std::shared_ptr<stores::pins::Store> openPins(bool container, const log::Logger& logger);
std::shared_ptr<stores::prefs::Store> openPrefs(bool container, const log::Logger& logger);

// The HTTP server around the server's handler, with the program's limits.
std::unique_ptr<server::http::HttpServer> newHTTPServer(server::Server& srv, const log::Logger& logger);

// Replaceable for tests: the browser opener and the shown message.
extern std::function<base::Status(const base::Context&, const std::string&)> openBrowser;
extern std::function<void(const std::string&)> showMessage;

}  // namespace km::app
