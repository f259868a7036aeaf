#pragma once
// Small tools for the timed benchmarks that print their own tables: a steady
// clock, memory figures from /proc, a reset of the peak, and running this
// same program again in a mode of its own so that one memory figure is not
// raised by what an earlier step left behind.
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace km::bench {

inline double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Runs `fn` `runs` times; the wall times in seconds, sorted.
template <class Fn>
std::vector<double> timed(int runs, Fn&& fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    t.push_back(seconds(t0));
  }
  std::sort(t.begin(), t.end());
  return t;
}
inline double median(const std::vector<double>& sorted) { return sorted[sorted.size() / 2]; }

// A figure of a call that failed measures nothing: stop with the error.
template <class R>
void must(const R& result, std::string_view what) {
  if (result) return;
  fmt::print(stderr, "{}: {}\n", what, result.error().message());
  std::exit(1);
}

// A line of /proc/self/status ("VmRSS", "VmHWM") in MB (10^6 bytes).
inline double procStatusMB(std::string_view key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':')
      return static_cast<double>(std::stoll(line.substr(key.size() + 1))) * 1024.0 / 1e6;
  }
  return -1;
}
inline double rssMB() { return procStatusMB("VmRSS"); }
inline double peakMB() { return procStatusMB("VmHWM"); }

// Hands freed heap back to the system and starts the peak over from the
// current resident size, so that peakMB() afterwards measures only what
// follows. False when the kernel refuses the reset.
inline bool resetPeak() {
  malloc_trim(0);
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

inline std::string selfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Runs this program again with `args` and returns what it printed; the
// child's errors go to ours.
inline std::string runSelf(const std::string& args) {
  std::string cmd = fmt::format("'{}' {}", selfPath(), args);
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (rc != 0) fmt::print(stderr, "child '{}' ended with status {}\n", args, rc);
  return out;
}

// The value after "key=" in a child's "key=value ..." output, or -1.
inline double field(const std::string& out, std::string_view key) {
  std::string k = std::string(key) + "=";
  size_t at = 0;
  while ((at = out.find(k, at)) != std::string::npos) {
    if (at == 0 || out[at - 1] == ' ' || out[at - 1] == '\n') return std::stod(out.substr(at + k.size()));
    at += k.size();
  }
  return -1;
}

inline double mb(uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

}  // namespace km::bench
