#pragma once
// What the test process holds, from /proc: memory, threads and open files.
#include <dirent.h>
#include <malloc.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace km::testsupport {

// Built with AddressSanitizer or ThreadSanitizer, whose allocators stand in
// for the program's: freed blocks are held in a quarantine and shadow memory
// grows with what is touched, so what the program hands back to the system,
// or how high it peaks, does not show in the resident size.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerAllocator = true;
#else
inline constexpr bool kSanitizerAllocator = false;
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
