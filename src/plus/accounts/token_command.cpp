#include "plus/accounts/token_command.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"
#include "plus/accounts/folder_lock.hpp"
#include "plus/accounts/tokens_file.hpp"
#include "plus/accounts/users_file.hpp"
#include "plus/commands/command_line.hpp"
#include "stores/files.hpp"

namespace km::plus::accounts {
namespace {

using commands::CommandLine;
using commands::failed;
using commands::kExitOk;

struct Options {
  std::string usersPath, user, expires;
  bool readOnly = false;
};

CommandLine tokenLine(Options* o) {
  CommandLine cl("token", "add|remove|list [NAME] [-user ACCOUNT] [-expires 90d] [-read-only] [-users file]",
                 "Manages the API tokens of the team service (kestrelmark-plus -network): a script\n"
                 "sends one as \"Authorization: Bearer kmt_...\" and acts as the token's account.\n"
                 "  add NAME     makes a token for -user ACCOUNT and prints it, this once only;\n"
                 "               -expires ends it after a number of days, weeks or hours (90d,\n"
                 "               12w, 8h; default: it lasts until removed), -read-only lets it\n"
                 "               read but change nothing\n"
                 "  remove NAME  removes the token: the service refuses it at once\n"
                 "  list         lists the tokens: name, account, made, expires, last used, access\n"
                 "The tokens file is \"tokens\" in the users file's folder; it keeps only a digest\n"
                 "of each token. Removing an account removes its tokens.");
  cl.text("user", "the account the new token acts as", &o->user);
  cl.text("expires", "how long the new token lasts (90d, 12w, 8h; default: until removed)", &o->expires);
  cl.flag("read-only", "the new token may only read", &o->readOnly);
  cl.text("users", "the users file (default: users in the program's configuration folder)", &o->usersPath);
  return cl;
}

std::string when(const base::Time& t) { return t.utc().rfc3339(); }

int add(const std::string& usersPath, const std::string& name, const Options& o, base::Time now,
        std::FILE* out, std::FILE* err) {
  std::optional<base::Duration> life;
  if (!o.expires.empty()) {
    auto d = parseTokenLife(o.expires);
    if (!d) return failed(err, d.error().message());
    life = *d;
  }
  std::string account = base::asciiLower(o.user);
  std::string path = tokensPathFor(usersPath);
  if (auto st = stores::makeDirs(folderOf(path)); !st) return failed(err, st.error().message());
  FolderLock lock(path);
  auto users = readUsers(usersPath);
  if (!users) return failed(err, users.error().message());
  if (std::none_of(users->accounts.begin(), users->accounts.end(),
                   [&](const Account& a) { return a.name == account; }))
    return failed(err,
                  fmt::format("there is no account {} in {}: add it first with kestrelmark-plus user add {}",
                              account, usersPath, account));
  auto file = readTokens(path);
  if (!file) return failed(err, file.error().message());
  for (const auto& t : file->tokens)
    if (t.name == name)
      return failed(
          err, fmt::format("there is already a token {} in {}: remove it first, or choose another name", name,
                           path));
  std::string token = newApiToken();
  TokenEntry e;
  e.name = name;
  e.account = account;
  e.created = base::Time::unix(now.unixSeconds());
  if (life) e.expires = e.created.add(*life);
  e.readOnly = o.readOnly;
  e.hash = tokenHash(token);
  file->tokens.push_back(e);
  if (auto st = writeTokens(path, file->tokens); !st) return failed(err, st.error().message());
  fmt::print(out, "{}\n", token);
  std::fflush(out);
  fmt::print(err,
             "Added the {}token {} for {} to {}{}. It is shown only this once: keep it where your script "
             "reads it.\n",
             o.readOnly ? "read-only " : "", name, account, path,
             e.expires ? "; it expires " + when(*e.expires) : std::string());
  return kExitOk;
}

int remove(const std::string& usersPath, const std::string& name, std::FILE* err) {
  std::string path = tokensPathFor(usersPath);
  FolderLock lock(path);
  auto file = readTokens(path);
  if (!file) return failed(err, file.error().message());
  auto& tokens = file->tokens;
  auto it = std::find_if(tokens.begin(), tokens.end(), [&](const TokenEntry& t) { return t.name == name; });
  if (it == tokens.end()) return failed(err, fmt::format("there is no token {} in {}", name, path));
  tokens.erase(it);
  if (auto st = writeTokens(path, tokens); !st) return failed(err, st.error().message());
  fmt::print(err, "Removed the token {} from {}.\n", name, path);
  return kExitOk;
}

int list(const std::string& usersPath, base::Time now, std::FILE* out, std::FILE* err) {
  std::string path = tokensPathFor(usersPath);
  auto file = readTokens(path);
  if (!file) return failed(err, file.error().message());
  for (const auto& p : file->problems) fmt::print(err, "{}: {}\n", path, p);
  if (file->tokens.empty()) {
    fmt::print(err, "There are no API tokens in {}.\n", path);
    return kExitOk;
  }
  auto uses = readTokenUses(tokenUsesPathFor(path));
  std::vector<std::vector<std::string>> rows = {
      {"NAME", "ACCOUNT", "CREATED", "EXPIRES", "LAST USED", "ACCESS"}};
  for (const auto& t : file->tokens) {
    std::string expires = "never";
    if (t.expires) expires = when(*t.expires) + (now >= *t.expires ? " (expired)" : "");
    auto used = uses.find(t.hash);
    std::string lastUsed = used == uses.end() ? "never" : when(base::Time::unix(used->second.unixSeconds()));
    rows.push_back(
        {t.name, t.account, when(t.created), expires, lastUsed, t.readOnly ? "read-only" : "read-write"});
  }
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) widths[i] = std::max(widths[i], r[i].size());
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      if (i + 1 < r.size()) line += std::string(widths[i] - r[i].size() + 2, ' ');
    }
    fmt::print(out, "{}\n", line);
  }
  return kExitOk;
}

}  // namespace

int runToken(const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
             const std::function<base::Time()>& now) {
  Options o;
  CommandLine cl = tokenLine(&o);
  if (auto r = cl.parse(args, out, err); r != CommandLine::Outcome::kRun) return CommandLine::exitCode(r);
  const auto& pos = cl.positional();
  if (pos.empty()) return cl.usageError(err, "say add, remove or list");
  const std::string& verb = pos[0];
  bool named = verb == "add" || verb == "remove";
  if (!named && verb != "list") return cl.usageError(err, fmt::format("unknown token command {}", verb));
  if (named && pos.size() != 2) return cl.usageError(err, fmt::format("token {} takes one token name", verb));
  if (!named && pos.size() != 1) return cl.usageError(err, "token list takes no token name");
  if (verb != "add" && (!o.user.empty() || !o.expires.empty() || o.readOnly))
    return cl.usageError(err, "-user, -expires and -read-only go with token add");
  if (o.usersPath.empty()) {
    auto p = defaultUsersPath();
    if (!p)
      return failed(err, fmt::format("no configuration folder for the users file ({}): pass -users",
                                     p.error().message()));
    o.usersPath = *p;
  }
  if (verb == "list") return list(o.usersPath, now(), out, err);
  if (auto why = tokenNameProblem(pos[1]); !why.empty()) return cl.usageError(err, why);
  if (verb == "remove") return remove(o.usersPath, pos[1], err);
  if (o.user.empty())
    return cl.usageError(err, "token add needs -user ACCOUNT, the account the token acts as");
  if (auto why = nameProblem(o.user); !why.empty()) return cl.usageError(err, why);
  return add(o.usersPath, pos[1], o, now(), out, err);
}

}  // namespace km::plus::accounts
