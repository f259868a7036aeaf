/*
 * Checks a scan as a whole once it has been read, and has two helpers for its collection time and
 * source kind. Check() stops at the first failure: version, then record counts, then the origins
 * that tie records to the listed sources.
 */
#include <fmt/format.h>

#include <string_view>
#include <unordered_set>

#include "inventory/decode.hpp"
#include "inventory/records.hpp"

namespace km::inventory {

const base::ErrorId errScanTooLarge{"this scan file is larger than Kestrelmark supports"};
const base::ErrorId errBadSources{"this scan file's list of vCenters is not valid"};

base::Error versionError(int64_t got) {
  return base::Error::typed(
      VersionError{got}, fmt::format("unsupported scan file version {} (expected {})", got, kSchemaVersion));
}

base::Status Inventory::Check() const {
  if (SchemaVersion != kSchemaVersion) return base::fail(versionError(SchemaVersion));
  // These lists share one limit, so their sum counts rather than the length of each.
  size_t smaller = ResourcePools.size() + Datastores.size() + DVSwitches.size() + DVPortGroups.size() +
                   Licenses.size() + Files.size() + FilesUnlisted.size();
  if (VMs.size() > kMaxVMs || Hosts.size() > kMaxHosts || Clusters.size() > kMaxClusters ||
      Sources.size() > kMaxSources || smaller > kMaxOtherRecords)
    return base::fail(errScanTooLarge);
  return checkOrigins();
}

base::Status Inventory::checkOrigins() const {
  std::unordered_set<std::string_view> keys;
  for (const auto& s : Sources) {
    // Two sources with one key would leave it open which of them a record's Origin means.
    const std::string& key = s.OriginKey();
    if (key.empty() || !keys.insert(key).second) return base::fail(errBadSources);
  }
  // An empty Origin passes even when sources are listed. With no sources, keys is empty and a
  // single non-empty Origin fails the scan.
  auto bad = [&](const auto& list) {
    for (const auto& r : list)
      if (!r.Origin.empty() && !keys.contains(r.Origin)) return true;
    return false;
  };
  if (bad(VMs) || bad(Hosts) || bad(Clusters) || bad(ResourcePools) || bad(Datastores) || bad(DVSwitches) ||
      bad(DVPortGroups) || bad(Licenses) || bad(Files) || bad(FilesUnlisted))
    return base::fail(errBadSources);
  return {};
}

base::Time Inventory::AsOf(const base::Time& fallback) const {
  // Stays at its default until a later time is found, so unset times do not count.
  base::Time latest;
  if (Source.CollectedAt > latest) latest = Source.CollectedAt;
  for (const auto& s : Sources)
    if (s.CollectedAt > latest) latest = s.CollectedAt;
  return latest.isZero() ? fallback : latest;
}

void Inventory::MarkImported() {
  Source.Kind = kSourceImported;
  for (auto& s : Sources) s.Kind = kSourceImported;
}

}  // namespace km::inventory
