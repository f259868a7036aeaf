#include "plus/commands/output_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "stores/files.hpp"

namespace km::plus::commands {
namespace {

constexpr size_t kBufferBytes = 1 << 20;

// umask can only be read by setting it, so it is set to 0 and put back at once. With 022, create
// gives the file 0666 & ~022 = 0644 instead of the 0600 of mkstemps.
mode_t currentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

base::Status checkOutputFolder(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::fail("the folder " + folder + " does not exist");
    return base::fail(stores::sysError("open", folder, errno));
  }
  if (!S_ISDIR(st.st_mode)) return base::fail(folder + " is not a folder");
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return base::fail("the folder " + folder + " cannot be written to");
  return {};
}

base::Status checkOutputFile(const std::string& path) {
  if (isFolder(path)) return base::fail(path + " is a folder: name the file to write");
  std::filesystem::path p(path);
  std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  if (auto st = checkOutputFolder(dir); !st)
    return base::fail(base::Error::wrap("cannot write " + path, st.error()));
  return {};
}

OutputFile::OutputFile(std::string path, std::string temp, int fd)
    : path_(std::move(path)), temp_(std::move(temp)), fd_(fd) {
  buf_.reserve(kBufferBytes);
}

OutputFile::OutputFile(OutputFile&& o) noexcept
    : path_(std::move(o.path_)),
      temp_(std::move(o.temp_)),
      fd_(o.fd_),
      committed_(o.committed_),
      buf_(std::move(o.buf_)) {
  // The moved-from object must neither close the descriptor nor unlink the file, which now belong
  // to the new one.
  o.fd_ = -1;
  o.committed_ = true;
  o.temp_.clear();
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

base::Result<std::string> OutputFile::target(const std::string& path) {
  namespace fs = std::filesystem;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return path;
    return base::fail(stores::sysError("check", path, errno));
  }
  if (S_ISREG(st.st_mode)) return path;
  if (!S_ISLNK(st.st_mode))
    return base::fail(
        fmt::format("{} exists and is not a regular file (a device, FIFO, socket or folder): "
                    "name a file",
                    path));
  std::error_code ec;
  fs::path p(path);
  fs::path folder = fs::weakly_canonical(p.has_parent_path() ? p.parent_path() : fs::path("."), ec);
  fs::path link = ec ? fs::path() : fs::read_symlink(p, ec);
  if (!ec && link.is_relative()) link = (p.has_parent_path() ? p.parent_path() : fs::path(".")) / link;
  fs::path resolved = ec ? fs::path() : fs::weakly_canonical(link, ec);
  struct stat ts {};
  bool inFolder = !ec && resolved.parent_path() == folder;
  // The target may not exist yet, but must not be a link again or anything
  // but a regular file.
  bool usable = inFolder && (::lstat(resolved.c_str(), &ts) != 0 ? errno == ENOENT : S_ISREG(ts.st_mode));
  if (!usable)
    return base::fail(
        fmt::format("{} is a symbolic link to something other than a file in its own folder: "
                    "name the file itself",
                    path));
  return resolved.string();
}

base::Result<OutputFile> OutputFile::create(std::string requested) {
  auto resolved = target(requested);
  if (!resolved) return base::fail(resolved.error());
  std::string path = std::move(*resolved);
  std::filesystem::path p(path);
  std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  std::string tmpl = dir + "/." + p.filename().string() + ".XXXXXX.tmp";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemps(name.data(), 4);
  if (fd < 0) return base::fail(stores::sysError("create", path, errno));
  // The finished file gets the permissions any new file of the user gets.
  ::fchmod(fd, 0666 & ~currentUmask());
  return OutputFile(std::move(path), name.data(), fd);
}

base::Status OutputFile::flushBuffer() {
  size_t off = 0;
  while (off < buf_.size()) {
    ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(stores::sysError("write", path_, errno));
    off += static_cast<size_t>(n);
  }
  buf_.clear();
  return {};
}

base::Status OutputFile::write(std::string_view bytes) {
  if (fd_ < 0) return base::fail("write " + path_ + ": file is closed");
  if (buf_.size() + bytes.size() > kBufferBytes)
    if (auto st = flushBuffer(); !st) return st;
  buf_.append(bytes);
  if (buf_.size() >= kBufferBytes) return flushBuffer();
  return {};
}

exporter::Sink OutputFile::sink() {
  return [this](std::string_view b) { return write(b); };
}

base::Status OutputFile::finish() {
  if (fd_ < 0) return {};
  if (auto st = flushBuffer(); !st) return st;
  if (::fsync(fd_) != 0) return base::fail(stores::sysError("sync", path_, errno));
  int fd = fd_;
  // Cleared first, so the destructor does not close the descriptor again when close fails.
  fd_ = -1;
  if (::close(fd) != 0) return base::fail(stores::sysError("close", path_, errno));
  return {};
}

base::Status OutputFile::commit() {
  if (auto st = finish(); !st) return st;
  // Checked again: the name may have been replaced while the file was written.
  auto now = target(path_);
  if (!now) return base::fail(now.error());
  if (*now != path_) return base::fail(path_ + " changed into a symbolic link while it was written");
  if (std::rename(temp_.c_str(), path_.c_str()) != 0)
    return base::fail(stores::sysError("rename", path_, errno));
  committed_ = true;
  return {};
}

}  // namespace km::plus::commands
