#include "plus/compare/diff_command.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "inventory/decode.hpp"
#include "plus/compare/comparison.hpp"
#include "plus/compare/output.hpp"

namespace km::plus::compare {

namespace {

constexpr int kOk = 0, kFailed = 1, kUsage = 2;

constexpr std::string_view kUsageText =
    "Usage: kestrelmark-plus diff OLD NEW -o OUT\n"
    "\n"
    "Compares two saved scan files (.json or .json.gz) and writes what was added,\n"
    "removed or changed from OLD to NEW, and which findings are new or resolved.\n"
    "OUT by its ending: .csv (one row per changed field), .json, or .xlsx.\n"
    "\n"
    "  -o OUT   the file to write\n"
    "  -help    show this help\n";

std::string sysError(int e) { return std::strerror(e); }

// Writes `path` under a temporary name in the same folder and renames it
// into place when complete.
class AtomicFile {
 public:
  explicit AtomicFile(std::string path) : path_(std::move(path)) {}
  ~AtomicFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
  }
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  base::Status open() {
    std::string tmpl = path_ + ".tmp-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    fd_ = ::mkstemp(name.data());
    if (fd_ < 0) return base::fail(fmt::format("create {}: {}", path_, sysError(errno)));
    tmp_ = name.data();
    // mkstemp makes the file private; give it the usual mode of a new file.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd_, 0666 & ~mask);
    return {};
  }
  base::Status write(std::string_view b) {
    while (!b.empty()) {
      ssize_t n = ::write(fd_, b.data(), b.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::fail(fmt::format("write {}: {}", path_, sysError(errno)));
      b.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  base::Status commit() {
    if (::fsync(fd_) != 0) return base::fail(fmt::format("write {}: {}", path_, sysError(errno)));
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return base::fail(fmt::format("write {}: {}", path_, sysError(errno)));
    if (::rename(tmp_.c_str(), path_.c_str()) != 0)
      return base::fail(fmt::format("rename to {}: {}", path_, sysError(errno)));
    tmp_.clear();
    return {};
  }

 private:
  std::string path_;
  std::string tmp_;
  int fd_ = -1;
};

struct Args {
  std::vector<std::string> inputs;
  std::string out;
  bool help = false;
};

// Flags may stand before, between or after the two files.
base::Result<Args> parseArgs(std::span<const std::string> args) {
  Args a;
  bool flagsDone = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view s = args[i];
    if (flagsDone || s.size() < 2 || s[0] != '-') {
      a.inputs.emplace_back(s);
      continue;
    }
    if (s == "--") {
      flagsDone = true;
      continue;
    }
    std::string_view name = s.substr(s.starts_with("--") ? 2 : 1);
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "help" || name == "h") {
      a.help = true;
    } else if (name == "o") {
      if (!value) {
        if (i + 1 == args.size()) return base::fail("flag needs an argument: -o");
        value = args[++i];
      }
      a.out = std::string(*value);
    } else {
      return base::fail(fmt::format("flag provided but not defined: -{}", name));
    }
  }
  return a;
}

void print(std::FILE* f, std::string_view text) { std::fwrite(text.data(), 1, text.size(), f); }

int usageError(std::FILE* err, std::string_view reason) {
  print(err, fmt::format("kestrelmark-plus: {}\n{}", reason, kUsageText));
  return kUsage;
}

int failure(std::FILE* err, std::string_view reason) {
  print(err, fmt::format("kestrelmark-plus: {}\n", reason));
  return kFailed;
}

}  // namespace

base::Result<inventory::Inventory> readScanFile(const base::Context& ctx, const std::string& path) {
  // gzread reads plain files as they are, so both forms go through it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(fmt::format("open {}: {}", path, sysError(errno)));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return base::fail(fmt::format("read {}: is a folder", path));
  }
  std::unique_ptr<gzFile_s, int (*)(gzFile)> gz(::gzdopen(fd, "rb"), ::gzclose);
  if (!gz) {
    ::close(fd);
    return base::fail(fmt::format("open {}: out of memory", path));
  }
  inventory::ByteSource src = [&](char* buf, size_t cap) -> base::Result<size_t> {
    unsigned want = static_cast<unsigned>(std::min<size_t>(cap, 1u << 20));
    int n = ::gzread(gz.get(), buf, want);
    if (n < 0) {
      int code = 0;
      const char* msg = ::gzerror(gz.get(), &code);
      return base::fail(code == Z_ERRNO ? sysError(errno) : std::string(msg));
    }
    return static_cast<size_t>(n);
  };
  auto inv = inventory::Decode(ctx, src);
  if (!inv) return base::fail(base::Error::wrap("read " + path, std::move(inv.error())));
  return inv;
}

int runDiff(const base::Context& ctx, std::span<const std::string> args, std::FILE* out, std::FILE* err) {
  auto parsed = parseArgs(args);
  if (!parsed) return usageError(err, parsed.error().message());
  const Args& a = *parsed;
  if (a.help) {
    print(out, kUsageText);
    return kOk;
  }
  if (a.inputs.size() != 2)
    return usageError(
        err, fmt::format("diff needs exactly two scan files, OLD and NEW (got {})", a.inputs.size()));
  if (a.out.empty()) return usageError(err, "diff needs an output file: -o OUT");
  auto form = outputForm(a.out);
  if (!form)
    return usageError(err, fmt::format("cannot tell the output form of {}: use .csv, .json or .xlsx", a.out));

  std::shared_ptr<const inventory::Inventory> scans[2];
  for (int i = 0; i < 2; ++i) {
    auto inv = readScanFile(ctx, a.inputs[static_cast<size_t>(i)]);
    if (!inv) return failure(err, inv.error().message());
    scans[i] = std::make_shared<const inventory::Inventory>(std::move(*inv));
  }
  Comparison c = compareScans(scans[0], scans[1]);

  AtomicFile file(a.out);
  base::Status st = file.open();
  if (st) st = writeOutput([&](std::string_view b) { return file.write(b); }, *form, c);
  if (st) st = file.commit();
  if (!st) return failure(err, st.error().message());
  Counts n = c.counts();
  print(err, fmt::format("{} added, {} removed, {} changed; {} new {}, {} resolved; wrote {}\n", n.added,
                         n.removed, n.changed, n.newFindings, n.newFindings == 1 ? "finding" : "findings",
                         n.resolvedFindings, a.out));
  return kOk;
}

}  // namespace km::plus::compare
