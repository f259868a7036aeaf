#pragma once
// What an account that may only read is refused: every request that changes
// what others see or what is kept.
#include <string_view>

namespace km::plus::accounts {

inline constexpr std::string_view kReadOnlyRefusal = "this account may only read";

// Whether a request with this method and path (as sent, without the query)
// may change the shared report, the history, the schedules or the program's
// files. Reads answer false; anything not known to be a read answers true.
bool changesState(std::string_view method, std::string_view path);

}  // namespace km::plus::accounts
