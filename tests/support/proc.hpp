#pragma once
// What the test process holds, from /proc: memory, threads and open files.
#include <dirent.h>
#include <malloc.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace km::testsupport {

// Built with AddressSanitizer, whose allocator holds freed blocks in a
// quarantine: what the program hands back to the system does not show.
#ifdef __SANITIZE_ADDRESS__
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// A line of /proc/self/status ("VmRSS", "VmHWM", "Threads"); sizes in bytes.
inline int64_t procStatus(std::string_view key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      int64_t v = std::stoll(line.substr(key.size() + 1));
      return line.ends_with("kB") ? v * 1024 : v;
    }
  return -1;
}

// Starts the peak resident size (VmHWM) over from the current one.
inline void resetPeak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

inline int64_t threadCount() { return procStatus("Threads"); }

inline int64_t openFiles() {
  int64_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n - 1;  // the directory being read
}

}  // namespace km::testsupport
