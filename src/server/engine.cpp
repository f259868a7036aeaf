/*
 * Builds a shared report from an inventory as of a given time and writes a report's overview as
 * JSON, with null when there is none.
 */
#include "report/build.hpp"
#include "report/overview.hpp"
#include "server/respond.hpp"
#include "server/views.hpp"

namespace km::server {

ReportBuilder engineBuilder() {
  return [](const InventoryPtr& inv, const base::Time& asOf) {
    return std::make_shared<report::Report>(report::Build(inv, asOf));
  };
}

void writeOverview(http::ResponseWriter& w, const report::Report& rep) {
  writeJSON(w, 200, [&](base::JsonWriter& j) {
    if (rep.Overview)
      report::writeJSON(j, *rep.Overview);
    else
      j.null();
  });
}

}  // namespace km::server
