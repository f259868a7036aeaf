#include "plus/network/trust_list.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "base/text.hpp"
#include "stores/files.hpp"
#include "stores/pins.hpp"

namespace km::plus::network {

TrustFile parseTrust(std::string_view text) {
  TrustFile file;
  std::set<std::string, std::less<>> seen;
  size_t lineNo = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = base::trimSpace(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++lineNo;
    if (line.empty() || line.front() == '#') continue;
    auto problem = [&](std::string_view why) {
      file.problems.push_back(fmt::format("line {}: {}", lineNo, why));
    };
    size_t gap = line.find_first_of(" \t");
    if (gap == std::string_view::npos) {
      problem("not \"SERVER FINGERPRINT\"");
      continue;
    }
    std::string server = base::asciiLower(line.substr(0, gap));
    std::string_view fp = base::trimSpace(line.substr(gap + 1));
    if (!stores::pins::canonicalFingerprint(fp)) {
      problem("the fingerprint is not a SHA-256 fingerprint (set it with kestrelmark-plus trust add)");
      continue;
    }
    if (!seen.insert(server).second) {
      problem(fmt::format("{} is listed again; the first line counts", server));
      continue;
    }
    file.entries.push_back({std::move(server), std::string(fp)});
  }
  return file;
}

std::string formatTrust(const std::vector<TrustEntry>& entries) {
  std::string out = "# Certificates the team service trusts for every user (kestrelmark-plus trust).\n";
  for (const auto& e : entries) out += e.server + " " + e.fingerprint + "\n";
  return out;
}

std::string trustPathFor(const std::string& usersPath) {
  std::string dir = std::filesystem::path(usersPath).parent_path().string();
  return (dir.empty() ? std::string(".") : dir) + "/trusted";
}

base::Result<TrustFile> readTrust(const std::string& path, bool forService) {
  if (forService) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return TrustFile{};
      return base::fail(stores::sysError("stat", path, errno));
    }
    if (!S_ISREG(st.st_mode)) return base::fail(fmt::format("the trust list {} is not a regular file", path));
    if (st.st_mode & (S_IWGRP | S_IWOTH))
      return base::fail(
          fmt::format("the trust list {} may be written by other users, who could make the service trust any "
                      "certificate: make it private with chmod 600 {}",
                      path, base::quoted(path)));
  }
  auto data = stores::readLimited(path, kMaxTrustFileBytes);
  if (!data) return base::fail(base::Error::wrap("read the trust list", data.error()));
  if (!*data) return TrustFile{};
  return parseTrust(**data);
}

base::Status writeTrust(const std::string& path, const std::vector<TrustEntry>& entries) {
  if (auto st = stores::writeAtomic(path, ".trusted-", formatTrust(entries)); !st)
    return base::fail(base::Error::wrap("write the trust list", st.error()));
  return {};
}

base::Result<std::shared_ptr<TrustList>> TrustList::open(std::string path, log::Logger logger) {
  auto file = readTrust(path, true);
  if (!file) return base::fail(file.error());
  for (const auto& p : file->problems)
    logger.warn("trust list line skipped", {{"path", path}, {"problem", p}});
  logger.info("trusted certificates read", {{"path", path}, {"servers", file->entries.size()}});
  return std::shared_ptr<TrustList>(new TrustList(std::move(path), std::move(logger)));
}

base::Result<std::string> TrustList::fingerprint(std::string_view serverKey) const {
  auto file = readTrust(path_, true);
  if (!file) return base::fail(file.error());
  for (const auto& e : file->entries)
    if (e.server == serverKey) return e.fingerprint;
  return std::string();
}

}  // namespace km::plus::network
