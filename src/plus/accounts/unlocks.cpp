#include "plus/accounts/unlocks.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string_view>
#include <vector>

#include "stores/files.hpp"

namespace km::plus::accounts {
namespace {

constexpr size_t kMaxBytes = 64 << 10;
constexpr size_t kKeptLines = 100;

struct Entry {
  uint64_t seq = 0;
  bool all = false;
  std::string user;
};

// The readable lines: "N all" or "N account NAME"; anything else is skipped.
std::vector<Entry> parse(std::string_view text) {
  std::vector<Entry> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    Entry e;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), e.seq);
    if (ec != std::errc() || p == line.data()) continue;
    std::string_view rest = line.substr(static_cast<size_t>(p - line.data()));
    if (rest == " all") {
      e.all = true;
    } else if (rest.starts_with(" account ") && rest.size() > 9) {
      e.user = std::string(rest.substr(9));
    } else {
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::string unlockPath(const std::string& usersPath) { return usersPath + ".unlock"; }

base::Status writeUnlock(const std::string& usersPath, const std::string& user) {
  std::string path = unlockPath(usersPath);
  auto old = stores::readLimited(path, kMaxBytes);
  std::vector<Entry> entries;
  if (old && *old) entries = parse(**old);
  uint64_t seq = 0;
  for (const auto& e : entries) seq = std::max(seq, e.seq);
  if (entries.size() >= kKeptLines) entries.erase(entries.begin(), entries.end() - (kKeptLines - 1));
  entries.push_back({seq + 1, user.empty(), user});
  std::string text;
  for (const auto& e : entries)
    text += e.all ? fmt::format("{} all\n", e.seq) : fmt::format("{} account {}\n", e.seq, e.user);
  if (auto st = stores::writeAtomic(path, ".unlock-", text); !st)
    return base::fail(base::Error::wrap("write the unlock file", st.error()));
  return {};
}

UnlockWatch::UnlockWatch(std::string usersPath) : path_(unlockPath(usersPath)) {
  std::lock_guard lock(mu_);
  if (auto text = changedText())
    for (const auto& e : parse(*text)) applied_ = std::max(applied_, e.seq);
}

std::optional<std::string> UnlockWatch::changedText() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return std::nullopt;
  int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  if (mtime == seenMtime_ && st.st_ino == seenIno_ && st.st_size == seenSize_) return std::nullopt;
  seenMtime_ = mtime, seenIno_ = st.st_ino, seenSize_ = st.st_size;
  // Only a file that no one else may write can lift a lockout.
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) || st.st_uid != ::geteuid())
    return std::nullopt;
  auto text = stores::readLimited(path_, kMaxBytes);
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

edition::Unlocks UnlockWatch::take() {
  std::lock_guard lock(mu_);
  edition::Unlocks out;
  auto text = changedText();
  if (!text) return out;
  for (const auto& e : parse(*text)) {
    if (e.seq <= applied_) continue;
    if (e.all)
      out.all = true;
    else
      out.users.push_back(e.user);
  }
  for (const auto& e : parse(*text)) applied_ = std::max(applied_, e.seq);
  return out;
}

}  // namespace km::plus::accounts
