#pragma once
// A sub-command of an edition ("kestrelmark <command> ..."), and the tools it
// is given.
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "edition/credentials.hpp"
#include "edition/session.hpp"
#include "log/logger.hpp"

namespace km::edition {

struct Tools {
  // Opens a vSphere session. A bad server name, an empty user name or a bad
  // fingerprint comes back as an InputError around the reason.
  std::function<base::Result<SessionPtr>(const base::Context& ctx, const Credentials& credentials)> connect;
  // The key a server name is trusted and allowed under (lower-case host,
  // ":" and the port, 443 when none), or why the name is not a server's.
  std::function<base::Result<std::string>(std::string_view name)> serverKey;
  // A certificate fingerprint in its canonical form (upper-case hex pairs
  // joined by ":"), or why it is not one.
  std::function<base::Result<std::string>(std::string_view text)> parseFingerprint;
  log::Logger log;
};

struct Command {
  std::string name;
  // One line for the usage.
  std::string summary;
  // Given the arguments after the command's name; gives the exit code.
  std::function<int(const base::Context& ctx, Tools& tools, const std::vector<std::string>& args,
                    std::FILE* out, std::FILE* errOut)>
      run;
};

}  // namespace km::edition
