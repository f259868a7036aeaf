// The datastore file scan against the simulator, whose datastores are real
// folders: stray disks, a dot-folder and a content library put on them, one
// datastore that refuses the search and one whose search never ends.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "harness.hpp"
#include "vsphere/collect.hpp"
#include "vsphere/files.hpp"
#include "vsphere/session.hpp"

namespace km::vsphere {
namespace {

using kmtest::Sim;

// Runs the two stages one after the other: collect returns the inventory and a pending file scan,
// then run lists the datastores and judges each file against the inventory's VMs. LocalDS_0
// supplies the files, LocalDS_1 is refused and LocalDS_2 hangs until datastoreListLimit ends its
// search. That limit is global and must be shortened before run starts. The session stays signed
// in until the end, because the searches and their cancellation go through it.
TEST(FileScanSim, ListsJudgesAndReportsTheDatastoresItCouldNotList) {
  Sim sim({"-model", "vpx", "-hosts", "1", "-clusters", "0", "-vms", "2", "-datastores", "3", "-put",
           "LocalDS_0/old/disk-000001.vmdk,LocalDS_0/stray/stray.vmdk,LocalDS_0/web02/web02.vmx,"
           "LocalDS_0/.sdd.sf/hidden.vmdk,LocalDS_0/contentlib-1234/item/template.vmdk,LocalDS_0/readme.txt",
           "-search-noperm", "LocalDS_1", "-search-hang", "LocalDS_2"});
  ASSERT_TRUE(sim.ready());
  auto s = connect(base::Context::background().withTimeout(std::chrono::seconds(20)), sim.server(), "admin",
                   "pw", sim.fingerprint());
  ASSERT_TRUE(s) << s.error().message();
  auto got = (*s)->collect(base::Context::background().withTimeout(std::chrono::seconds(60)), log::Logger());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->files);
  ASSERT_EQ(got->files->state()->browse.size(), 3u);

  auto saved = datastoreListLimit;
  datastoreListLimit = std::chrono::milliseconds(1500);
  auto t0 = std::chrono::steady_clock::now();
  auto out = got->files->run(base::Context::background().withTimeout(std::chrono::seconds(60)), got->inv);
  auto took = std::chrono::steady_clock::now() - t0;
  // Restored before the first fatal check, so a failure cannot leave the short limit in place for
  // other tests.
  datastoreListLimit = saved;
  ASSERT_TRUE(out);
  EXPECT_LT(took, std::chrono::seconds(10));

  std::map<std::string, const inventory::DatastoreFile*> byPath;
  for (auto& f : out->Files) {
    // As all files come from a single datastore, the path alone is a unique key for the map.
    EXPECT_EQ(f.Datastore, "LocalDS_0");
    byPath[f.Path] = &f;
  }
  // Gives a marker for an absent path, so that a file never listed is not confused with one listed
  // and found to be no orphan.
  auto orphan = [&](const std::string& p) -> std::string {
    auto it = byPath.find(p);
    return it == byPath.end() ? "(not listed)" : it->second->Orphan;
  };
  EXPECT_EQ(orphan("old/disk-000001.vmdk"), "Snapshot delta without a parent VM");
  EXPECT_EQ(orphan("stray/stray.vmdk"), "Not attached to any VM");
  EXPECT_EQ(orphan("web02/web02.vmx"), "VM not in inventory");
  EXPECT_EQ(orphan("contentlib-1234/item/template.vmdk"), "");
  EXPECT_EQ(orphan("readme.txt"), "");
  EXPECT_EQ(byPath.at("readme.txt")->Type, "Other");
  EXPECT_EQ(byPath.count(".sdd.sf/hidden.vmdk"), 0u);

  // The inventory's own VMs keep their files.
  size_t vmFiles = 0;
  for (auto& vm : out->VMs) {
    // For "[LocalDS_0] vm1/vm1.vmx" this skips the "] " and then drops the file name, leaving
    // "vm1".
    auto dir = vm.VMXPath.substr(vm.VMXPath.find("] ") + 2);
    dir = dir.substr(0, dir.rfind('/'));
    for (auto& [p, f] : byPath)
      if (p.rfind(dir + "/", 0) == 0) {
        ++vmFiles;
        EXPECT_EQ(f->Orphan, "") << p;
      }
  }
  // Ensures that the loop above compared at least one file.
  EXPECT_GT(vmFiles, 0u);

  ASSERT_EQ(out->FilesUnlisted.size(), 2u);
  EXPECT_EQ(out->FilesUnlisted[0].Datastore, "LocalDS_1");
  EXPECT_EQ(out->FilesUnlisted[0].Reason,
            "Permission denied: the scan account lacks \"Datastore \u2192 Browse datastore\".");
  EXPECT_EQ(out->FilesUnlisted[1].Datastore, "LocalDS_2");
  // The wording is fixed and does not follow the shortened limit.
  EXPECT_EQ(out->FilesUnlisted[1].Reason, "Took longer than 5 minutes to list and was stopped.");
  // The search that ran out of time was cancelled on the server.
  EXPECT_EQ(sim.calls("CancelTask"), 1);
  EXPECT_EQ(sim.calls("SearchDatastoreSubFolders_Task"), 3);
  // Once run has finished, the file views no longer count as pending, even with two datastores
  // unlisted.
  for (auto& k : out->NotCollected) EXPECT_TRUE(k != "files" && k != "orphans") << k;
  EXPECT_TRUE((*s)->logout(base::Context::background().withTimeout(std::chrono::seconds(10))));
}

}  // namespace
}  // namespace km::vsphere
