#include "plus/accounts/users_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "base/text.hpp"
#include "plus/accounts/password.hpp"
#include "stores/files.hpp"

namespace km::plus::accounts {
namespace {

constexpr size_t kMaxNameBytes = 64;

std::string fixHint(const std::string& path) {
  return fmt::format("kestrelmark-plus user add NAME -users {}", base::quoted(path));
}

}  // namespace

std::string nameProblem(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes)
    return fmt::format("an account name must have 1 to {} characters", kMaxNameBytes);
  // The loop variable is unsigned, so a UTF-8 byte such as 0xC3 counts as 195 and is refused as
  // above 126. A colon would end the name early when the line is read back.
  for (unsigned char c : name)
    if (c < 33 || c > 126 || c == ':')
      return "an account name may only have printable ASCII characters, without blanks or \":\"";
  return "";
}

UsersFile parseUsers(std::string_view text) {
  UsersFile file;
  std::set<std::string, std::less<>> seen;
  size_t lineNo = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++lineNo;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    size_t colon = line.find(':');
    auto problem = [&](std::string_view why) {
      file.problems.push_back(fmt::format("line {}: {}", lineNo, why));
    };
    if (colon == std::string_view::npos) {
      problem("not \"name:hash\"");
      continue;
    }
    std::string_view name = line.substr(0, colon);
    std::string_view hash = line.substr(colon + 1);
    bool readOnly = false;
    if (size_t role = hash.find(':'); role != std::string_view::npos) {
      if (hash.substr(role + 1) != kReadOnlyMark) {
        problem(fmt::format("unknown role {} (only {} is known)", base::quoted(hash.substr(role + 1)),
                            kReadOnlyMark));
        continue;
      }
      readOnly = true;
      hash = hash.substr(0, role);
    }
    if (auto why = nameProblem(name); !why.empty()) {
      problem(why);
      continue;
    }
    if (auto why = hashProblem(hash); !why.empty()) {
      problem(why);
      continue;
    }
    std::string lower = base::asciiLower(name);
    if (!seen.insert(lower).second) {
      problem(fmt::format("{} is listed again; the first line counts", lower));
      continue;
    }
    file.accounts.push_back({std::move(lower), std::string(hash), readOnly});
  }
  return file;
}

std::string formatUsers(const std::vector<Account>& accounts) {
  std::string out;
  for (const auto& a : accounts) {
    out += a.name + ":" + a.hash;
    if (a.readOnly) out += ":" + std::string(kReadOnlyMark);
    out += "\n";
  }
  return out;
}

base::Result<std::string> defaultUsersPath() { return stores::defaultStorePath("users"); }

base::Result<UsersFile> readUsers(const std::string& path) {
  auto data = stores::readLimited(path, kMaxUsersFileBytes);
  if (!data) return base::fail(base::Error::wrap("read the users file", data.error()));
  // The result holds a read error; the value inside it is empty when there is no file.
  if (!*data) return UsersFile{};
  return parseUsers(**data);
}

base::Status writeUsers(const std::string& path, const std::vector<Account>& accounts) {
  if (auto st = stores::writeAtomic(path, ".users-", formatUsers(accounts)); !st)
    return base::fail(base::Error::wrap("write the users file", st.error()));
  return {};
}

base::Result<UsersFile> readUsersForService(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return base::fail(fmt::format("the users file {} does not exist: create the first account with {}",
                                    path, fixHint(path)));
    return base::fail(stores::sysError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return base::fail(fmt::format("the users file {} is not a regular file", path));
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return base::fail(
        fmt::format("the users file {} may be written by other users, who could add accounts: make it "
                    "private with chmod 600 {}",
                    path, base::quoted(path)));
  if (st.st_uid != ::geteuid())
    return base::fail(
        fmt::format("the users file {} belongs to another user, who could add accounts: give it "
                    "to the user the service runs as (chown) and make it private with chmod 600 {}",
                    path, base::quoted(path)));
  // Whoever may write the folder may replace the file with one of their own.
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  struct stat dir {};
  if (::stat(folder.c_str(), &dir) != 0) return base::fail(stores::sysError("stat", folder, errno));
  if ((dir.st_mode & (S_IWGRP | S_IWOTH)) || (dir.st_uid != ::geteuid() && dir.st_uid != 0))
    return base::fail(
        fmt::format("the folder {} of the users file may be written by other users, who could "
                    "replace the file: keep it in a folder only you (or root) may write, for "
                    "example with chmod 700 {}",
                    folder, base::quoted(folder)));
  auto file = readUsers(path);
  if (!file) return file;
  if (file->accounts.empty())
    return base::fail(fmt::format("the users file {} has no accounts: add one with {}", path, fixHint(path)));
  return file;
}

}  // namespace km::plus::accounts
