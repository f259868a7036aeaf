#pragma once
// Tells when a file changed on disk, from one status check: its device,
// inode, size, modification and change times and mode. A file replaced by a
// rename, edited in place or given other permissions reads as changed.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace km::plus::accounts {

class WatchedFile {
 public:
  explicit WatchedFile(std::string path) : path_(std::move(path)) {}
  // True at the first call and whenever the file differs from the last call
  // (a missing file is one state of its own).
  bool changed();
  const std::string& path() const { return path_; }

 private:
  struct Id {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    mode_t mode = 0;
    bool operator==(const Id&) const = default;
  };
  std::string path_;
  std::optional<Id> seen_;  // nullopt: the file was missing
  bool checked_ = false;
};

}  // namespace km::plus::accounts
