#include "plus/accounts/watched_file.hpp"

#include <sys/stat.h>

namespace km::plus::accounts {
namespace {

int64_t nanos(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

}  // namespace

bool WatchedFile::changed() {
  struct stat st {};
  std::optional<Id> id;
  if (::stat(path_.c_str(), &st) == 0)
    id = Id{st.st_dev, st.st_ino, st.st_size, nanos(st.st_mtim), nanos(st.st_ctim), st.st_mode};
  if (checked_ && id == seen_) return false;
  checked_ = true;
  seen_ = id;
  return true;
}

}  // namespace km::plus::accounts
