#include "plus/compare/finding_changes.hpp"

#include <unordered_map>

#include "plus/compare/pairing.hpp"

namespace km::plus::compare {

namespace {

// The kind of object a finding names, from the view its rule points at.
std::string_view objectKind(std::string_view view) {
  // The kinds must be spelt as in Rename::kind, since both go into the same lookup key. A view not
  // listed here yields an empty kind, and its findings are matched under their old object name.
  static const std::unordered_map<std::string_view, std::string_view> kinds = {
      {"snapshots", "VM"},      {"partitions", "VM"},      {"tools", "VM"},
      {"memory", "VM"},         {"media", "VM"},           {"nics", "VM"},
      {"hwversion", "VM"},      {"multipath", "Host"},     {"builds", "Host"},
      {"hosts", "Host"},        {"vswitch", "Host"},       {"datastores", "Datastore"},
      {"orphans", "Datastore"}, {"overcommit", "Cluster"}, {"licenses", "License"},
  };
  auto it = kinds.find(view);
  return it == kinds.end() ? std::string_view() : it->second;
}

}  // namespace

std::vector<FindingChange> compareFindings(std::span<const report::Finding> before,
                                           std::span<const report::Finding> after,
                                           std::span<const Rename> renamed, const ScanNames& names) {
  // Old name -> new name, per kind of object and origin.
  std::unordered_map<std::string, std::string> newName;
  for (const Rename& r : renamed) newName.emplace(joinKey(joinKey(r.kind, r.origin), r.before), r.after);
  auto objectNow = [&](const report::Finding& f) -> const std::string& {
    std::string_view kind = objectKind(f.View);
    if (kind.empty()) return f.Object;
    auto it = newName.find(joinKey(joinKey(kind, names.originBefore(f.Origin)), f.Object));
    return it == newName.end() ? f.Object : it->second;
  };
  // The same object is the same origin and name: findings of two vCenters
  // that share a name never meet.
  auto objectKey = [](std::string_view rule, std::string_view origin, std::string_view object) {
    return joinKey(joinKey(rule, origin), object);
  };

  std::vector<bool> taken(after.size(), false), matched(before.size(), false);
  // Exact matches first, so that of two findings of one rule on one object
  // the unchanged one pairs with itself.
  Waiting exact, loose;
  for (size_t j = 0; j < after.size(); ++j) {
    std::string k = objectKey(after[j].Rule, names.originAfter(after[j].Origin), after[j].Object);
    exact.add(joinKey(k, after[j].Text), j);
    loose.add(std::move(k), j);
  }
  for (int pass = 0; pass < 2; ++pass)
    for (size_t i = 0; i < before.size(); ++i) {
      if (matched[i]) continue;
      std::string k = objectKey(before[i].Rule, names.originBefore(before[i].Origin), objectNow(before[i]));
      size_t j = pass == 0 ? exact.take(joinKey(k, before[i].Text), taken) : loose.take(k, taken);
      if (j == Waiting::kNone) continue;
      taken[j] = matched[i] = true;
    }

  std::vector<FindingChange> out;
  for (size_t j = 0; j < after.size(); ++j)
    if (!taken[j])
      out.push_back({std::string(kNew), after[j].Severity, after[j].Text, after[j].Object,
                     names.vcenter(names.originAfter(after[j].Origin))});
  for (size_t i = 0; i < before.size(); ++i)
    if (!matched[i])
      out.push_back({std::string(kResolved), before[i].Severity, before[i].Text, before[i].Object,
                     names.vcenter(names.originBefore(before[i].Origin))});
  return out;
}

}  // namespace km::plus::compare
