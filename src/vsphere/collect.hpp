#pragma once
// The collection driver: one container view over the whole inventory, nine
// sections in a fixed order, paged property retrieval, and the shared state
// the sections fill for each other (and later for the datastore file scan).
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "inventory/records.hpp"
#include "log/logger.hpp"
#include "vsphere/progress.hpp"
#include "vsphere/soap.hpp"

namespace km::vsphere {

// One retrieved object: its reference and its properties by path.
struct ObjectContent {
  MoRef obj;
  std::vector<std::pair<std::string, pugi::xml_node>> props;
  pugi::xml_node get(std::string_view path) const {
    for (auto& [k, v] : props)
      if (k == path) return v;
    return {};
  }
};

// A page of objects; the document keeps the nodes alive.
struct Page {
  std::vector<std::shared_ptr<pugi::xml_document>> docs;
  std::vector<ObjectContent> objects;
};
// Objects of a RetrievePropertiesEx / ContinueRetrievePropertiesEx answer and its token.
std::vector<ObjectContent> decodeObjects(pugi::xml_node returnval, std::string* token);
// The first property an answer could not deliver (an object's missingSet), as
// the fault vSphere gave for it: NoPermission when the account may not read
// it, NotAuthenticated when the session has gone. Success when none is missing.
base::Status missingProperties(pugi::xml_node returnval);

struct Entity {
  std::string name;
  std::string typ;
  std::optional<MoRef> parent;
};

struct DatastoreBrowse {
  std::string name;
  std::string kind;
  MoRef browser;
};

struct Collector {
  std::shared_ptr<Client> c;
  MoRef v;
  log::Logger log;
  inventory::Inventory inv;
  ScanProgress* progress = nullptr;  // optional: where the sections report
  // Counted with the entities, so the two long sections know their size.
  uint64_t hostCount = 0;
  uint64_t vmCount = 0;

  std::unordered_map<std::string, Entity> entities;  // keyed by reference value
  std::unordered_map<std::string, std::string> clusters;
  std::unordered_map<std::string, std::string> clusterRefs;
  std::unordered_map<std::string, std::string> dsNames;
  std::unordered_map<std::string, std::string> lunDS;
  std::unordered_map<std::string, std::string> dvsNames;
  std::unordered_map<std::string, std::string> dvpgName;
  std::unordered_map<std::string, std::string> pools;
  std::vector<DatastoreBrowse> browse;
  std::set<std::string> referenced;
  std::set<std::string> ownedDirs;

  // Sections (each fills its part of inv and its maps).
  base::Status collectEntities(const base::Context& ctx);
  base::Status collectClusters(const base::Context& ctx);
  base::Status collectDatastores(const base::Context& ctx);
  base::Status collectDVS(const base::Context& ctx);
  base::Status collectDVPortGroups(const base::Context& ctx);
  base::Status collectHosts(const base::Context& ctx);
  base::Status collectPools(const base::Context& ctx);
  base::Status collectVMs(const base::Context& ctx);
  base::Status collectLicenses(const base::Context& ctx);

  // Converters (no I/O).
  void addEntities(const std::vector<ObjectContent>& objs);
  void addClusters(const std::vector<ObjectContent>& objs);
  void addDatastores(const std::vector<ObjectContent>& objs);
  void addDVS(const std::vector<ObjectContent>& objs);
  void addDVPortGroups(const std::vector<ObjectContent>& objs);
  void addPools(const std::vector<ObjectContent>& objs);
  void addLicenses(pugi::xml_node licenses);
  inventory::Host host(const ObjectContent& o) const;
  inventory::VM vm(const ObjectContent& o);

  std::string folderPath(const MoRef& ref) const;
  void claimDir(const std::string& p);

  // Every object of `type` through the view, in pages of `maxObjects`
  // (0: the server's default), each page handed to `handle`.
  base::Status retrievePages(const base::Context& ctx, std::string_view type,
                             const std::vector<std::string_view>& paths,
                             const std::function<void(const Page&)>& handle);
  // The smaller sections: all pages gathered first, then decoded.
  base::Result<Page> retrieveAll(
      const base::Context& ctx,
      const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& specs);
};

// The RetrievePropertiesEx body over the view (exposed for tests).
std::string retrieveRequest(
    const MoRef& pc, const MoRef& view,
    const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& specs, int maxObjects);

// CancelRetrievePropertiesEx under a clean-up context, outcome ignored.
void cancelRetrieve(Client& c, const std::string& token);

std::string skipReason(const base::Error& err, std::string_view privilege);

// Pure helpers.
std::string dsFromPath(std::string_view p);
std::string vlanString(pugi::xml_node vlan);
std::string wwn(int64_t n);
std::string sharesText(pugi::xml_node shares);
std::string maskKey(std::string_view key);
std::vector<inventory::HBA> hbas(pugi::xml_node adapters);
std::vector<inventory::Multipath> multipaths(pugi::xml_node storage,
                                             const std::unordered_map<std::string, std::string>& lunDS);
std::vector<inventory::Snapshot> snapshots(pugi::xml_node info, pugi::xml_node layout);

// The datastore file scan (files.hpp) holds the collector after Collect returns.
class FileScan;

}  // namespace km::vsphere
