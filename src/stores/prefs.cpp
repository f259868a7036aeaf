/*
 * Validates, reads and writes the preferences file. Reading is lenient: decode() rejects a file
 * for broken structure, and load() then keeps the values that pass the validators and drops the
 * others one by one. Writing is strict: update() loads, lets the callback change the copy, and
 * refuses the whole result if valid() finds one bad value. Both directions use the same
 * validators, so that what is written can be read back.
 */
#include "stores/prefs.hpp"

#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "base/utf8.hpp"
#include "stores/files.hpp"

namespace km::stores::prefs {

const base::ErrorId errInvalidPrefs{"not valid preferences"};

namespace {

// Format characters (category Cf).
bool isFormat(char32_t c) {
  static constexpr char32_t ranges[][2] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& r : ranges)
    if (c >= r[0] && c <= r[1]) return true;
  return false;
}

// Control (Cc), format (Cf), line or paragraph separator (Zl, Zp) or private use (Co).
bool refused(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0x2028 || c == 0x2029) return true;
  // The two private-use planes stop at FFFD because the last two code points of a plane, FFFE and
  // FFFF, are noncharacters.
  if ((c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0xFFFFD) || (c >= 0x100000 && c <= 0x10FFFD))
    return true;
  return isFormat(c);
}

// To find the last character it steps back over continuation bytes, at most three: for a text
// ending in E3 80 80 it goes back two bytes to E3, decodes a length of 3 and so lands exactly on
// the end.
bool spaceAtEnds(std::string_view s) {
  if (s.empty()) return false;
  size_t len;
  if (base::utf8::isSpace(base::utf8::decode(s, 0, len))) return true;
  // The last character starts at the last byte that is not a continuation byte.
  size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) --i;
  char32_t last = base::utf8::decode(s, i, len);
  if (i + len != s.size()) return false;  // an invalid tail, refused elsewhere
  return base::utf8::isSpace(last);
}

}  // namespace

bool validHiddenColumns(std::string_view view, const std::vector<std::string>& names) {
  if (view.empty() || view.size() > 64 || names.size() > kMaxHiddenColumns) return false;
  for (char c : view)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  for (size_t k = 0; k < names.size(); ++k) {
    const std::string& n = names[k];
    if (n.empty() || n.size() > kMaxColumnNameBytes || !base::utf8::valid(n)) return false;
    // Runs after the UTF-8 check, so each len is that of a whole character and the walk stops
    // exactly at the end of the name.
    for (size_t i = 0; i < n.size();) {
      size_t len;
      if (refused(base::utf8::decode(n, i, len))) return false;
      i += len;
    }
    // Comparing with the earlier names is enough to find a duplicate, and 64 names need at most
    // 2016 comparisons.
    for (size_t j = 0; j < k; ++j)
      if (names[j] == n) return false;
  }
  return true;
}

bool validTheme(std::string_view theme) { return theme == "system" || theme == "light" || theme == "dark"; }

bool validRecent(std::string_view server, std::string_view username, const ServerCheck& serverOK) {
  // An unset serverOK refuses every server instead of being called, which would throw; such a
  // store loads no Recent entries and writes none.
  if (server.empty() || spaceAtEnds(server) || !serverOK || !serverOK(server)) return false;
  if (username.empty() || username.size() > kMaxUsernameBytes || spaceAtEnds(username)) return false;
  if (!base::utf8::valid(username)) return false;
  for (size_t i = 0; i < username.size();) {
    size_t len;
    if (refused(base::utf8::decode(username, i, len))) return false;
    i += len;
  }
  return true;
}

// Writes the members of encode() without the version. The columns member is left out when the map
// is empty.
void writePrefs(base::JsonWriter& w, const Prefs& p) {
  w.beginObject();
  w.member("theme", p.theme);
  w.key("recent");
  w.beginArray();
  for (const Recent& r : p.recent) {
    w.beginObject();
    w.member("server", r.server);
    w.member("username", r.username);
    w.endObject();
  }
  w.endArray();
  if (!p.columns.empty()) {
    w.key("columns");
    w.beginObject();
    for (const auto& [view, names] : p.columns) {
      w.key(view);
      w.beginArray();
      for (const std::string& n : names) w.str(n);
      w.endArray();
    }
    w.endObject();
  }
  w.endObject();
}

base::Result<std::string> defaultPath() { return defaultStorePath("prefs.json"); }

Store::Store(std::string path, ServerCheck serverOK)
    : path_(std::move(path)), serverOK_(std::move(serverOK)) {}

std::string encode(const Prefs& p);

bool Store::valid(const Prefs& p) const {
  if (!validTheme(p.theme) || p.recent.size() > kMaxRecent) return false;
  for (const Recent& r : p.recent)
    if (!validRecent(r.server, r.username)) return false;
  // Counts within their limits can still make too large a file: 64 views of 64 names of 128 bytes
  // are 524288 bytes against the 65536 allowed, so the encoded size is measured as well.
  if (p.columns.size() > kMaxColumnViews) return false;
  // validHiddenColumns() accepts an empty list, so it is excluded here; a view with nothing hidden
  // must be absent from the map.
  for (const auto& [view, names] : p.columns)
    if (names.empty() || !validHiddenColumns(view, names)) return false;
  // The file must stay readable.
  return encode(p).size() <= kMaxFileBytes;
}

std::string encode(const Prefs& p) {
  std::string out = "{\n  \"version\": 1,\n  \"theme\": ";
  base::appendJsonString(out, p.theme);
  out.append(",\n  \"recent\": [");
  bool first = true;
  for (const Recent& r : p.recent) {
    out.append(first ? "\n    {\n      \"server\": " : ",\n    {\n      \"server\": ");
    first = false;
    base::appendJsonString(out, r.server);
    out.append(",\n      \"username\": ");
    base::appendJsonString(out, r.username);
    out.append("\n    }");
  }
  out.append(first ? "]" : "\n  ]");
  if (!p.columns.empty()) {
    out.append(",\n  \"columns\": {");
    bool firstView = true;
    for (const auto& [view, names] : p.columns) {
      out.append(firstView ? "\n    " : ",\n    ");
      firstView = false;
      base::appendJsonString(out, view);
      out.append(": [");
      for (size_t i = 0; i < names.size(); ++i) {
        if (i) out.append(", ");
        base::appendJsonString(out, names[i]);
      }
      out.push_back(']');
    }
    out.append("\n  }");
  }
  out.append("\n}\n");
  return out;
}

namespace {

// What decode() found, with shapes checked but not values. The theme starts out empty, not as
// "system", so load() leaves the default in place when the file names none.
struct FileFormat {
  std::string theme;
  std::vector<Recent> recent;
  std::map<std::string, std::vector<std::string>> columns;
};

// The file's members as written (names matched without regard to case; a
// later member replaces an earlier one).
base::Result<FileFormat> decode(const std::string& path, std::string_view data) {
  auto bad = [&](std::string why) {
    return base::fail(corruptError(fmt::format("{} is not valid; ignored: {}", path, why)));
  };
  auto str = [](const boost::json::string& s) {
    return base::utf8::sanitize(std::string_view(s.data(), s.size()));
  };
  auto parsed = parseJson(data);
  if (!parsed) return bad(parsed.error().message());
  // JSON null is a valid file without members.
  if (parsed->is_null()) return FileFormat{};
  const boost::json::object* root = parsed->if_object();
  if (!root) return bad("the file does not hold a JSON object");
  FileFormat f;
  for (const auto& member : *root) {
    std::string_view name(member.key().data(), member.key().size());
    const boost::json::value& v = member.value();
    if (sameKey(name, "version")) {
      if (!v.is_null() && !v.is_int64()) return bad("version is not an integer");
    } else if (sameKey(name, "theme")) {
      // Null leaves an earlier theme standing, whereas for recent below it empties the list.
      if (v.is_null()) continue;
      const boost::json::string* s = v.if_string();
      if (!s) return bad("theme is not a string");
      f.theme = str(*s);
    } else if (sameKey(name, "recent")) {
      f.recent.clear();
      if (v.is_null()) continue;
      const boost::json::array* list = v.if_array();
      if (!list) return bad("recent is not a list");
      for (const boost::json::value& item : *list) {
        Recent r;
        // A null item becomes a blank entry, which validRecent() later drops for its empty server.
        if (!item.is_null()) {
          const boost::json::object* obj = item.if_object();
          if (!obj) return bad("a recent entry is not an object");
          for (const auto& field : *obj) {
            std::string_view fname(field.key().data(), field.key().size());
            std::string* target = sameKey(fname, "server")     ? &r.server
                                  : sameKey(fname, "username") ? &r.username
                                                               : nullptr;
            if (!target || field.value().is_null()) continue;
            const boost::json::string* s = field.value().if_string();
            if (!s)
              return bad(target == &r.server ? "a recent server is not a string"
                                             : "a recent username is not a string");
            *target = str(*s);
          }
        }
        f.recent.push_back(std::move(r));
      }
    } else if (sameKey(name, "columns")) {
      // Entries that are not lists of texts are dropped one by one.
      f.columns.clear();
      // A columns member of the wrong type counts as no columns and is not an error, so it does
      // not cost the user the theme and Recent.
      const boost::json::object* views = v.if_object();
      if (!views) continue;
      for (const auto& entry : *views) {
        const boost::json::array* list = entry.value().if_array();
        if (!list) continue;
        std::vector<std::string> names;
        bool texts = true;
        for (const auto& n : *list) {
          const boost::json::string* s = n.if_string();
          if (!s) {
            texts = false;
            break;
          }
          // Taken byte for byte, unlike the theme and Recent, which go through sanitize();
          // validHiddenColumns() judges the name as it stands.
          names.push_back(std::string(s->data(), s->size()));
        }
        // One item that is not a text drops its whole view: ["a", 3] leaves nothing, not "a".
        if (texts) f.columns[std::string(entry.key().data(), entry.key().size())] = std::move(names);
      }
    }
  }
  return f;
}

}  // namespace

Store::Loaded Store::load() const {
  Loaded out;
  auto data = readLimited(path_, kMaxFileBytes);
  if (!data) {
    out.err = data.error();
    return out;
  }
  if (!*data) return out;
  auto f = decode(path_, **data);
  if (!f) {
    out.err = f.error();
    return out;
  }
  if (validTheme(f->theme)) out.prefs.theme = f->theme;
  for (Recent& r : f->recent) {
    // The limit counts accepted entries: with six in the file and just the first invalid, the
    // other five are kept.
    if (out.prefs.recent.size() >= kMaxRecent) break;
    if (validRecent(r.server, r.username)) out.prefs.recent.push_back(std::move(r));
  }
  for (auto& [view, names] : f->columns) {
    if (out.prefs.columns.size() >= kMaxColumnViews) break;
    if (!names.empty() && validHiddenColumns(view, names)) out.prefs.columns.emplace(view, std::move(names));
  }
  return out;
}

Store::Loaded Store::get() const {
  std::lock_guard lock(mu_);
  return load();
}

base::Status Store::update(const std::function<void(Prefs&)>& change) {
  // Held from the read to the write, so two updates through this store cannot overwrite each
  // other's change. The callback runs under the lock and must not call get() or update() on this
  // store.
  std::lock_guard lock(mu_);
  Loaded loaded = load();
  // A failed read stops here, because writing the defaults then would replace preferences that may
  // still be intact.
  if (loaded.err && !isCorrupt(*loaded.err)) return base::fail(*loaded.err);
  Prefs p = loaded.err ? Prefs{} : std::move(loaded.prefs);
  if (change) change(p);
  // Nothing is trimmed to fit: a callback that adds an entry to a full Recent list must remove
  // one, as six entries fail.
  if (!valid(p)) return base::fail(errInvalidPrefs);
  return writeAtomic(path_, ".prefs-", encode(p));
}

}  // namespace km::stores::prefs
