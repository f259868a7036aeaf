#pragma once
// File rules shared by the local stores: the user's configuration folder,
// size-limited reading, atomic owner-only replacement, the indented JSON the
// stores write and the lenient member matching they read with.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace boost::json {
class value;
}

namespace km::stores {

// Why a store file was ignored (too large, not a regular file, not valid
// JSON). Callers tell it apart from other failures with base::as<CorruptError>.
struct CorruptError {
  std::string reason;
};
base::Error corruptError(std::string reason);
bool isCorrupt(const base::Error& err);

// The user's configuration folder: $XDG_CONFIG_HOME or ~/.config (on macOS
// ~/Library/Application Support). Fails when there is none.
base::Result<std::string> userConfigDir();
// <config folder>/kestrelmark/<file>.
base::Result<std::string> defaultStorePath(std::string_view file);
// The user's data folder: $XDG_DATA_HOME or ~/.local/share (on macOS
// ~/Library/Application Support). Fails when there is none.
base::Result<std::string> userDataDir();

// mkdir -p with 0700 for every folder it creates; existing folders keep
// their permissions.
base::Status makeDirs(const std::string& dir);

// The file's bytes, or nullopt when it does not exist. A path that is not a
// regular file, or a file of more than `limit` bytes, gives a CorruptError;
// any other failure to examine, open or read it is returned as it stands.
base::Result<std::optional<std::string>> readLimited(const std::string& path, size_t limit);

// Replaces `path` with `data` atomically: the folder is created with its
// parents (0700) when missing; the bytes go to a temporary file in the same
// folder named prefix + random + ".tmp" (0600), which is flushed to stable
// storage, closed and renamed over `path`. The temporary file never stays
// behind, and a failure leaves the old file untouched.
base::Status writeAtomic(const std::string& path, std::string_view tempPrefix, std::string_view data);

// Parses a store file. Errors carry the parser's message.
base::Result<boost::json::value> parseJson(std::string_view data);

// JSON member names as the stores match them: without regard to case.
bool sameKey(std::string_view member, std::string_view name);

// "op path: reason" for the current errno.
base::Error sysError(std::string_view op, const std::string& path, int err);

}  // namespace km::stores
