#include "plus/history/listing.hpp"

namespace km::plus::history {

// An unset time becomes null, so the member is present either way.
void timeMember(base::JsonWriter& w, std::string_view key, const base::Time& t) {
  w.key(key);
  if (t.isZero())
    w.null();
  else
    w.time(t);
}

void writeJSON(base::JsonWriter& w, const Figures& f) {
  w.beginObject();
  // Names and order come from figureFields, so the figures of a scan and of its sources have the
  // same members.
  for (const auto& field : figureFields()) w.member(field.name, f.*field.member);
  w.endObject();
}

void writeJSON(base::JsonWriter& w, const SourceFigures& s) {
  w.beginObject();
  w.member("key", s.key);
  w.member("server", s.server);
  w.member("kind", s.kind);
  timeMember(w, "collectedAt", s.collectedAt);
  w.key("figures");
  writeJSON(w, s.figures);
  w.endObject();
}

void writeJSON(base::JsonWriter& w, const ScanInfo& s) {
  w.beginObject();
  w.member("id", s.id);
  w.member("kind", s.kind);
  w.member("server", s.server);
  timeMember(w, "collectedAt", s.collectedAt);
  timeMember(w, "keptAt", s.keptAt);
  w.member("takenAt", s.takenAt());
  w.member("fileBytes", s.fileBytes);
  if (s.filesComplete) w.member("filesComplete", *s.filesComplete);
  w.member("keptBy", s.keptBy);
  w.key("figures");
  writeJSON(w, s.figures);
  w.key("sources");
  w.beginArray();
  for (const auto& src : s.sources) writeJSON(w, src);
  w.endArray();
  w.endObject();
}

void writeJSON(base::JsonWriter& w, const Listing& l) {
  w.beginObject();
  w.member("on", l.on);
  w.member("off", l.off);
  w.member("file", l.file);
  w.member("keep", l.retention.keep);
  w.member("keepDays", l.retention.keepDays);
  w.member("generation", l.generation);
  w.member("waiting", l.waiting);
  w.key("scans");
  w.beginArray();
  for (const auto& s : l.scans) writeJSON(w, s);
  w.endArray();
  w.endObject();
}

}  // namespace km::plus::history
