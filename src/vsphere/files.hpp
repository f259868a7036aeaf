#pragma once
// The datastore file scan: every file on every listable datastore, found with
// one SearchDatastoreSubFolders_Task per datastore (four at a time), typed,
// and judged orphaned when no inventory VM uses it. It runs after Collect, in
// the background, on the collector that Collect left behind.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "inventory/records.hpp"
#include "vsphere/collect.hpp"

namespace km::vsphere {

// How long one datastore may take to list (5 minutes; tests shorten it).
extern std::chrono::milliseconds datastoreListLimit;
// How often a running search task is asked for its state, at most.
extern std::chrono::milliseconds taskPollMax;

// The privilege that listing datastore files needs, as vSphere names it.
inline constexpr std::string_view kBrowsePrivilege = "Datastore \u2192 Browse datastore";

// Why a collected inventory has no "files" and "orphans" until its file scan
// has run: how a reader tells a listing still to come from one that failed.
inline constexpr std::string_view kFilesStillListed =
    "Datastore files were still being listed when this scan was taken.";

// Raised when some datastores could be listed but none was.
extern const base::ErrorId errNothingListed;  // "no datastore could be listed"

// Neither vSAN nor vVols datastores can be judged: their objects do not map
// onto the files a VM references.
inline bool orphanCheckable(const DatastoreBrowse& d) { return d.kind != "vsan" && d.kind != "VVOL"; }

// The type of a file as listed, from the class of its file information
// ("VmDiskFileInfo", ...) and its name; nullopt for entries that are not
// listed (folders, disk data extents).
std::optional<std::string> fileType(std::string_view infoClass, std::string_view name);
// True when any "/"-separated segment starts with "." (.sdd.sf, .vSphere-HA, .lck-...).
bool hiddenDir(std::string_view folder);
// The orphan text of a file type; empty for types that are never orphans.
std::string_view orphanText(std::string_view type);
// The unlisted reason for a failed listing.
std::string unlistedReason(const base::Error& err, bool outerDone);

// The files of a search task's result (ArrayOfHostDatastoreBrowserSearchResults),
// with their orphan verdicts from `inUse(datastore, path)`. Anything else
// yields no files.
std::vector<inventory::DatastoreFile> searchFiles(
    pugi::xml_node result, const DatastoreBrowse& ds,
    const std::function<bool(const std::string&, const std::string&)>& inUse);

// The SearchDatastoreSubFolders_Task request for a whole datastore.
std::string searchRequest(const MoRef& browser, std::string_view datastore);

// The datastore file scan's hold on a collection.
class FileScan {
 public:
  explicit FileScan(std::shared_ptr<Collector> c);

  // One datastore's listing (listDatastore unless replaced).
  using Lister = std::function<base::Result<std::vector<inventory::DatastoreFile>>(const base::Context&,
                                                                                   const DatastoreBrowse&)>;

  // The views that wait for this scan.
  std::vector<std::string> views() const { return {"files", "orphans"}; }

  // A copy of `inv` with the file list, the orphan verdicts and the datastores
  // that could not be listed; nullopt when ctx was cancelled (not merely timed
  // out). `inv` is not changed.
  std::optional<inventory::Inventory> run(const base::Context& ctx, const inventory::Inventory& inv) const;

  struct Listing {
    std::vector<inventory::DatastoreFile> files;
    std::vector<inventory::UnlistedDatastore> unlisted;
  };
  // Every datastore of `browse`, four at a time; partial when ctx ends after
  // some were listed.
  base::Result<Listing> collectFiles(const base::Context& ctx) const;
  // One datastore, under a limit of its own; its task is cancelled on the
  // server when the wait fails for a time-out or a cancel.
  base::Result<std::vector<inventory::DatastoreFile>> listDatastore(const base::Context& ctx,
                                                                    const std::string& name,
                                                                    const std::string& kind,
                                                                    const MoRef& browser) const;
  // A VM references the file, or owns its folder.
  bool inUse(const std::string& ds, const std::string& path) const;

  const std::shared_ptr<Collector>& state() const { return c_; }
  // Replaces the per-datastore listing (tests).
  void setLister(Lister l) { lister_ = std::move(l); }

 private:
  std::shared_ptr<Collector> c_;
  Lister lister_;
};

}  // namespace km::vsphere
