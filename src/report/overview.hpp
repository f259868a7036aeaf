#pragma once
// The Overview: the header facts of a scan, five key figures with their
// breakdowns, the attention list, per-cluster capacity and the data of the
// dashboard charts. Built once per report, right after the views, from the
// report index; the server sends it as it is and the client only lays it out.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "report/findings.hpp"
#include "report/index.hpp"
#include "report/model.hpp"

namespace km::report {

// One segment of a breakdown: label, count and tone (always written).
struct Part {
  std::string label;
  int64_t n = 0;
  report::Tone tone = Tone::None;
};

// A key figure. parts is left out of the JSON when empty.
struct KPI {
  std::string label;
  std::string value;
  std::string sub;
  std::string view;
  std::vector<Part> parts;
};

// One cluster's capacity: whole percentages used, 0 to 100.
struct Capacity {
  std::string name;
  std::string meta;
  int64_t cpu = 0;
  int64_t memory = 0;
  int64_t storage = 0;
};

struct HostLoad {
  std::string name;
  std::string cluster;
  int64_t cpu = 0;
  int64_t memory = 0;
  bool up = false;
};

// A chart bar; note, tone and view are left out of the JSON when empty.
struct Bar {
  std::string label;
  int64_t value = 0;
  std::string note;
  report::Tone tone = Tone::None;
  std::string view;
};

struct Dashboard {
  std::vector<HostLoad> hostLoad;
  std::vector<Bar> findingAreas;
  std::vector<Bar> datastores;   // the fullest datastores
  std::vector<Bar> snapshotAge;  // always four bars
  std::vector<Bar> guestOs;
  std::vector<Part> tools;
};

struct Overview {
  std::string server;
  std::string sourceKind;
  std::string collectedAt;  // "YYYY-MM-DD HH:MM ZONE", or "—"
  std::string duration;     // whole seconds: "45s", "3m7s", "1h0m12s", "0s"
  std::vector<KPI> kpis;    // always five
  std::vector<Attention> attention;
  std::optional<std::vector<Capacity>> clusters;  // null without clusters
  int64_t findings = 0;
  report::Dashboard dashboard;
};

// part / whole * 100, capped to 0..100, rounded half away from zero; 0 when
// the whole is not positive.
int64_t pctRound(double part, double whole);
// The parts whose count is not 0, order kept.
std::vector<Part> nonEmpty(std::vector<Part> parts);
// A duration rounded to whole seconds (halves away from zero) as
// hours, minutes and seconds: "45s", "3m7s", "1h0m12s", "0s".
std::string secondsText(base::Duration d);

// The pieces of the dashboard.
std::vector<HostLoad> hostLoad(const Index& ix);
std::vector<Bar> findingAreas(std::span<const Finding> findings);
std::vector<Bar> fullestDatastores(const Index& ix);
std::vector<Bar> snapshotAge(const Index& ix);
std::vector<Bar> guestOS(const Index& ix);
std::vector<Part> toolsSplit(const Index& ix);

// The whole Overview from the index and the given findings.
Overview buildOverview(const Index& ix, std::span<const Finding> findings);
// The report's Overview, from the index's own findings (also in builders.hpp).
std::shared_ptr<const Overview> overview(const Index& ix);

void writeJSON(base::JsonWriter& w, const Part& p);
void writeJSON(base::JsonWriter& w, const KPI& k);
void writeJSON(base::JsonWriter& w, const Capacity& c);
void writeJSON(base::JsonWriter& w, const HostLoad& h);
void writeJSON(base::JsonWriter& w, const Bar& b);
void writeJSON(base::JsonWriter& w, const report::Dashboard& d);
void writeJSON(base::JsonWriter& w, const Overview& o);

}  // namespace km::report
