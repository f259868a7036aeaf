#pragma once
// The loopback peers of peers.py as child processes: a mail server and a
// webhook receiver, each with the test's own certificate, started on a port
// the test chose and stopped with the test; and the messages they received.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plus/network/certificate.hpp"
#include "unit/stores/temp_dir.hpp"

namespace km::plus::notify::testing {

inline constexpr const char* kUser = "kestrel";
inline constexpr const char* kPassword = "mail-pa55-7f3c91";
inline constexpr const char* kSecret = "hook-secret-2b8e";

inline std::string script() { return std::string(KM_SOURCE_DIR) + "/tests/plus/notify/peers.py"; }

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A loopback port nobody listens on right now.
inline uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Waits for `done` up to `seconds`, looking every 20 ms.
inline bool waitUntil(const std::function<bool()>& done, int seconds = 30) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs peers.py with `args` until destroyed; ready() once it said so.
class Peer {
 public:
  explicit Peer(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    args.insert(args.begin(), {"/usr/bin/python3", script()});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string path = "PATH=/usr/bin:/bin";
    char* envp[] = {path.data(), nullptr};
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Peer() {
    close(in_);  // the peer ends when its input closes
    if (pid_ > 0) {
      bool ended = waitUntil([this] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10);
      if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    close(out_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // True once the peer printed "ready" (false after `seconds` or its exit).
  bool ready(int seconds = 30) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (said_.find("ready") == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char buf[512];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) return false;
        said_.append(buf, static_cast<size_t>(n));
      }
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string said_;
};

// The numbered messages a peer wrote into `folder` (each complete once its
// .json is there).
inline size_t received(const std::string& folder) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().extension() == ".json" && e.path().filename().string()[0] != '.') ++n;
  return n;
}

inline boost::json::value readJson(const std::string& path) { return boost::json::parse(readFile(path)); }

// A received mail as Python's email package reads it; attachments saved in `folder`.
inline boost::json::value parseMail(const std::string& file, const std::string& folder) {
  std::string cmd = "/usr/bin/python3 " + script() + " parse '" + file + "' '" + folder + "'";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  boost::system::error_code ec;
  auto v = boost::json::parse(out, ec);
  return ec ? boost::json::value() : v;
}

// A folder with the peers' certificate (self-signed for 127.0.0.1, which the
// service pins), their ports and the folders they write into.
class PeerKit {
 public:
  stores::testing::TempDir dir;
  std::string smtpOut = dir / "smtp";
  std::string hookOut = dir / "hooks";
  std::string parts = dir / "parts";
  std::string certFile = dir / "tls/tls-cert.pem";
  std::string keyFile = dir / "tls/tls-key.pem";
  network::Certificate cert;
  uint16_t smtpPort = freePort();
  uint16_t hookPort = freePort();

  PeerKit() {
    for (const std::string& d : {smtpOut, hookOut, parts}) std::filesystem::create_directories(d);
    auto made = network::selfSignedCertificate(dir / "tls", {"127.0.0.1", "localhost"});
    EXPECT_TRUE(made) << (made ? "" : made.error().message());
    if (made) cert = *made;
  }

  // A mail server with STARTTLS (or TLS from the start) and AUTH as kUser / kPassword.
  std::unique_ptr<Peer> startSmtp(bool implicitTls = false) {
    std::vector<std::string> args{"smtp", std::to_string(smtpPort), certFile, keyFile, kUser, kPassword,
                                  smtpOut};
    if (implicitTls) args.push_back("implicit");
    auto p = std::make_unique<Peer>(std::move(args));
    EXPECT_TRUE(p->ready()) << "the mail server did not start";
    return p;
  }
  // A webhook receiver that checks signatures made with kSecret.
  std::unique_ptr<Peer> startWebhooks() {
    auto p = std::make_unique<Peer>(
        std::vector<std::string>{"webhook", std::to_string(hookPort), certFile, keyFile, kSecret, hookOut});
    EXPECT_TRUE(p->ready()) << "the webhook receiver did not start";
    return p;
  }
  std::string hookUrl(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(hookPort) + path;
  }
};

}  // namespace km::plus::notify::testing
