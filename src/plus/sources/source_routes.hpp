#pragma once
// The API of several vCenters in one report, under /api/plus/sources:
//   GET  /api/plus/sources          the sources of the report
//   POST /api/plus/sources/connect  {server, username, password, fingerprint}: scan another vCenter
//   POST /api/plus/sources/import   a scan file as the body: add its sources
//   POST /api/plus/sources/remove   {origin}: take a source out of the report
//   POST /api/plus/sources/refresh  scan every added vCenter again
// Each change rebuilds the report and answers with the new list.
#include "edition/extension.hpp"
#include "edition/host.hpp"
#include "plus/activity/activity_log.hpp"
#include "plus/sources/source_set.hpp"

namespace km::plus::sources {

// What users add and remove is recorded in `activity` (may be null).
void addSourceRoutes(edition::Router& router, edition::Host& host, SourceSet& set,
                     activity::ActivityLog* activity = nullptr);

}  // namespace km::plus::sources
