/*
 * Finds the user's folders and reads, replaces and parses the small files that the local stores
 * keep there. Reading works on one open descriptor and sorts the outcome into missing, corrupt or
 * failed, so that a store can treat each differently. Writing goes through a temporary file beside
 * the target and a rename, so a reader sees either the old contents or the new. Failed system
 * calls become errors that name the operation, the path and the reason.
 */
#include "stores/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "log/text.hpp"

namespace km::stores {

base::Error corruptError(std::string reason) {
  // Copied before the move below, because both the typed value and the message need the text.
  std::string msg = reason;
  return base::Error::typed(CorruptError{std::move(reason)}, std::move(msg));
}

bool isCorrupt(const base::Error& err) { return base::as<CorruptError>(err) != nullptr; }

namespace {
// The system's text for an errno value, in lower case like the program's own texts.
std::string errnoText(int err) {
  std::string reason = std::strerror(err);
  // Only a capital not followed by another capital or a sign is lowered: "No such file" becomes
  // "no such file", while "I/O error" keeps its "I" because "/" sorts before "Z".
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' && (reason.size() < 2 || reason[1] > 'Z'))
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return reason;
}
}  // namespace

base::Error sysError(std::string_view op, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, errnoText(err)));
}

namespace {
#ifndef __APPLE__
// $<var> when set (it must be absolute), else $HOME/<homeSub>.
base::Result<std::string> xdgDir(std::string_view var, std::string_view homeSub) {
  const char* xdg = std::getenv(std::string(var).c_str());
  // A variable set to an empty text counts as unset. A relative path is an error and does not fall
  // back to $HOME.
  if (xdg && *xdg) {
    if (xdg[0] != '/') return base::fail(fmt::format("path in ${} is relative", var));
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return base::fail(fmt::format("neither ${} nor $HOME are defined", var));
  return std::string(home) + "/" + std::string(homeSub);
}
#endif
}  // namespace

base::Result<std::string> userConfigDir() {
#ifdef __APPLE__
  const char* home = std::getenv("HOME");
  if (!home || !*home) return base::fail("$HOME is not defined");
  return std::string(home) + "/Library/Application Support";
#else
  return xdgDir("XDG_CONFIG_HOME", ".config");
#endif
}

base::Result<std::string> userDataDir() {
#ifdef __APPLE__
  return userConfigDir();
#else
  return xdgDir("XDG_DATA_HOME", ".local/share");
#endif
}

base::Result<std::string> defaultStorePath(std::string_view file) {
  auto dir = userConfigDir();
  if (!dir) return base::fail(dir.error());
  return *dir + "/kestrelmark/" + std::string(file);
}

base::Result<std::optional<std::string>> readLimited(const std::string& path, size_t limit) {
  // O_NONBLOCK: a FIFO or device at the path must not hang the open; the
  // descriptor's own status then says what it is.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // errno is copied at once, since later calls may change it.
    int err = errno;
    // A missing file is a success without a value, so a first start is not reported as a failure.
    if (err == ENOENT) return std::optional<std::string>();
    return base::fail(sysError("open", path, err));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The open descriptor is examined, not the path, so the answer holds for the very file that is
  // read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return base::fail(sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode))
    return base::fail(corruptError(fmt::format("{} is not a regular file; ignored", path)));

  std::string data;
  // One byte more than allowed is enough to notice a file that is too large. With a limit of 10
  // the buffer holds 11: a 10-byte file leaves got at 10 and passes, a longer one fills all 11 and
  // is refused without being read to its end.
  data.resize(limit + 1);
  size_t got = 0;
  while (got < data.size()) {
    // A read may return fewer bytes than asked for, so the loop goes on until the end of the file
    // or a full buffer.
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(sysError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > limit)
    return base::fail(corruptError(fmt::format("{} is larger than {} bytes; ignored", path, limit)));
  data.resize(got);
  return std::optional<std::string>(std::move(data));
}

namespace {

// "a.json" gives ".", "/a.json" gives "/" and "/x/a.json" gives "/x". "." and "/" are their own
// parents, which is what ends the recursion in makeDirs.
std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

base::Status makeDirs(const std::string& dir) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder counts as a folder.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::fail(sysError("mkdir", dir, ENOTDIR));
  }
  std::string parent = dirOf(dir);
  if (parent != dir) {
    if (auto s = makeDirs(parent); !s) return s;
  }
  // EEXIST is accepted because another process may create the folder between the check above and
  // this call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::fail(sysError("mkdir", dir, errno));
  return {};
}

base::Status writeAtomic(const std::string& path, std::string_view tempPrefix, std::string_view data) {
  const std::string dir = dirOf(path);
  if (auto s = makeDirs(dir); !s) return s;

  // The temporary file sits in the target's folder because rename cannot replace a file across
  // file systems.
  std::string tmpl = dir + "/" + std::string(tempPrefix) + "XXXXXX.tmp";
  // mkstemps writes the random letters into its argument, so it needs a writable, null-terminated
  // copy. The 4 passed with it is the length of ".tmp".
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkstemps creates the file with O_EXCL and permissions 0600.
  int fd = ::mkstemps(name.data(), 4);
  if (fd < 0) return base::fail(sysError("create temporary file in", dir, errno));
  const std::string tmp(name.data());
  struct Cleanup {
    const std::string& tmp;
    int fd;
    // Runs on every return from here on. After a successful rename the temporary name is gone, and
    // the unlink finds nothing to remove.
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      ::unlink(tmp.c_str());
    }
  } cleanup{tmp, fd};

  if (::fchmod(fd, 0600) != 0) return base::fail(sysError("chmod", tmp, errno));
  size_t done = 0;
  // A write may take only part of the data, so done marks where the next one starts.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(sysError("write", tmp, errno));
    }
    done += static_cast<size_t>(n);
  }
  // Must come before the rename: otherwise a crash could leave the new name in place with its
  // contents not yet on disk.
  if (::fsync(fd) != 0) return base::fail(sysError("sync", tmp, errno));
  int closing = cleanup.fd;
  // Cleared before the close, so that Cleanup does not close the same number again, which might by
  // then belong to another file.
  cleanup.fd = -1;
  if (::close(closing) != 0) return base::fail(sysError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return base::fail(base::Error(fmt::format("rename {} {}: {}", tmp, path, errnoText(errno))));
  }
  // Make the rename itself durable (best effort: not every file system
  // supports syncing a folder).
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place, so a failure here is not reported.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

base::Result<boost::json::value> parseJson(std::string_view data) {
  boost::json::parse_options opt;
  // Boost.JSON stops at 32 nested levels by default; deeper files are still to be read.
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;  // read as U+FFFD, as the program's other readers do
  // With an error code the parser reports bad text here instead of throwing.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(data.data(), data.size()), ec, {}, opt);
  if (ec) return base::fail(ec.message());
  return v;
}

bool sameKey(std::string_view member, std::string_view name) {
  // ASCII case folding, plus the two non-ASCII letters that fold to ASCII
  // ones: U+017F (long s) and U+212A (Kelvin sign).
  size_t i = 0, j = 0;
  using base::asciiLower;
  // The indexes move separately, since one letter of name may match two or three bytes of member.
  // With the Kelvin sign for "k", the 7 bytes of member match the 5 of "token". The special
  // letters are looked for in member only, so name is expected in plain ASCII.
  while (i < member.size() && j < name.size()) {
    char want = asciiLower(name[j]);
    if (member.compare(i, 2, "\xC5\xBF") == 0 && want == 's') {
      i += 2;
    } else if (member.compare(i, 3, "\xE2\x84\xAA") == 0 && want == 'k') {
      i += 3;
    } else if (asciiLower(member[i]) == want) {
      ++i;
    } else {
      return false;
    }
    ++j;
  }
  // Both texts must be used up, so "pin" does not match "pins".
  return i == member.size() && j == name.size();
}

}  // namespace km::stores
