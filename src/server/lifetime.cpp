#include "server/lifetime.hpp"

#include <charconv>
#include <map>

#include "base/text.hpp"
#include "server/respond.hpp"
#include "server/state_answer.hpp"

namespace km::server {

namespace {

constexpr std::string_view kNoStore = "preferences are kept by the browser here";
constexpr std::string_view kBadPrefs = "preferences must be a theme and a Recent list of server and username";

// POST /api/prefs: "theme" and "recent", nothing else (names matched without
// regard to case); absent or null leaves a value unchanged.
struct PrefsUpdate {
  std::optional<std::string> theme;
  std::optional<std::vector<stores::prefs::Recent>> recent;
  // Per view the hidden columns; an empty list shows them all again.
  std::optional<std::map<std::string, std::vector<std::string>>> columns;
};

bool knownKey(std::string_view k, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (base::equalFold(k, n)) return true;
  return false;
}

// Returns false only for a value that is neither null nor text. Null counts as success and leaves
// out as it was, so a null server name in a Recent entry stays empty.
bool readText(const boost::json::value& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = std::string(v.as_string().data(), v.as_string().size());
  return true;
}

// An empty result means a malformed body, which handleSetPrefs answers with 400, while an update
// with no field set is valid and changes nothing. One unknown key or wrong type refuses the whole
// body. Only the shape is checked here; limits and allowed values are left to handleSetPrefs.
std::optional<PrefsUpdate> parsePrefsUpdate(const boost::json::value& v) {
  PrefsUpdate u;
  if (v.is_null()) return u;
  if (!v.is_object()) return std::nullopt;
  for (const auto& kv : v.as_object()) {
    std::string_view key(kv.key().data(), kv.key().size());
    const auto& val = kv.value();
    if (base::equalFold(key, "theme")) {
      if (val.is_null()) {
        // Resets instead of just skipping, because the same name can come twice in different case:
        // "theme":"x" followed by "THEME":null ends as no change.
        u.theme.reset();
        continue;
      }
      std::string t;
      if (!readText(val, t)) return std::nullopt;
      u.theme = std::move(t);
    } else if (base::equalFold(key, "recent")) {
      if (val.is_null()) {
        u.recent.reset();
        continue;
      }
      if (!val.is_array()) return std::nullopt;
      std::vector<stores::prefs::Recent> list;
      for (const auto& item : val.as_array()) {
        stores::prefs::Recent r;
        if (item.is_null()) {
          // A null item is kept as an entry with both names empty, which leaves the decision to
          // validRecent.
          list.push_back(r);
          continue;
        }
        if (!item.is_object()) return std::nullopt;
        for (const auto& m : item.as_object()) {
          std::string_view k(m.key().data(), m.key().size());
          if (!knownKey(k, {"server", "username"})) return std::nullopt;
          if (!readText(m.value(), base::equalFold(k, "server") ? r.server : r.username)) return std::nullopt;
        }
        list.push_back(std::move(r));
      }
      u.recent = std::move(list);
    } else if (base::equalFold(key, "columns")) {
      if (val.is_null()) continue;
      if (!val.is_object()) return std::nullopt;
      std::map<std::string, std::vector<std::string>> views;
      for (const auto& entry : val.as_object()) {
        if (!entry.value().is_array()) return std::nullopt;
        std::vector<std::string> names;
        for (const auto& n : entry.value().as_array()) {
          if (!n.is_string()) return std::nullopt;
          names.push_back(std::string(n.as_string().data(), n.as_string().size()));
        }
        // View names are kept exactly as sent, unlike the member names above, which match in any
        // case.
        views[std::string(entry.key().data(), entry.key().size())] = std::move(names);
      }
      u.columns = std::move(views);
    } else {
      return std::nullopt;
    }
  }
  return u;
}

}  // namespace

void LifetimeEndpoints::handlePrefs(http::ResponseWriter& w, http::Request&) {
  if (!prefs_) {
    writeError(w, 404, kNoStore);
    return;
  }
  auto p = readPrefs(*prefs_, log_);
  writeJSON(w, 200, [&](base::JsonWriter& j) { stores::prefs::writePrefs(j, p); });
}

void LifetimeEndpoints::handleSetPrefs(http::ResponseWriter& w, http::Request& r) {
  if (!prefs_) {
    writeError(w, 404, kNoStore);
    return;
  }
  auto body = readJSON(r, 16384);
  if (!body) {
    if (base::is(body.error(), http::errBodyTooLarge))
      writeError(w, 413, "request body too large");
    else
      writeError(w, 400, kBadPrefs);
    return;
  }
  auto update = parsePrefsUpdate(*body);
  if (!update) {
    writeError(w, 400, kBadPrefs);
    return;
  }
  // All content checks come before the update, so a refused request leaves the stored preferences
  // as they were, even if only one of its parts was wrong.
  if (update->theme && !stores::prefs::validTheme(*update->theme)) {
    writeError(w, 400, "unknown theme");
    return;
  }
  if (update->recent) {
    // A list of exactly kMaxRecent entries still passes.
    if (update->recent->size() > stores::prefs::kMaxRecent) {
      writeError(w, 400, "too many Recent connections");
      return;
    }
    for (const auto& e : *update->recent) {
      if (!prefs_->validRecent(e.server, e.username)) {
        writeError(w, 400, "a Recent connection is not a server and username");
        return;
      }
    }
  }
  if (update->columns) {
    for (const auto& [view, names] : *update->columns) {
      if (!stores::prefs::validHiddenColumns(view, names)) {
        writeError(w, 400, "hidden columns must be distinct column names of a view");
        return;
      }
    }
  }
  // Theme and Recent are replaced whole, but columns are merged view by view. If "a" hides x and
  // "b" hides y, sending {"a":[]} removes the entry for "a" and leaves "b" alone. Erasing keeps
  // views with nothing hidden from piling up as empty lists.
  auto st = prefs_->update([&](stores::prefs::Prefs& p) {
    if (update->theme) p.theme = *update->theme;
    if (update->recent) p.recent = *update->recent;
    if (update->columns) {
      for (const auto& [view, names] : *update->columns) {
        if (names.empty())
          p.columns.erase(view);
        else
          p.columns[view] = names;
      }
    }
  });
  if (!st) {
    log_.warn("could not save the preferences", {{"err", st.error().message()}});
    writeError(w, 500, "could not save the preferences");
    return;
  }
  // Read back from the store, so the answer also carries the preferences this request did not
  // touch.
  auto p = readPrefs(*prefs_, log_);
  writeJSON(w, 200, [&](base::JsonWriter& j) { stores::prefs::writePrefs(j, p); });
}

void LifetimeEndpoints::handleLogs(http::ResponseWriter& w, http::Request& r) {
  if (network_) {
    // The log stays on the server; it is not handed to browsers.
    writeJSONText(w, 200, R"json({"entries":[],"last":0,"serverLog":true})json");
    return;
  }
  std::vector<log::Entry> entries;
  uint64_t last = 0;
  if (logs_) {
    uint64_t after = 0;
    std::string a = r.query("after");
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(a.data(), a.data() + a.size(), v);
    if (!a.empty() && ec == std::errc() && p == a.data() + a.size()) after = v;
    auto page = logs_->since(after, 1000);
    entries = std::move(page.entries);
    last = page.next;
  }
  writeJSON(w, 200, [&](base::JsonWriter& j) {
    j.beginObject();
    j.key("entries");
    j.beginArray();
    for (const auto& e : entries) log::writeEntry(j, e);
    j.endArray();
    j.key("last");
    j.u64(last);
    j.endObject();
  });
}

void LifetimeEndpoints::handlePing(http::ResponseWriter& w, http::Request&) { w.writeHeader(204); }

// Network mode is tested first, so a network service answers 403 whether or not a quit callback
// exists.
void LifetimeEndpoints::handleQuit(http::ResponseWriter& w, http::Request&) {
  if (network_) {
    writeError(w, 403, "a network service can't be quit from the browser; stop the service on the server");
    return;
  }
  if (!onQuit_) {
    writeError(w, 501, "quit is not available");
    return;
  }
  log_.info("quit requested from the browser");
  // The zero length makes the answer complete without a body. It is flushed before the quit
  // callback starts, since shutting down could otherwise cut the connection before the browser has
  // its 202.
  w.header().set("Content-Length", "0");
  w.writeHeader(202);
  // A failed write means the client has gone; the connection sees it and closes.
  (void)w.flush();
  // Handed to the task runner and not called here, so that this handler can return while the
  // program shuts down.
  tasks_.start(onQuit_);
}

void LifetimeEndpoints::routes(Router& api) {
  api.schema("Prefs", R"json({"type":"object","required":["theme","recent"],"properties":{
      "theme":{"enum":["system","light","dark"]},
      "recent":{"type":["array","null"],"items":{"type":"object","required":["server","username"],
        "properties":{"server":{"type":"string"},"username":{"type":"string"}}}},
      "columns":{"type":"object","description":"per view id, the columns hidden",
        "additionalProperties":{"type":"array","items":{"type":"string"}}}}})json");
  const Answer noStore = errorAnswer(404, "no preferences file (network mode, or no configuration folder)");
  api.handle("GET /api/prefs",
             {.summary = "The saved preferences: theme, recent connections, hidden columns",
              .answers = {{200, "the preferences", schemaRef("Prefs")}, noStore}},
             [this](http::ResponseWriter& w, http::Request& r) { handlePrefs(w, r); });
  api.handle("POST /api/prefs",
             {.summary = "Changes the preferences given; the others stay",
              .body = {{"what changes",
                        R"json({"type":"object","properties":{"theme":{"enum":["system","light","dark"]},
                         "recent":{"type":"array","items":{"type":"object","properties":{"server":{"type":"string"},
                         "username":{"type":"string"}}}},"columns":{"type":"object",
                         "additionalProperties":{"type":"array","items":{"type":"string"}}}}})json",
                        "application/json", true}},
              .answers = {{200, "the preferences now", schemaRef("Prefs")},
                          errorAnswer(400, "not a change of the preferences"),
                          noStore,
                          errorAnswer(413, "request body too large"),
                          errorAnswer(500, "could not save the preferences")}},
             [this](http::ResponseWriter& w, http::Request& r) { handleSetPrefs(w, r); });
  api.handle(
      "GET /api/logs",
      {.summary =
           "The program's log records after a sequence number (in network mode the log stays on the server)",
       .params = {{"after", "only the records after this one",
                   R"json({"type":"string","pattern":"^[0-9]*$"})json", true, false}},
       .answers = {{200, "up to 1,000 records",
                    R"json({"type":"object","required":["entries","last"],"properties":{
                           "entries":{"type":"array","items":{"type":"object","required":["seq","time","level","msg","attrs"],
                           "properties":{"seq":{"type":"integer"},"time":{"type":"string","format":"date-time"},
                           "level":{"enum":["DEBUG","INFO","WARN","ERROR"]},"msg":{"type":"string"},"attrs":{"type":"string"}}}},
                           "last":{"type":"integer","minimum":0,"description":"ask again with after= this"},
                           "serverLog":{"const":true}}})json"}}},
      [this](http::ResponseWriter& w, http::Request& r) { handleLogs(w, r); });
  api.handle("POST /api/ping",
             {.summary = "Tells the program a page is still open", .answers = {{204, "seen"}}},
             [this](http::ResponseWriter& w, http::Request& r) { handlePing(w, r); });
  api.handle("POST /api/quit",
             {.summary = "Ends the program (desktop mode)",
              .answers = {{202, "the program is ending"},
                          errorAnswer(403, "a network service can't be quit from the browser"),
                          errorAnswer(501, "quit is not available")}},
             [this](http::ResponseWriter& w, http::Request& r) { handleQuit(w, r); });
}

}  // namespace km::server
