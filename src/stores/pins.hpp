#pragma once
// The certificate pin store: server key -> SHA-256 fingerprint of a
// certificate the user chose to trust, in the file "pins.json" of the
// program's configuration folder, or in memory only. The file is read afresh
// at every call, so edits made while the program runs take effect.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace km::stores::pins {

inline constexpr size_t kMaxKeyBytes = 300;
inline constexpr size_t kMaxPins = 1000;
inline constexpr size_t kMaxFileBytes = 1048576;

// "not a server and fingerprint: %q" (the message names the key).
extern const base::ErrorId errInvalidPin;
// "too many trusted certificates are saved; remove some from the file"
extern const base::ErrorId errTooManyPins;

// Accepts a fingerprint that may be stored.
using Valid = std::function<bool(std::string_view)>;

// Whether `s` is a fingerprint in its canonical text form: 32 pairs of
// upper-case hexadecimal digits joined by ":".
bool canonicalFingerprint(std::string_view s);

// <config folder>/kestrelmark/pins.json.
base::Result<std::string> defaultPath();

class Store {
 public:
  // A store on a file.
  Store(std::string path, Valid valid);
  // A store that keeps its pins in memory only.
  static std::shared_ptr<Store> memory(Valid valid);

  // Empty for a memory-only store.
  const std::string& path() const { return path_; }

  // The pinned fingerprint, or "" when none. With an unreadable or corrupt
  // file the error (a CorruptError for the latter); callers then treat the
  // server as not pinned.
  base::Result<std::string> get(std::string_view server) const;

  // Pins `fingerprint` for `server`. A corrupt file is replaced by one
  // holding only the new pin; any other read failure writes nothing.
  base::Status set(std::string_view server, std::string_view fingerprint);

  // Every pin currently held (file read afresh).
  base::Result<std::map<std::string, std::string>> all() const;

 private:
  base::Result<std::map<std::string, std::string>> load() const;

  std::string path_;
  Valid valid_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> mem_;
};

// The file's text for a set of pins (indented, keys ascending, final line break).
std::string encode(const std::map<std::string, std::string>& pins);

}  // namespace km::stores::pins
