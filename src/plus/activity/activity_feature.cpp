#include "plus/activity/activity_feature.hpp"

#include <charconv>

#include "plus/history/listing.hpp"

namespace km::plus::activity {

namespace {

void writeEntry(base::JsonWriter& w, const Entry& e) {
  w.beginObject();
  w.member("seq", e.seq);
  history::timeMember(w, "at", e.at);
  w.member("account", e.account);
  w.member("action", e.action);
  w.member("detail", e.detail);
  w.member("shared", changesReport(e.action));
  w.endObject();
}

}  // namespace

void ActivityFeature::routes(edition::Router& router, edition::Host& host) {
  host_ = &host;
  log_->useLogger(host.log());
  history::Keeper* keeper = history_ ? history_->keeper() : nullptr;
  // attach logs its own failure; the activity then stays in memory only.
  if (keeper && keeper->store()) (void)log_->attach(keeper->path(), history_->retention().keepDays);
  router.handle(
      "GET /api/plus/activity",
      {.summary = "Who did what: the newest entries of the team's activity, or those after a seq",
       .params = {{"after", "only the entries recorded after this seq, oldest first (held in memory)",
                   R"json({"type":"string","pattern":"^[0-9]+$"})json", true, false}},
       .answers = {{200, "the entries",
                    R"json({"type":"object","required":["persistent","last","entries"],"properties":{
                    "persistent":{"type":"boolean","description":"kept in the history database"},
                    "last":{"type":"integer","description":"the seq of the newest entry"},
                    "entries":{"type":"array","items":{"type":"object",
                      "required":["seq","at","account","action","detail","shared"],"properties":{
                      "seq":{"type":"integer","description":"0 for an entry of an earlier run"},
                      "at":{"type":["string","null"],"format":"date-time"},
                      "account":{"type":"string","description":"empty in the private-link mode"},
                      "action":{"type":"string"},"detail":{"type":"string"},
                      "shared":{"type":"boolean","description":"it changed the report everyone shares"}}}}}})json"},
                   edition::errorAnswer(400, "after must be a whole number"),
                   edition::errorAnswer(500, "the history database could not be read")}},
      [this](edition::ResponseWriter& w, edition::Request& r) { list(w, r); });
}

edition::JsonValue ActivityFeature::state() {
  int64_t last = log_->last();
  return [last](base::JsonWriter& w) {
    w.beginObject();
    w.member("last", last);
    w.endObject();
  };
}

void ActivityFeature::close(const base::Context&) { log_->flush(); }

void ActivityFeature::list(edition::ResponseWriter& w, edition::Request& r) {
  std::vector<Entry> entries;
  if (r.hasQuery("after")) {
    std::string v = r.query("after");
    int64_t after = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), after);
    if (ec != std::errc() || end != v.data() + v.size() || after < 0)
      return host_->writeError(w, 400, "after must be a whole number");
    entries = log_->since(after);
  } else {
    auto got = log_->newest(kShown);
    if (!got) return host_->writeError(w, 500, got.error().message());
    entries = std::move(*got);
  }
  int64_t last = log_->last();
  bool persistent = log_->persistent();
  host_->writeJSON(w, 200, [&](base::JsonWriter& j) {
    j.beginObject();
    j.member("persistent", persistent);
    j.member("last", last);
    j.key("entries");
    j.beginArray();
    for (const Entry& e : entries) writeEntry(j, e);
    j.endArray();
    j.endObject();
  });
}

}  // namespace km::plus::activity
