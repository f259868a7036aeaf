/*
 * Answers with one JSON object that describes the program's present state. StateAnswer::write
 * first copies what it needs out of the report state, the live scan, the sign-in record, the
 * extension and the preferences, and only then writes the object from those copies. Parts that do
 * not apply are left out as keys, while version, edition, loaded, busy, live and viewCount are
 * present in every answer.
 */
#include "server/state_answer.hpp"

#include "inventory/fields.hpp"
#include "server/respond.hpp"
#include "server/version.hpp"

namespace km::server {

// A read error does not fail the answer: it is logged, and the preferences the store returned
// beside it are used.
stores::prefs::Prefs readPrefs(stores::prefs::Store& store, const log::Logger& log) {
  auto got = store.get();
  if (got.err) log.warn("could not read the preferences file", {{"err", got.err->message()}});
  return got.prefs;
}

namespace {
// Writes one inventory record through its field list.
struct FieldWriter {
  base::JsonWriter& j;
  // inventory::fields calls this object once per field, and the value's type picks the overload.
  // An empty text is dropped only when the field asks for it.
  void operator()(std::string_view k, const std::string& v, bool omitEmpty = false) {
    if (omitEmpty && v.empty()) return;
    j.member(k, v);
  }
  void operator()(std::string_view k, const int64_t& v, bool omitEmpty = false) {
    if (omitEmpty && v == 0) return;
    j.key(k);
    j.i64(v);
  }
  // The flag is ignored for times, so the key is written whatever the value.
  void operator()(std::string_view k, const base::Time& v, bool = false) { j.member(k, v); }
};

void writeSource(base::JsonWriter& j, const inventory::Source& s) {
  j.beginObject();
  FieldWriter fw{j};
  inventory::fields(s, fw);
  j.endObject();
}
}  // namespace

void StateAnswer::write(http::ResponseWriter& w, const http::Request& req) const {
  SessionPtr live;
  // The session is taken inside the callback so that it belongs to the same moment as the
  // inventory and report. This also keeps the lock order: report state first, live scan second.
  ReportState::Shown shown = reports_.shown([&] { live = live_.session(); });
  const InventoryPtr& s = shown.inventory;
  const ReportPtr& r = shown.report;
  // Read after the snapshot, so a scan that starts or ends in between shows here before it shows
  // in the inventory.
  bool isBusy = live_.busy();
  std::optional<std::vector<std::string>> pend = reports_.pending();
  std::vector<std::string> signedIn;
  if (logins_) signedIn = logins_->users(now_());
  std::vector<std::string> scripts;
  edition::JsonValue extState;
  if (edition_.ext) {
    scripts = edition_.ext->scripts();
    extState = edition_.ext->state();
  }
  std::optional<stores::prefs::Prefs> p;
  if (prefs_) p = readPrefs(*prefs_, log_);
  writeJSON(w, 200, [&](base::JsonWriter& j) {
    j.beginObject();
    j.member("version", appVersion());
    j.key("edition");
    j.beginObject();
    j.member("name", edition_.name);
    if (!scripts.empty()) {
      j.key("scripts");
      j.beginArray();
      for (const auto& name : scripts) j.str("/ext/" + name);
      j.endArray();
    }
    j.endObject();
    if (logins_) {
      j.member("network", true);
      if (!req.user().empty()) j.member("user", req.user());
      if (!signedIn.empty()) {
        j.key("users");
        j.beginArray();
        for (const auto& u : signedIn) j.str(u);
        j.endArray();
      }
    }
    j.member("loaded", s != nullptr);
    j.member("busy", isBusy);
    j.member("live", live != nullptr);
    if (s) {
      j.key("source");
      writeSource(j, s->Source);
    }
    j.key("viewCount");
    j.i64(s && r ? static_cast<int64_t>(r->viewCount()) : 0);
    // No list and an empty list look the same to the client: the key is missing.
    if (pend && !pend->empty()) {
      j.key("pending");
      j.beginArray();
      for (const auto& id : *pend) j.str(id);
      j.endArray();
    }
    if (extState) {
      j.key("ext");
      // The extension writes the value itself, and it must be exactly one, since its key is
      // already out.
      extState(j);
    }
    if (p) {
      j.key("prefs");
      stores::prefs::writePrefs(j, *p);
    }
    j.endObject();
  });
}

}  // namespace km::server
