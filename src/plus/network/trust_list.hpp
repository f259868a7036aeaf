#pragma once
// The certificates the administrator of the team service trusts for every
// user: the file "trusted" beside the users file, one "SERVER FINGERPRINT"
// line per vCenter (the server as its key, host:port in lower case; the
// fingerprint in its canonical form). Blank lines and lines beginning with
// "#" are ignored. Kept with the `trust` command; read again at every look-up,
// so a change takes effect at the next connect.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "log/logger.hpp"

namespace km::plus::network {

inline constexpr size_t kMaxTrustFileBytes = 1 << 20;

struct TrustEntry {
  std::string server;  // the server key
  std::string fingerprint;
};

struct TrustFile {
  std::vector<TrustEntry> entries;
  // One text per line that was skipped ("line 3: ...").
  std::vector<std::string> problems;
};

TrustFile parseTrust(std::string_view text);
std::string formatTrust(const std::vector<TrustEntry>& entries);

// The trust list beside a users file.
std::string trustPathFor(const std::string& usersPath);

// The entries of `path`; a missing file reads as none. With `forService`,
// a file that others may write is refused, as the users file is.
base::Result<TrustFile> readTrust(const std::string& path, bool forService = false);
// Replaces the file atomically, owner-only.
base::Status writeTrust(const std::string& path, const std::vector<TrustEntry>& entries);

// The service's view of the list.
class TrustList {
 public:
  // Checks the file as the service starts (it may be missing).
  static base::Result<std::shared_ptr<TrustList>> open(std::string path, log::Logger logger);
  // The fingerprint listed for a server key, or "".
  base::Result<std::string> fingerprint(std::string_view serverKey) const;

 private:
  TrustList(std::string path, log::Logger logger) : path_(std::move(path)), logger_(std::move(logger)) {}
  std::string path_;
  log::Logger logger_;
};

}  // namespace km::plus::network
