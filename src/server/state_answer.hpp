#pragma once
// The state answer (GET /api/state, and what a scan, an import, the demo and
// a disconnect answer with): the program, the edition, who is signed in, what
// is loaded, whether a scan runs and the saved preferences.
#include <memory>

#include "edition/edition.hpp"
#include "log/logger.hpp"
#include "server/http.hpp"
#include "server/live_scan.hpp"
#include "server/login.hpp"
#include "server/report_state.hpp"
#include "stores/prefs.hpp"

namespace km::server {

// Reads the preferences, logging a read error.
stores::prefs::Prefs readPrefs(stores::prefs::Store& store, const log::Logger& log);

class StateAnswer {
 public:
  // `logins` is network mode's sign-in record (null in link mode); `prefs` is
  // the preferences store (null when the browser keeps them).
  StateAnswer(const ReportState& reports, const LiveScan& live, const edition::Edition& edition,
              Logins* logins, std::shared_ptr<stores::prefs::Store> prefs, const log::Logger& log,
              std::function<base::Time()> now)
      : reports_(reports),
        live_(live),
        edition_(edition),
        logins_(logins),
        prefs_(std::move(prefs)),
        log_(log),
        now_(std::move(now)) {}

  void write(http::ResponseWriter& w, const http::Request& r) const;

 private:
  const ReportState& reports_;
  const LiveScan& live_;
  const edition::Edition& edition_;
  Logins* logins_;
  std::shared_ptr<stores::prefs::Store> prefs_;
  const log::Logger& log_;
  std::function<base::Time()> now_;
};

}  // namespace km::server
