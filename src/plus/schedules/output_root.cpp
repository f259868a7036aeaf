#include "plus/schedules/output_root.hpp"

#include <filesystem>

#include "stores/files.hpp"

namespace km::plus::schedules {

std::string relativeFolderProblem(std::string_view folder) {
  if (!folder.empty() && folder.front() == '/')
    return "the folder must be a path relative to the service's schedule folder (-schedule-dir)";
  if (folder.find('\0') != std::string_view::npos || folder.find('\\') != std::string_view::npos)
    return "the folder may not hold \"\\\" or a NUL character";
  for (const auto& part : std::filesystem::path(folder))
    if (part == "..") return "the folder may not lead out of the service's schedule folder (\"..\")";
  return "";
}

base::Result<std::string> folderUnder(const std::string& root, const std::string& folder) {
  namespace fs = std::filesystem;
  if (auto why = relativeFolderProblem(folder); !why.empty()) return base::fail(why);
  if (auto st = stores::makeDirs(root); !st) return base::fail(st.error());
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return base::fail("the schedule folder " + root + ": " + ec.message());
  fs::path wanted = base / folder;
  if (auto st = stores::makeDirs(wanted.string()); !st) return base::fail(st.error());
  fs::path real = fs::canonical(wanted, ec);
  if (ec) return base::fail("the folder " + wanted.string() + ": " + ec.message());
  auto [end, rest] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
  if (end != base.end() || !fs::is_directory(real, ec))
    return base::fail("the folder " + folder + " leads out of the service's schedule folder " + root);
  return real.string();
}

}  // namespace km::plus::schedules
