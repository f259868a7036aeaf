#pragma once
// The real kestrelmark-plus as a child process: its own configuration folder,
// standard input from a text, standard output and error collected, its exit
// code; or left running (network mode) until stopped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace km::plus::testing {

class Program {
 public:
  // `home` holds the configuration folder (home + "/config").
  Program(const std::string& home, std::vector<std::string> args, std::vector<std::string> env = {},
          const std::string& input = "") {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::string bin = KM_PLUS_BINARY;
    args.insert(args.begin(), bin);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    env.push_back("HOME=" + home);
    env.push_back("XDG_CONFIG_HOME=" + home + "/config");
    env.push_back("PATH=/usr/bin:/bin");
    // The program keeps the test's clock and zone: a suite run under faketime
    // (the clock set ahead) must not compare its times with a real clock.
    for (const char* name : {"TZ", "LD_PRELOAD", "FAKETIME", "FAKETIME_DONT_FAKE_MONOTONIC"})
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
    }
    close(in[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    if (pid_ > 0 && code_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Waits for the exit (at most `seconds`) and gives the exit code, -1 on a
  // time-out (the program is then killed).
  int wait(int seconds = 60) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (code_ < 0) {
      pump(50);
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        return code_ = -1;
      }
    }
    while (pump(0)) {
    }
    return code_;
  }
  // Reads until standard output holds `text` (false after `seconds`).
  bool waitFor(const std::string& text, int seconds = 20) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (out.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until || code_ >= 0) return false;
      pump(50);
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return true;
  }
  pid_t pid() const { return pid_; }
  // SIGTERM, as a service manager stops it, then the exit code.
  int terminate() {
    if (code_ < 0) kill(pid_, SIGTERM);
    return wait(20);
  }
  // Ctrl+C, then the exit code.
  int stop() {
    if (code_ < 0) kill(pid_, SIGINT);
    return wait(20);
  }

  std::string out, err;

 private:
  // Reads what is there; true when something was read.
  bool pump(int ms) {
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(p, 2, ms) <= 0) return false;
    bool got = false;
    char buf[8192];
    for (int i = 0; i < 2; ++i)
      if (p[i].revents & (POLLIN | POLLHUP)) {
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i ? err : out).append(buf, static_cast<size_t>(n));
          got = true;
        }
      }
    return got;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  int code_ = -1;
};

}  // namespace km::plus::testing
