/*
 * Pairs the findings of two scans and reports those left without a partner. Earlier findings are
 * looked up under their object's present name, first with the same text and then by rule and
 * object alone. Unpaired later findings come out as new, unpaired earlier ones as resolved.
 */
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
                                           std::span<const Rename> renamed) {
  // Old name -> new name, per kind of object.
  std::unordered_map<std::string, std::string> newName;
  // If two renamed objects of one kind shared their old name, emplace keeps the first and ignores
  // the second.
  for (const Rename& r : renamed) newName.emplace(joinKey(r.kind, r.before), r.after);
  // The reference returned points into the finding or into newName, both of which outlive the
  // matching.
  auto objectNow = [&](const report::Finding& f) -> const std::string& {
    std::string_view kind = objectKind(f.View);
    if (kind.empty()) return f.Object;
    auto it = newName.find(joinKey(kind, f.Object));
    return it == newName.end() ? f.Object : it->second;
  };

  std::vector<bool> taken(after.size(), false), matched(before.size(), false);
  // Exact matches first, so that of two findings of one rule on one object
  // the unchanged one pairs with itself.
  Waiting exact, loose;
  // Every later finding waits in both queues; the shared taken flags keep it from being paired
  // twice.
  for (size_t j = 0; j < after.size(); ++j) {
    exact.add(joinKey(joinKey(after[j].Rule, after[j].Object), after[j].Text), j);
    loose.add(joinKey(after[j].Rule, after[j].Object), j);
  }
  // Say a rule has "12% free" and "5% free" on one datastore, and later "5% free" and "11% free".
  // Pass 0 pairs the two 5% findings, pass 1 pairs 12% with 11%, and nothing is reported. With the
  // loose pass alone, 12% would take the later 5%.
  for (int pass = 0; pass < 2; ++pass)
    for (size_t i = 0; i < before.size(); ++i) {
      if (matched[i]) continue;
      std::string k = joinKey(before[i].Rule, objectNow(before[i]));
      size_t j = pass == 0 ? exact.take(joinKey(k, before[i].Text), taken) : loose.take(k, taken);
      if (j == Waiting::kNone) continue;
      taken[j] = matched[i] = true;
    }

  std::vector<FindingChange> out;
  for (size_t j = 0; j < after.size(); ++j)
    if (!taken[j]) out.push_back({std::string(kNew), after[j].Severity, after[j].Text, after[j].Object});
  // A resolved finding keeps the object name of the earlier scan, even if the object was renamed
  // since.
  for (size_t i = 0; i < before.size(); ++i)
    if (!matched[i])
      out.push_back({std::string(kResolved), before[i].Severity, before[i].Text, before[i].Object});
  return out;
}

}  // namespace km::plus::compare
