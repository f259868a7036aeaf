/*
 * Keeps server-to-fingerprint pins in a JSON file or, when the path is empty, in a map. Reads and
 * writes both go through load(), which drops entries that fail the key or fingerprint check; set()
 * then adds one pin and writes the whole set back with encode(). A mutex is held for the length of
 * each get(), all() and set(), so the read and the write inside one set() cannot interleave with
 * another call on the same store.
 */
#include "stores/pins.hpp"

#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "stores/files.hpp"

namespace km::stores::pins {

const base::ErrorId errInvalidPin{"not a server and fingerprint"};
const base::ErrorId errTooManyPins{"too many trusted certificates are saved; remove some from the file"};

namespace {

// Length counts in bytes, not characters. load() and set() share this test, so a key that set()
// stores is one that load() accepts again.
bool validKey(std::string_view key) { return !key.empty() && key.size() <= kMaxKeyBytes; }

// The `pins` members of the file, as written (names matched without regard
// to case; later members add to or, when null, clear earlier ones).
base::Result<std::map<std::string, std::string>> decode(const std::string& path, std::string_view data) {
  // Each rejection becomes a corrupt-file error, which set() tells apart from a failed read before
  // it starts over.
  auto bad = [&](std::string why) {
    return base::fail(corruptError(fmt::format("{} is not valid; ignored: {}", path, why)));
  };
  auto parsed = parseJson(data);
  if (!parsed) return bad(parsed.error().message());
  // JSON null is a valid file without members.
  if (parsed->is_null()) return std::map<std::string, std::string>();
  const boost::json::object* root = parsed->if_object();
  if (!root) return bad("the file does not hold a JSON object");
  std::map<std::string, std::string> pins;
  for (const auto& member : *root) {
    std::string_view name(member.key().data(), member.key().size());
    const boost::json::value& v = member.value();
    if (sameKey(name, "version")) {
      // Just the type is checked: a file with version 2 is read in the same way as one with
      // version 1.
      if (!v.is_null() && !v.is_int64()) return bad("version is not an integer");
    } else if (sameKey(name, "pins")) {
      if (v.is_null()) {
        pins.clear();
        continue;
      }
      const boost::json::object* obj = v.if_object();
      if (!obj) return bad("pins is not an object");
      for (const auto& pin : *obj) {
        // A null entry is passed over and does not remove a pin taken from an earlier member.
        if (pin.value().is_null()) continue;
        const boost::json::string* fp = pin.value().if_string();
        if (!fp) return bad("a pinned fingerprint is not a string");
        pins[base::utf8::sanitize(std::string_view(pin.key().data(), pin.key().size()))] =
            base::utf8::sanitize(std::string_view(fp->data(), fp->size()));
      }
    }
  }
  return pins;
}

}  // namespace

bool canonicalFingerprint(std::string_view s) {
  // 32 pairs of digits and 31 colons make 95 characters, with the colons at indexes 2, 5 and so on
  // up to 92.
  if (s.size() != 32 * 3 - 1) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

base::Result<std::string> defaultPath() { return defaultStorePath("pins.json"); }

Store::Store(std::string path, Valid valid) : path_(std::move(path)), valid_(std::move(valid)) {
  // Calling an empty std::function throws, so load() and set() rely on valid_ being filled here.
  if (!valid_) valid_ = canonicalFingerprint;
}

std::shared_ptr<Store> Store::memory(Valid valid) {
  return std::make_shared<Store>(std::string(), std::move(valid));
}

std::string encode(const std::map<std::string, std::string>& pins) {
  std::string out = "{\n  \"version\": 1,\n  \"pins\": {";
  bool first = true;
  for (const auto& [key, fp] : pins) {
    out.append(first ? "\n    " : ",\n    ");
    first = false;
    base::appendJsonString(out, key);
    out.append(": ");
    base::appendJsonString(out, fp);
  }
  out.append(first ? "}\n}\n" : "\n  }\n}\n");
  return out;
}

base::Result<std::map<std::string, std::string>> Store::load() const {
  if (path_.empty()) return mem_;
  auto data = readLimited(path_, kMaxFileBytes);
  if (!data) return base::fail(data.error());
  if (!*data) return std::map<std::string, std::string>();
  auto all = decode(path_, **data);
  if (!all) return all;
  std::map<std::string, std::string> pins;
  for (auto& [key, fp] : *all) {
    // Counts accepted entries alone, and the map is ordered, so a longer file yields its first
    // 1000 valid keys in ascending order.
    if (pins.size() >= kMaxPins) break;
    if (validKey(key) && valid_(fp)) pins.emplace(key, std::move(fp));
  }
  return pins;
}

base::Result<std::string> Store::get(std::string_view server) const {
  // load() takes no lock itself: set() calls it with mu_ held, and a std::mutex must not be locked
  // twice by one thread.
  std::lock_guard lock(mu_);
  auto pins = load();
  if (!pins) return base::fail(pins.error());
  auto it = pins->find(std::string(server));
  return it == pins->end() ? std::string() : it->second;
}

base::Result<std::map<std::string, std::string>> Store::all() const {
  std::lock_guard lock(mu_);
  return load();
}

base::Status Store::set(std::string_view server, std::string_view fingerprint) {
  if (!validKey(server) || !valid_(fingerprint))
    return base::fail(base::Error::withId(
        errInvalidPin, fmt::format("not a server and fingerprint: {}", base::quoted(server))));

  std::lock_guard lock(mu_);
  auto loaded = load();
  std::map<std::string, std::string> pins;
  if (loaded) {
    pins = std::move(*loaded);
  } else if (!isCorrupt(loaded.error())) {
    return base::fail(loaded.error());
  }
  // A corrupt file goes on from nothing, so this write replaces it.
  std::string key(server);
  // At 1000 pins a new server is refused, but a known one may still change its fingerprint.
  if (!pins.contains(key) && pins.size() >= kMaxPins) return base::fail(errTooManyPins);
  pins[key] = std::string(fingerprint);

  if (path_.empty()) {
    mem_ = std::move(pins);
    return {};
  }
  return writeAtomic(path_, ".pins-", encode(pins));
}

}  // namespace km::stores::pins
