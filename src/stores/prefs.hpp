#pragma once
// The preferences store: the colour theme and the recently used servers
// ("Recent": server and user name, never a password), in the file
// "prefs.json" of the program's configuration folder. The file is read afresh
// at every call.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace km::stores::prefs {

inline constexpr size_t kMaxRecent = 5;
inline constexpr size_t kMaxUsernameBytes = 256;
inline constexpr size_t kMaxFileBytes = 65536;
// Hidden table columns: per view id, the names of the columns a user hid.
inline constexpr size_t kMaxColumnViews = 64;
inline constexpr size_t kMaxHiddenColumns = 64;
inline constexpr size_t kMaxColumnNameBytes = 128;

// "not valid preferences"
extern const base::ErrorId errInvalidPrefs;

struct Recent {
  std::string server;
  std::string username;
  friend bool operator==(const Recent&, const Recent&) = default;
};

struct Prefs {
  std::string theme = "system";
  std::vector<Recent> recent;
  std::map<std::string, std::vector<std::string>> columns;  // omitted when empty
  friend bool operator==(const Prefs&, const Prefs&) = default;
};

// {"theme":…,"recent":[{"server":…,"username":…},…]}, the form the server sends.
void writePrefs(base::JsonWriter& w, const Prefs& p);

// Accepts a server name (host name or IP address, optionally with a port):
// the server-name parser of the vSphere connection.
using ServerCheck = std::function<bool(std::string_view)>;

// Whether a Recent entry is acceptable: the server without white space at
// either end and accepted by `serverOK`; the user name 1 to 256 bytes of
// valid UTF-8 without white space at either end and without control, format,
// separator or private-use characters.
bool validRecent(std::string_view server, std::string_view username, const ServerCheck& serverOK);
bool validTheme(std::string_view theme);
// A view id (1 to 64 of a-z, 0-9 and "-") with at most 64 distinct column
// names, each 1 to 128 bytes of valid UTF-8 without control, format,
// separator or private-use characters.
bool validHiddenColumns(std::string_view view, const std::vector<std::string>& names);

// <config folder>/kestrelmark/prefs.json.
base::Result<std::string> defaultPath();

class Store {
 public:
  Store(std::string path, ServerCheck serverOK);

  const std::string& path() const { return path_; }

  struct Loaded {
    Prefs prefs;                     // the defaults when err is set
    std::optional<base::Error> err;  // a CorruptError when the file was ignored
  };
  Loaded get() const;

  // Loads (a corrupt file counts as the defaults), applies `change`,
  // validates and writes. Errors: a read failure other than corruption
  // (nothing written), errInvalidPrefs (nothing written), the write's error.
  base::Status update(const std::function<void(Prefs&)>& change);

  bool validRecent(std::string_view server, std::string_view username) const {
    return prefs::validRecent(server, username, serverOK_);
  }
  // The theme is one of the three names, at most 5 entries, each valid.
  bool valid(const Prefs& p) const;

 private:
  Loaded load() const;

  std::string path_;
  ServerCheck serverOK_;
  mutable std::mutex mu_;
};

// The file's text (version 1, indented, final line break).
std::string encode(const Prefs& p);

}  // namespace km::stores::prefs
