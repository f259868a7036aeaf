#pragma once
// The `token` command: add, remove and list the API tokens of the team
// service, kept in the tokens file beside the users file.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/time.hpp"

namespace km::plus::accounts {

inline constexpr const char* kTokenSummary = "add, remove or list the API tokens of the team service";

// `args` are those after "token"; `now` gives the time a token is made.
int runToken(const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
             const std::function<base::Time()>& now = base::Time::now);

}  // namespace km::plus::accounts
