#pragma once
// An exclusive lock on the folder of the account files, held by the commands
// that read and replace them, so two commands never change them at once.
#include <string>

namespace km::plus::accounts {

// The folder a file is in ("." for a bare name).
std::string folderOf(const std::string& path);

class FolderLock {
 public:
  // Locks the folder of `path`, waiting for another holder.
  explicit FolderLock(const std::string& path);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace km::plus::accounts
