#pragma once
// The JSON forms of the history that the client reads: the kept scans with
// their figures, newest first, and whether history is on.
#include <string>
#include <vector>

#include "base/json.hpp"
#include "plus/history/store.hpp"

namespace km::plus::history {

// A time member, null when the time is unknown (zero).
void timeMember(base::JsonWriter& w, std::string_view key, const base::Time& t);

void writeJSON(base::JsonWriter& w, const Figures& f);
void writeJSON(base::JsonWriter& w, const SourceFigures& s);
void writeJSON(base::JsonWriter& w, const ScanInfo& s);

// The answer of the history list: {"on", "off", "file", "keep", "keepDays",
// "generation", "waiting", "scans"}; `off` is why history is off ("" when on).
struct Listing {
  bool on = false;
  std::string off;
  std::string file;
  Retention retention;
  int64_t generation = 0;
  int64_t waiting = 0;  // scans handed over and not stored yet
  std::vector<ScanInfo> scans;
};
void writeJSON(base::JsonWriter& w, const Listing& l);

}  // namespace km::plus::history
