#pragma once
// The `trust` command: the certificates the team service trusts for every
// user, kept in the trust list beside the users file.
#include <cstdio>
#include <string>
#include <vector>

#include "edition/command.hpp"

namespace km::plus::network {

inline constexpr const char* kTrustSummary =
    "add, remove or list the vCenter certificates the team service trusts";

// `args` are those after "trust"; `tools` reads server names and fingerprints.
int runTrust(const edition::Tools& tools, const std::vector<std::string>& args, std::FILE* out,
             std::FILE* err);

}  // namespace km::plus::network
