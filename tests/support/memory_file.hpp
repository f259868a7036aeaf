#pragma once
// A stdio stream whose output is kept in memory, for code that writes to a
// FILE* (usage texts, command output and errors).
#include <cstdio>
#include <cstdlib>
#include <string>

namespace km::test_support {

struct MemoryFile {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);

  MemoryFile() = default;
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() {
    std::fclose(f);
    std::free(buf);
  }
  // What has been written so far.
  std::string text() {
    std::fflush(f);
    return std::string(buf, len);
  }
};

}  // namespace km::test_support
