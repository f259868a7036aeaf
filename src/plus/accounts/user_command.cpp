#include "plus/accounts/user_command.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/text.hpp"
#include "plus/accounts/folder_lock.hpp"
#include "plus/accounts/password.hpp"
#include "plus/accounts/tokens_file.hpp"
#include "plus/accounts/unlocks.hpp"
#include "plus/accounts/users_file.hpp"
#include "plus/commands/command_line.hpp"
#include "plus/commands/secret_input.hpp"
#include "stores/files.hpp"

namespace km::plus::accounts {
namespace {

using commands::CommandLine;
using commands::failed;
using commands::kExitOk;

CommandLine userLine(std::string* usersPath, bool* readOnly, bool* all) {
  CommandLine cl("user", "add|remove|list|unlock [NAME] [-read-only] [-all] [-users file]",
                 "Manages the accounts of the team service (kestrelmark-plus -network).\n"
                 "  add NAME     adds the account, or sets a new password for it; the password\n"
                 "               is read from standard input (asked twice at a terminal)\n"
                 "  remove NAME  removes the account and its API tokens\n"
                 "  list         lists the accounts\n"
                 "  unlock NAME  clears the account's sign-in lockout in the running service\n"
                 "               (unlock -all: every lockout, of accounts and of addresses)");
  cl.text("users", "the users file (default: users in the program's configuration folder)", usersPath);
  cl.flag("read-only",
          "with add: the account may only read (reports, history, schedules); without it, it may also "
          "connect, load, compare, keep, delete and schedule",
          readOnly);
  cl.flag("all", "with unlock: clear every lockout", all);
  return cl;
}

int add(const std::string& path, const std::string& name, bool readOnly, std::FILE* in, std::FILE* err) {
  auto password = readNewPassword(in, err);
  if (!password) return failed(err, password.error().message());
  auto hash = hashPassword(*password);
  if (!hash) return failed(err, hash.error().message());
  if (auto st = stores::makeDirs(folderOf(path)); !st) return failed(err, st.error().message());
  FolderLock lock(path);
  auto file = readUsers(path);
  if (!file) return failed(err, file.error().message());
  bool replaced = false;
  for (auto& a : file->accounts)
    if (a.name == name) a.hash = *hash, a.readOnly = readOnly, replaced = true;
  if (!replaced) file->accounts.push_back({name, *hash, readOnly});
  if (auto st = writeUsers(path, file->accounts); !st) return failed(err, st.error().message());
  std::string_view role = readOnly ? " (it may only read)" : "";
  if (replaced)
    fmt::print(err, "Changed the password of {} in {}{}.\n", name, path, role);
  else
    fmt::print(err, "Added the account {} to {}{}.\n", name, path, role);
  return kExitOk;
}

int remove(const std::string& path, const std::string& name, std::FILE* err) {
  FolderLock lock(path);
  auto file = readUsers(path);
  if (!file) return failed(err, file.error().message());
  auto& acc = file->accounts;
  auto it = std::find_if(acc.begin(), acc.end(), [&](const Account& a) { return a.name == name; });
  if (it == acc.end()) return failed(err, fmt::format("there is no account {} in {}", name, path));
  acc.erase(it);
  if (auto st = writeUsers(path, acc); !st) return failed(err, st.error().message());
  fmt::print(err, "Removed the account {} from {}.\n", name, path);
  // Its API tokens go with it, so an account made again under the name does
  // not inherit them.
  std::string tokensPath = tokensPathFor(path);
  auto tokens = readTokens(tokensPath);
  if (!tokens) return failed(err, tokens.error().message());
  size_t before = tokens->tokens.size();
  std::erase_if(tokens->tokens, [&](const TokenEntry& t) { return t.account == name; });
  if (size_t ended = before - tokens->tokens.size(); ended > 0) {
    if (auto st = writeTokens(tokensPath, tokens->tokens); !st) return failed(err, st.error().message());
    fmt::print(err, "Removed its {} from {}.\n",
               ended == 1 ? "API token" : fmt::format("{} API tokens", ended), tokensPath);
  }
  if (acc.empty())
    fmt::print(err, "No account is left: the team service will not start until one is added.\n");
  return kExitOk;
}

int unlock(const std::string& path, const std::string& name, std::FILE* err) {
  FolderLock lock(path);
  if (!name.empty()) {
    auto file = readUsers(path);
    if (!file) return failed(err, file.error().message());
    auto& acc = file->accounts;
    if (std::none_of(acc.begin(), acc.end(), [&](const Account& a) { return a.name == name; }))
      return failed(err, fmt::format("there is no account {} in {}", name, path));
  }
  if (auto st = writeUnlock(path, name); !st) return failed(err, st.error().message());
  if (name.empty())
    fmt::print(err, "Cleared every sign-in lockout of the team service that uses {}.\n", path);
  else
    fmt::print(err, "Cleared the sign-in lockout of {} in the team service that uses {}.\n", name, path);
  return kExitOk;
}

int list(const std::string& path, std::FILE* out, std::FILE* err) {
  // An empty listing would read as a file without accounts.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
    return failed(err, fmt::format("no users file at {} (user add NAME makes it)", path));
  auto file = readUsers(path);
  if (!file) return failed(err, file.error().message());
  for (const auto& p : file->problems) fmt::print(err, "{}: {}\n", path, p);
  for (const auto& a : file->accounts) fmt::print(out, "{}{}\n", a.name, a.readOnly ? " (read-only)" : "");
  return kExitOk;
}

}  // namespace

base::Result<std::string> readNewPassword(std::FILE* in, std::FILE* err) {
  auto password = commands::readSecretLine(in, err, "Password: ");
  if (!password) return base::fail("no password on standard input (give it as one line)");
  // At a terminal the rules are checked before the second prompt, so nobody repeats a password
  // that would be refused. Piped input is asked for once only.
  if (commands::isTerminal(in)) {
    if (auto why = passwordProblem(*password); !why.empty()) return base::fail(why);
    auto again = commands::readSecretLine(in, err, "The same password again: ");
    // A second read that fails also compares unequal and ends here.
    if (again != password) return base::fail("the two passwords differ");
  }
  // For piped input this is the only check of the rules.
  if (auto why = passwordProblem(*password); !why.empty()) return base::fail(why);
  return *password;
}

int runUser(const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err) {
  std::string usersPath;
  bool readOnly = false, all = false;
  CommandLine cl = userLine(&usersPath, &readOnly, &all);
  if (auto o = cl.parse(args, out, err); o != CommandLine::Outcome::kRun) return CommandLine::exitCode(o);
  const auto& pos = cl.positional();
  if (pos.empty()) return cl.usageError(err, "say add, remove, list or unlock");
  const std::string& verb = pos[0];
  bool named = verb == "add" || verb == "remove" || (verb == "unlock" && !all);
  if (!named && verb != "list" && verb != "unlock")
    return cl.usageError(err, fmt::format("unknown user command {}", verb));
  if (all && verb != "unlock") return cl.usageError(err, "-all goes with user unlock");
  if (named && pos.size() != 2)
    return cl.usageError(err, fmt::format("user {} takes one account name", verb));
  if (!named && pos.size() != 1)
    return cl.usageError(err, fmt::format("user {} takes no account name", verb));
  if (usersPath.empty()) {
    auto p = defaultUsersPath();
    if (!p)
      return failed(err, fmt::format("no configuration folder for the users file ({}): pass -users",
                                     p.error().message()));
    usersPath = *p;
  }
  if (readOnly && verb != "add") return cl.usageError(err, "-read-only goes with user add");
  if (verb == "list") return list(usersPath, out, err);
  if (all) return unlock(usersPath, "", err);
  if (auto why = nameProblem(pos[1]); !why.empty()) return cl.usageError(err, why);
  std::string name = base::asciiLower(pos[1]);
  if (verb == "unlock") return unlock(usersPath, name, err);
  return verb == "add" ? add(usersPath, name, readOnly, in, err) : remove(usersPath, name, err);
}

}  // namespace km::plus::accounts
