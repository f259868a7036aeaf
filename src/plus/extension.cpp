#include "plus/extension.hpp"

#include <algorithm>

#include "plus/activity/activity_feature.hpp"
#include "plus/commands/commands_feature.hpp"
#include "plus/compare/compare_feature.hpp"
#include "plus/history/history_feature.hpp"
#include "plus/network/service_feature.hpp"
#include "plus/notify/notify_feature.hpp"
#include "plus/pdf/report_feature.hpp"
#include "plus/schedules/schedules_feature.hpp"
#include "plus/sources/sources_feature.hpp"
#include "plus/web_files.hpp"

namespace km::plus {
namespace {

// The features of the edition, in the order their hooks run. The activity
// log, the history and the comparison are made first: the other features
// use them.
std::vector<FeaturePtr> editionFeatures(Extension& ext, activity::ActivityLog*& activityLog) {
  auto log = std::make_shared<activity::ActivityLog>(log::Logger());
  activityLog = log.get();
  auto kept = std::make_unique<history::HistoryFeature>(std::string(), log.get());
  history::HistoryFeature& history = *kept;
  auto team = std::make_unique<activity::ActivityFeature>(log, &history);  // kept in the history's database
  auto compared = std::make_unique<compare::CompareFeature>(&history, log.get());  // compares with kept scans
  const compare::CompareFeature& comparison = *compared;
  auto augment = [&ext](report::Report& r, const inventory::Inventory& inv) { ext.augment(r, inv); };

  auto service = std::make_unique<network::ServiceFeature>(log.get());  // counts the API tokens' uses there
  const network::ServiceFeature& serving = *service;
  auto notices = std::make_unique<notify::NotifyFeature>(
      history, [&serving] { return serving.url(); }, log.get());
  notify::NotifyFeature& notifier = *notices;

  std::vector<FeaturePtr> f;
  f.push_back(std::move(service));
  f.push_back(std::make_unique<sources::SourcesFeature>(log.get()));
  auto keep = [&history](const report::Index& ix, const log::Logger& log) {
    history.keepCommandScan(ix, log);
  };
  f.push_back(std::make_unique<commands::CommandsFeature>(augment, keep));
  f.push_back(std::make_unique<pdf::ReportFeature>(
      augment, [&comparison] { return comparison.since(); },
      [&history](edition::ResponseWriter& w, edition::Request& r) {
        return history.keptScanOrAnswer(w, r);
      }));
  f.push_back(std::move(kept));
  f.push_back(std::move(team));
  f.push_back(std::move(notices));  // after the history, whose database holds its queue
  // Its runs are kept in the history and told by the notices; a team service
  // gives their files one folder.
  f.push_back(std::make_unique<schedules::SchedulesFeature>(history, std::function<base::Time()>(), &notifier,
                                                            log.get(),
                                                            [&serving] { return serving.scheduleRoot(); }));
  f.push_back(std::move(compared));
  return f;
}

}  // namespace

Extension::Extension() { features_ = editionFeatures(*this, activity_); }

Extension::Extension(std::vector<FeaturePtr> features) : features_(std::move(features)) {}

Extension::~Extension() {
  while (!features_.empty()) features_.pop_back();
}

edition::Files Extension::assets() { return webFiles(); }

void Extension::augment(report::Report& report, const inventory::Inventory& inventory) {
  for (auto& f : features_) f->augment(report, inventory);
}

void Extension::reset() {
  for (auto& f : features_) f->reset();
}

void Extension::routes(edition::Router& router, edition::Host& host) {
  for (auto& f : features_) f->routes(router, host);
}

std::vector<std::string> Extension::scripts() {
  std::vector<std::string> out;
  for (auto& f : features_)
    for (auto& s : f->scripts()) out.push_back(std::move(s));
  return out;
}

edition::JsonValue Extension::state() {
  // The states are gathered now, and the returned writer owns them along with copies of the names,
  // so it can run after this call has ended. A feature with an empty state gets no key: if history
  // alone has one, the object holds the single key "history".
  std::vector<std::pair<std::string, edition::JsonValue>> parts;
  for (auto& f : features_)
    if (auto s = f->state()) parts.emplace_back(std::string(f->name()), std::move(s));
  if (parts.empty()) return {};
  return [parts = std::move(parts)](base::JsonWriter& j) {
    j.beginObject();
    for (const auto& [name, write] : parts) {
      j.key(name);
      write(j);
    }
    j.endObject();
  };
}

void Extension::flags(base::FlagSet& flags) {
  for (auto& f : features_) f->flags(flags);
}

std::vector<edition::Command> Extension::commands() {
  std::vector<edition::Command> out;
  for (auto& f : features_)
    for (auto& c : f->commands()) out.push_back(std::move(c));
  // Listed in the order people reach for them, not in the features' order.
  static constexpr std::string_view kOrder[] = {"scan", "export", "diff", "report", "user", "token"};
  auto rank = [](const edition::Command& c) {
    return std::find(std::begin(kOrder), std::end(kOrder), c.name) - std::begin(kOrder);
  };
  std::stable_sort(out.begin(), out.end(),
                   [&](const edition::Command& a, const edition::Command& b) { return rank(a) < rank(b); });
  return out;
}

base::Result<std::optional<edition::NetworkConfig>> Extension::networkMode(const log::Logger& logger) {
  // Every feature is asked, so that each checks its start-up flags in
  // either mode; the first configuration given is the one served.
  std::optional<edition::NetworkConfig> chosen;
  for (auto& f : features_) {
    auto cfg = f->networkMode(logger);
    if (!cfg) return cfg;
    if (*cfg && !chosen) chosen = std::move(*cfg);
  }
  return chosen;
}

std::string Extension::networkSummary() {
  for (auto& f : features_)
    if (auto s = f->networkSummary(); !s.empty()) return s;
  return {};
}

edition::InventoryPtr Extension::combine(const edition::InventoryPtr& inventory) {
  for (auto& f : features_)
    if (auto inv = f->combine(inventory)) return inv;
  return nullptr;
}

std::shared_ptr<report::Report> Extension::combinedReport(const edition::InventoryPtr& inventory,
                                                          const base::Time& asOf) {
  for (auto& f : features_)
    if (auto r = f->combinedReport(inventory, asOf)) return r;
  return nullptr;
}

bool Extension::rescan(const base::Context& ctx, const std::string& user, const base::Error* failed) {
  bool shown = false;
  for (auto& f : features_) shown = f->rescan(ctx, user, failed) || shown;
  return shown;
}

void Extension::close(const base::Context& ctx) {
  for (auto& f : features_) f->close(ctx);
}

void Extension::activity(std::string_view user, std::string_view action, std::string_view detail) {
  if (activity_) activity_->record(user, action, detail);
}

bool Extension::keepRunning() {
  bool keep = false;
  // The call stands left of the || because a keep that is already true would otherwise skip it.
  for (auto& f : features_) keep = f->keepRunning() || keep;  // every feature is asked
  return keep;
}

}  // namespace km::plus
