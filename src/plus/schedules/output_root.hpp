#pragma once
// The one folder a team service's schedules write into: the administrator's
// -schedule-dir. A schedule names a folder under it by a relative path; a path
// that leaves it (absolute, "..", or a symbolic link out of it) is refused.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace km::plus::schedules {

// Why `folder` cannot name a folder under the root ("" when it can; "" itself
// names the root).
std::string relativeFolderProblem(std::string_view folder);

// The folder to write into: `folder` under `root`, both made when missing
// (owner-only), and still under `root` once every link is followed.
base::Result<std::string> folderUnder(const std::string& root, const std::string& folder);

}  // namespace km::plus::schedules
