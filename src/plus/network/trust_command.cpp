#include "plus/network/trust_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "plus/accounts/users_file.hpp"
#include "plus/commands/command_line.hpp"
#include "plus/network/trust_list.hpp"
#include "stores/files.hpp"

namespace km::plus::network {
namespace {

using commands::CommandLine;
using commands::failed;
using commands::kExitOk;

int add(const std::string& path, const std::string& server, const std::string& fingerprint, std::FILE* err) {
  auto file = readTrust(path);
  if (!file) return failed(err, file.error().message());
  bool replaced = false;
  for (auto& e : file->entries)
    if (e.server == server) e.fingerprint = fingerprint, replaced = true;
  if (!replaced) file->entries.push_back({server, fingerprint});
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty())
    if (auto st = stores::makeDirs(dir); !st) return failed(err, st.error().message());
  if (auto st = writeTrust(path, file->entries); !st) return failed(err, st.error().message());
  fmt::print(err, "{} the certificate of {} ({}) in {}; the team service trusts it for every user.\n",
             replaced ? "Replaced" : "Added", server, fingerprint, path);
  return kExitOk;
}

int remove(const std::string& path, const std::string& server, std::FILE* err) {
  auto file = readTrust(path);
  if (!file) return failed(err, file.error().message());
  auto& list = file->entries;
  auto it = std::find_if(list.begin(), list.end(), [&](const TrustEntry& e) { return e.server == server; });
  if (it == list.end()) return failed(err, fmt::format("{} is not in the trust list {}", server, path));
  list.erase(it);
  if (auto st = writeTrust(path, list); !st) return failed(err, st.error().message());
  fmt::print(err, "Removed {} from {}.\n", server, path);
  return kExitOk;
}

int list(const std::string& path, std::FILE* out, std::FILE* err) {
  auto file = readTrust(path);
  if (!file) return failed(err, file.error().message());
  for (const auto& p : file->problems) fmt::print(err, "{}: {}\n", path, p);
  for (const auto& e : file->entries) fmt::print(out, "{} {}\n", e.server, e.fingerprint);
  return kExitOk;
}

}  // namespace

int runTrust(const edition::Tools& tools, const std::vector<std::string>& args, std::FILE* out,
             std::FILE* err) {
  std::string usersPath;
  CommandLine cl(
      "trust", "add SERVER FINGERPRINT | remove SERVER | list [-users file]",
      "Keeps the vCenter certificates the team service (kestrelmark-plus -network) trusts for\n"
      "every user, in the file trusted beside the users file. A listed server's certificate needs\n"
      "no confirmation, and any other certificate for it is refused.\n"
      "  add SERVER FINGERPRINT  trusts the certificate with that SHA-256 fingerprint for SERVER\n"
      "                          (host or host:port); check it with the vCenter first\n"
      "  remove SERVER           trusts no listed certificate for SERVER any more\n"
      "  list                    lists the servers and fingerprints");
  cl.text("users",
          "the users file, beside which the list is kept (default: users in the program's "
          "configuration folder)",
          &usersPath);
  if (auto o = cl.parse(args, out, err); o != CommandLine::Outcome::kRun) return CommandLine::exitCode(o);
  const auto& pos = cl.positional();
  if (pos.empty()) return cl.usageError(err, "say add, remove or list");
  const std::string& verb = pos[0];
  const size_t want = verb == "add" ? 3 : verb == "remove" ? 2 : verb == "list" ? 1 : 0;
  if (!want) return cl.usageError(err, fmt::format("unknown trust command {}", verb));
  if (pos.size() != want)
    return cl.usageError(err, verb == "add"      ? "trust add takes a server and a fingerprint"
                              : verb == "remove" ? "trust remove takes one server"
                                                 : "trust list takes no arguments");
  if (usersPath.empty()) {
    auto p = accounts::defaultUsersPath();
    if (!p)
      return failed(err, fmt::format("no configuration folder for the trust list ({}): pass -users",
                                     p.error().message()));
    usersPath = *p;
  }
  const std::string path = trustPathFor(usersPath);
  if (verb == "list") return list(path, out, err);
  auto key = tools.serverKey(pos[1]);
  if (!key) return cl.usageError(err, key.error().message());
  if (verb == "remove") return remove(path, *key, err);
  auto fp = tools.parseFingerprint(pos[2]);
  if (!fp || fp->empty()) return cl.usageError(err, fp ? "a fingerprint is required" : fp.error().message());
  return add(path, *key, *fp, err);
}

}  // namespace km::plus::network
