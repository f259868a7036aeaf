#pragma once
// The `user` command: add, remove and list the accounts of the users file.
#include <cstdio>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace km::plus::accounts {

inline constexpr const char* kUserSummary = "add, remove, list or unlock the accounts of the team service";

// `args` are those after "user". The password of `add` comes from `in`:
// asked twice without echo at a terminal, one line from a pipe.
int runUser(const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err);

// The password for a new account, read from `in` as above.
base::Result<std::string> readNewPassword(std::FILE* in, std::FILE* err);

}  // namespace km::plus::accounts
