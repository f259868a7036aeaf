/*
 * Checks how datastore files are listed and judged, in two layers. The first half feeds plain
 * values and one recorded search answer to the functions that name file types, word failures,
 * build the request and decode the result. The second half runs FileScan over several datastores,
 * with a lister supplied by the test in place of a server. Both fixtures share one Collector with
 * the scan, which reads its browse list, referenced files and claimed folders, so these and the
 * lister have to be set before run.
 */
#include "vsphere/files.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "vsphere/soap.hpp"

namespace km::vsphere {
namespace {

using inventory::DatastoreFile;
using inventory::UnlistedDatastore;

TEST(FileType, ByClassThenByName) {
  struct Case {
    const char* cls;
    const char* name;
    std::optional<std::string> want;
  };
  // An empty result means that the entry is not shown at all: folders, and the extent files that
  // belong to a descriptor. A snapshot delta needs a dash and exactly six digits, so five digits,
  // seven digits or an underscore all give a plain virtual disk. A split extent likewise needs
  // three digits after "-s", which makes "-s01" an ordinary other file.
  const Case cases[] = {
      {"FolderFileInfo", "web01", std::nullopt},
      {"IsoImageFileInfo", "a.iso", "ISO image"},
      {"VmSnapshotFileInfo", "a-Snapshot1.vmsn", "Snapshot state"},
      {"FloppyImageFileInfo", "a.flp", "Floppy image"},
      {"VmLogFileInfo", "vmware.log", "Log"},
      {"VmConfigFileInfo", "a.vmx", "VM configuration"},
      {"VmDiskFileInfo", "a-000001.vmdk", "Snapshot delta"},
      {"VmDiskFileInfo", "a-00001.vmdk", "Virtual disk"},
      {"VmDiskFileInfo", "a-0000012.vmdk", "Virtual disk"},
      {"VmDiskFileInfo", "a_000001.vmdk", "Virtual disk"},
      {"VmDiskFileInfo", "a.vmdk", "Virtual disk"},
      {"VmNvramFileInfo", "a.nvram", "NVRAM"},
      {"FileInfo", "a-flat.vmdk", std::nullopt},
      {"FileInfo", "a-delta.vmdk", std::nullopt},
      {"FileInfo", "a-sesparse.vmdk", std::nullopt},
      {"FileInfo", "a-rdm.vmdk", std::nullopt},
      {"FileInfo", "a-rdmp.vmdk", std::nullopt},
      {"FileInfo", "a-s001.vmdk", std::nullopt},
      {"FileInfo", "a-s01.vmdk", "Other"},
      {"FileInfo", "a-FLAT.vmdk", "Other"},  // case-sensitive
      {"FileInfo", "a-flat.vmdk.bak", "Other"},
      {"FileInfo", "a-1a2b3c4d.vswp", "Swap file"},
      {"FileInfo", "a-ctk.vmdk", "Change tracking"},
      {"FileInfo", "a.vmsd", "Other"},
      {"", "notes.txt", "Other"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileType(c.cls, c.name), c.want) << c.cls << " " << c.name;
}

TEST(HiddenDir, AnyDotSegment) {
  // One path segment that starts with a dot is enough, at whatever depth. A dot inside a segment,
  // as in web.01, does not count, and neither do empty segments.
  EXPECT_TRUE(hiddenDir(".sdd.sf"));
  EXPECT_TRUE(hiddenDir("/.vSphere-HA/FDM-1"));
  EXPECT_TRUE(hiddenDir("web01/.lck-0001"));
  EXPECT_FALSE(hiddenDir(""));
  EXPECT_FALSE(hiddenDir("/"));
  EXPECT_FALSE(hiddenDir("web01"));
  EXPECT_FALSE(hiddenDir("web.01/logs"));
}

TEST(UnlistedReason, ByKindOfFailure) {
  // The fault type is carried along with the error, so the reason is chosen by type and not by
  // searching the text for "denied".
  base::Error perm = base::Error::typed(Fault{"NoPermission", "denied"}, "denied");
  EXPECT_EQ(unlistedReason(perm, false),
            "Permission denied: the scan account lacks \"Datastore \u2192 Browse datastore\".");
  // The deadline is recognised even beneath a wrapping message, which matters because errors gain
  // context on their way up.
  EXPECT_EQ(unlistedReason(base::Error::wrap("wait", base::Error(base::errDeadlineExceeded)), false),
            "Took longer than 5 minutes to list and was stopped.");
  // Once the overall time is up, every failure reads as not reached in time.
  EXPECT_EQ(unlistedReason(perm, true),
            "Not listed before the time allowed for listing all datastores ran out.");
  EXPECT_EQ(unlistedReason(base::Error("boom"), false), "Listing failed: boom");

  // Cut by characters: 300 are kept whole, 301 or more become 299 and an ellipsis.
  std::string e300(300, 'x');
  EXPECT_EQ(unlistedReason(base::Error(e300), false), "Listing failed: " + e300);
  std::string e400;
  // Each of these characters takes two bytes in UTF-8, so the text is 400 characters but 800 bytes
  // long. Cutting by bytes would keep too few and could split one in half. The expected result has
  // 299 of them and the ellipsis, 300 characters in all.
  for (int i = 0; i < 400; ++i) e400 += "\u00e9";
  std::string want = "Listing failed: ";
  for (int i = 0; i < 299; ++i) want += "\u00e9";
  EXPECT_EQ(unlistedReason(base::Error(e400), false), want + "\u2026");
}

// A search result as vSphere sends it for one datastore.
constexpr const char* kSearch = R"(<returnval xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
    xsi:type="ArrayOfHostDatastoreBrowserSearchResults">
  <HostDatastoreBrowserSearchResults>
    <folderPath>[ds1]</folderPath>
    <file xsi:type="FolderFileInfo"><path>web01</path></file>
    <file xsi:type="IsoImageFileInfo"><path>tools.iso</path><fileSize>1024</fileSize></file>
    <file xsi:type="VmDiskFileInfo"><path>stray.vmdk</path><fileSize>10</fileSize></file>
  </HostDatastoreBrowserSearchResults>
  <HostDatastoreBrowserSearchResults>
    <folderPath>[ds1] web01/</folderPath>
    <file xsi:type="VmConfigFileInfo"><path>web01.vmx</path><fileSize>3000</fileSize>
      <modification>2024-01-02T03:04:05.5+01:00</modification></file>
    <file xsi:type="VmDiskFileInfo"><path>web01.vmdk</path><fileSize>600</fileSize></file>
    <file xsi:type="FileInfo"><path>web01-flat.vmdk</path><fileSize>42949672960</fileSize></file>
    <file xsi:type="FileInfo"><path>web01-ctk.vmdk</path><fileSize>65536</fileSize></file>
    <file xsi:type="VmDiskFileInfo"><path>web01-000001.vmdk</path><fileSize>300</fileSize></file>
  </HostDatastoreBrowserSearchResults>
  <HostDatastoreBrowserSearchResults>
    <folderPath>[ds1] web02</folderPath>
    <file xsi:type="VmConfigFileInfo"><path>web02.vmx</path></file>
    <file xsi:type="VmNvramFileInfo"><path>web02.nvram</path></file>
  </HostDatastoreBrowserSearchResults>
  <HostDatastoreBrowserSearchResults>
    <folderPath>[ds1] old</folderPath>
    <file xsi:type="VmDiskFileInfo"><path>disk-000001.vmdk</path></file>
  </HostDatastoreBrowserSearchResults>
  <HostDatastoreBrowserSearchResults>
    <folderPath>[ds1] nolayout</folderPath>
    <file xsi:type="VmDiskFileInfo"><path>extra.vmdk</path></file>
  </HostDatastoreBrowserSearchResults>
  <HostDatastoreBrowserSearchResults>
    <folderPath>[ds1] .sdd.sf</folderPath>
    <file xsi:type="VmDiskFileInfo"><path>vsan.vmdk</path></file>
  </HostDatastoreBrowserSearchResults>
  <HostDatastoreBrowserSearchResults>
    <folderPath>[ds1] web01/.lck-01</folderPath>
    <file xsi:type="FileInfo"><path>lock</path></file>
  </HostDatastoreBrowserSearchResults>
  <HostDatastoreBrowserSearchResults>
    <folderPath>[ds1] contentlib-1234/item</folderPath>
    <file xsi:type="VmDiskFileInfo"><path>template.vmdk</path></file>
  </HostDatastoreBrowserSearchResults>
</returnval>)";

// Parses the sample answer and sets up what the Collector knows about VMs. Members are initialised
// in the order they are declared, so col has to stand before scan, which is built from it.
struct Fixture {
  pugi::xml_document doc;
  std::shared_ptr<Collector> col = std::make_shared<Collector>();
  FileScan scan{col};
  Fixture() {
    doc.load_string(kSearch);
    // web01 has a file layout; "nolayout" is claimed as a VM's folder.
    col->referenced = {"[ds1] web01/web01.vmx", "[ds1] web01/web01.vmdk", "[ds1] web01/web01-000001.vmdk"};
    col->ownedDirs = {"[ds1] nolayout"};
  }
  std::vector<DatastoreFile> files(const std::string& kind) {
    // The browser reference stays empty because decoding sends no request. The callback ties the
    // decoder to inUse, which answers from the sets filled above.
    return searchFiles(doc.document_element(), DatastoreBrowse{"ds1", kind, {}},
                       [&](const std::string& d, const std::string& p) { return scan.inUse(d, p); });
  }
};

// Returns a pointer into the given vector, or null when no path matches. It is valid only as long
// as that vector lives, so a result taken from a temporary has to be used within the same
// expression.
const DatastoreFile* find(const std::vector<DatastoreFile>& fs, std::string_view path) {
  for (auto& f : fs)
    if (f.Path == path) return &f;
  return nullptr;
}

TEST(SearchFiles, TypesPathsAndOrphanVerdicts) {
  Fixture fx;
  auto fs = fx.files("VMFS");
  struct Want {
    const char* path;
    const char* type;
    const char* orphan;
  };
  // The sample has 15 entries and 11 come through. The folder entry, the flat extent and the two
  // files below hidden folders are dropped. Verdicts depend on type and place: web02.vmx is
  // reported, but the nvram file beside it is not, and disks in a claimed folder or a content
  // library are left alone.
  const Want wants[] = {
      {"tools.iso", "ISO image", ""},
      {"stray.vmdk", "Virtual disk", "Not attached to any VM"},
      {"web01/web01.vmx", "VM configuration", ""},
      {"web01/web01.vmdk", "Virtual disk", ""},
      {"web01/web01-ctk.vmdk", "Change tracking", ""},
      {"web01/web01-000001.vmdk", "Snapshot delta", ""},
      {"web02/web02.vmx", "VM configuration", "VM not in inventory"},
      {"web02/web02.nvram", "NVRAM", ""},
      {"old/disk-000001.vmdk", "Snapshot delta", "Snapshot delta without a parent VM"},
      {"nolayout/extra.vmdk", "Virtual disk", ""},
      {"contentlib-1234/item/template.vmdk", "Virtual disk", ""},
  };
  // The loop indexes wants by position, so a different count has to stop the test before it reads
  // past the end.
  ASSERT_EQ(fs.size(), std::size(wants));
  for (size_t i = 0; i < fs.size(); ++i) {
    EXPECT_EQ(fs[i].Path, wants[i].path);  // in the order found
    EXPECT_EQ(fs[i].Type, wants[i].type) << fs[i].Path;
    EXPECT_EQ(fs[i].Orphan, wants[i].orphan) << fs[i].Path;
    EXPECT_EQ(fs[i].Datastore, "ds1");
    EXPECT_TRUE(fs[i].Origin.empty());
  }
  EXPECT_EQ(find(fs, "web01/web01-flat.vmdk"), nullptr);
  const DatastoreFile* vmx = find(fs, "web01/web01.vmx");
  EXPECT_EQ(vmx->SizeBytes, 3000);
  // The sample says 03:04:05.5 at +01:00, which is 02:04:05.5 in UTC. Comparing nanoseconds
  // compares the instants, whatever offset the decoded time keeps.
  EXPECT_EQ(vmx->Modified.unixNanos(), base::Time::fromCivil(2024, 1, 2, 2, 4, 5, 500000000).unixNanos());
  // An entry without a modification date gets the zero time.
  EXPECT_EQ(find(fs, "web02/web02.vmx")->Modified.unixNanos(), base::Time().unixNanos());
}

// On these kinds of datastore the files are still listed, but none is called an orphan, not even
// the ones that get a verdict on VMFS.
TEST(SearchFiles, VSANAndVVolsNeverJudge) {
  for (const char* kind : {"vsan", "VVOL"}) {
    Fixture fx;
    auto fs = fx.files(kind);
    // This makes sure the list is filled; with an empty one the loop below would pass without
    // checking anything.
    ASSERT_NE(find(fs, "old/disk-000001.vmdk"), nullptr);
    for (auto& f : fs) EXPECT_EQ(f.Orphan, "") << kind << " " << f.Path;
  }
  // Only those two kinds, spelled as vSphere does.
  Fixture fx;
  // The kind is compared with case: "VSAN" is not "vsan", so the stray disk is judged as usual.
  EXPECT_NE(find(fx.files("VSAN"), "stray.vmdk")->Orphan, "");
}

TEST(SearchFiles, AnythingButAListOfResultsIsNoFiles) {
  pugi::xml_document d;
  // The content is a valid single result, but its type is not the array type. The type attribute
  // alone decides, so its file is not picked up.
  d.load_string(R"(<returnval xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
      xsi:type="HostDatastoreBrowserSearchResults"><folderPath>[ds1]</folderPath>
      <file xsi:type="FileInfo"><path>a.txt</path></file></returnval>)");
  EXPECT_TRUE(searchFiles(d.document_element(), DatastoreBrowse{"ds1", "VMFS", {}}, [](auto&, auto&) {
                return false;
              }).empty());
}

TEST(SearchRequest, WholeDatastoreTypedSizedDated) {
  // The ampersand in the name shows that the datastore path is escaped before it goes into the
  // XML.
  std::string r = searchRequest(MoRef{"HostDatastoreBrowser", "datastoreBrowser-1"}, "A&B");
  EXPECT_NE(r.find("<_this type=\"HostDatastoreBrowser\">datastoreBrowser-1</_this>"), std::string::npos);
  EXPECT_NE(r.find("<datastorePath>[A&amp;B]</datastorePath>"), std::string::npos);
  std::string queries;
  for (size_t at = 0; (at = r.find("<query xsi:type=\"", at)) != std::string::npos;) {
    // Skips the 17 characters of the search text, which leaves the position at the start of the
    // type name. It also moves the next search forward, so the loop ends after the last query.
    at += 17;
    queries += r.substr(at, r.find('"', at) - at) + ",";
  }
  // The order is part of the check: the specific queries come first and the general FileQuery
  // comes last.
  EXPECT_EQ(queries,
            "VmDiskFileQuery,VmConfigFileQuery,VmSnapshotFileQuery,VmNvramFileQuery,VmLogFileQuery,"
            "IsoImageFileQuery,FloppyImageFileQuery,FolderFileQuery,FileQuery,");
  EXPECT_NE(
      r.find("<details><fileType>true</fileType><fileSize>true</fileSize><modification>true</modification>"
             "<fileOwner>false</fileOwner></details><matchPattern>*</matchPattern>"),
      std::string::npos);
}

// ---- the scan over several datastores, with listings played by the test ----

class Capture final : public log::Handler {
 public:
  bool enabled(log::Level) const override { return true; }
  // Listings run on several threads and may log at the same time, so records are added and read
  // under the mutex.
  void handle(const log::Record& r) override {
    std::lock_guard lk(mu);
    records.push_back(r);
  }
  // Both the whole message and the level have to match, which lets tests tell "could not list
  // datastore" from the longer message that starts the same way.
  bool has(std::string_view m, log::Level l) {
    std::lock_guard lk(mu);
    for (auto& r : records)
      if (r.message == m && r.level == l) return true;
    return false;
  }
  std::mutex mu;
  std::vector<log::Record> records;
};

using Listing = base::Result<std::vector<DatastoreFile>>;

// Sets up a scan whose listings come from the test. Each name becomes a VMFS datastore to browse,
// in the order given, and the inventory starts as it would look while the files are still pending.
struct ScanFixture {
  std::shared_ptr<Capture> logs = std::make_shared<Capture>();
  std::shared_ptr<Collector> col = std::make_shared<Collector>();
  FileScan scan{col};
  inventory::Inventory inv;

  explicit ScanFixture(std::vector<std::string> names) {
    // The logger is set on the shared Collector after the scan was built, so the scan has to read
    // it from there when it runs.
    col->log = log::Logger(logs);
    for (auto& n : names) col->browse.push_back(DatastoreBrowse{n, "VMFS", {"HostDatastoreBrowser", n}});
    inv.SchemaVersion = 1;
    // "files" and "orphans" are the views this scan settles, while "licenses" belongs to another
    // section and has to survive every run. The stale file below shows whether old results are
    // replaced.
    inv.NotCollected = std::vector<std::string>{"licenses", "files", "orphans"};
    inv.NotCollectedReasons = {{"licenses", "no"}, {"files", "later"}, {"orphans", "later"}};
    inv.Files = std::vector<DatastoreFile>{DatastoreFile{"", "stale", "x", "Other", 0, {}, ""}};
  }
  void play(std::function<Listing(const base::Context&, const std::string&)> fn) {
    // The test function is copied into the lister, so it may be a temporary. It gets only the
    // datastore's name, which is all the tests need to choose an answer.
    scan.setLister([fn](const base::Context& ctx, const DatastoreBrowse& d) { return fn(ctx, d.name); });
  }
};

DatastoreFile file(const std::string& ds, const std::string& path, const std::string& orphan = "") {
  return DatastoreFile{"", ds, path, "Virtual disk", 1, {}, orphan};
}

// Carries the typed fault, because the scan picks its wording and log level by fault type.
base::Error noPerm() { return base::Error::typed(Fault{"NoPermission", "denied"}, "denied"); }

TEST(FileScanRun, OneFailingDatastoreNeverStopsTheOthers) {
  // "b" stands before "a", and the paths below come in reverse, so sorted output cannot be a
  // matter of luck.
  ScanFixture fx({"b", "a", "c", "d", "e"});
  fx.play([](const base::Context&, const std::string& ds) -> Listing {
    if (ds == "c") return base::fail(noPerm());
    if (ds == "d") return base::fail(base::Error::wrap("wait", base::Error(base::errDeadlineExceeded)));
    if (ds == "e") return base::fail(base::Error("InvalidDatastore: gone"));
    return std::vector<DatastoreFile>{file(ds, "z.vmdk", "Not attached to any VM"), file(ds, "B.vmdk"),
                                      file(ds, "a.vmdk")};
  });
  auto out = fx.scan.run(base::Context::background(), fx.inv);
  ASSERT_TRUE(out);
  // Sorted by datastore, then path, by byte value.
  std::vector<std::string> got;
  for (auto& f : out->Files) got.push_back(f.Datastore + ":" + f.Path);
  // Comparing bytes puts upper case before lower case, so "B.vmdk" (0x42) precedes "a.vmdk"
  // (0x61).
  EXPECT_EQ(got, (std::vector<std::string>{"a:B.vmdk", "a:a.vmdk", "a:z.vmdk", "b:B.vmdk", "b:a.vmdk",
                                           "b:z.vmdk"}));
  ASSERT_EQ(out->FilesUnlisted.size(), 3u);  // in browse order
  EXPECT_EQ(out->FilesUnlisted[0].Datastore, "c");
  EXPECT_EQ(out->FilesUnlisted[0].Reason,
            "Permission denied: the scan account lacks \"Datastore \u2192 Browse datastore\".");
  EXPECT_EQ(out->FilesUnlisted[1].Datastore, "d");
  EXPECT_EQ(out->FilesUnlisted[1].Reason, "Took longer than 5 minutes to list and was stopped.");
  EXPECT_EQ(out->FilesUnlisted[2].Reason, "Listing failed: InvalidDatastore: gone");
  // The file views are no longer pending; the rest is untouched.
  EXPECT_EQ(std::vector<std::string>(out->NotCollected), std::vector<std::string>{"licenses"});
  EXPECT_EQ(out->NotCollectedReasons, (std::map<std::string, std::string>{{"licenses", "no"}}));
  // run works on its own copy: the caller's inventory still has its stale file and its three
  // pending views.
  EXPECT_EQ(fx.inv.Files.size(), 1u);  // the inventory passed in is not changed
  EXPECT_EQ(fx.inv.NotCollected.size(), 3u);
  // A missing privilege is logged as information, since it is a matter of how the account is set
  // up; a timeout or other failure is a warning.
  EXPECT_TRUE(fx.logs->has("datastore not listed: permission denied", log::Level::Info));
  EXPECT_TRUE(fx.logs->has("could not list datastore: took too long", log::Level::Warn));
  EXPECT_TRUE(fx.logs->has("could not list datastore", log::Level::Warn));
  EXPECT_TRUE(
      fx.logs->has("datastore files are incomplete: some datastores could not be listed", log::Level::Warn));
  EXPECT_TRUE(fx.logs->has("datastore files ready", log::Level::Info));
}

// When no datastore could be listed, the whole section counts as not collected and needs one
// reason for all the failures. A permission problem wins over another error even when it comes
// second, as in the second case, since it tells the reader what to change.
TEST(FileScanRun, NothingListedFailsTheSectionWithTheBestReason) {
  struct Case {
    std::vector<std::function<Listing()>> answers;
    std::string reason;
  };
  auto perm = [] { return Listing(base::fail(noPerm())); };
  auto boom = [] { return Listing(base::fail(base::Error("boom"))); };
  auto slow = [] { return Listing(base::fail(base::Error(base::errDeadlineExceeded))); };
  const Case cases[] = {
      {{perm, perm},
       "The scan account lacks the vCenter privilege \"Datastore \u2192 Browse datastore\". Add it to the "
       "account's role and rescan."},
      {{boom, perm},
       "The scan account lacks the vCenter privilege \"Datastore \u2192 Browse datastore\". Add it to "
       "the account's role and rescan."},
      {{boom}, "Collection failed: boom"},
      {{slow, slow}, "Listing datastore files took too long and was stopped."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (size_t i = 0; i < c.answers.size(); ++i) names.push_back("ds" + std::to_string(i));
    ScanFixture fx(names);
    auto answers = c.answers;
    // The digit in the name selects the answer: "ds1" has '1' at index 2, which gives 1. This
    // holds for up to ten datastores.
    fx.play([answers](const base::Context&, const std::string& ds) { return answers[ds[2] - '0'](); });
    auto out = fx.scan.run(base::Context::background(), fx.inv);
    ASSERT_TRUE(out);
    EXPECT_EQ(std::vector<std::string>(out->NotCollected),
              (std::vector<std::string>{"licenses", "files", "orphans"}));
    EXPECT_EQ(out->NotCollectedReasons["files"], c.reason);
    EXPECT_EQ(out->NotCollectedReasons["orphans"], c.reason);
    EXPECT_TRUE(out->Files.empty());
    // Files is not merely empty but absent, so readers can tell "not collected" from "collected,
    // none found". The last test checks the other side.
    EXPECT_FALSE(out->Files.present());
    EXPECT_TRUE(out->FilesUnlisted.empty());
  }
}

TEST(FileScanRun, OverallTimeLimitGivesAPartialResult) {
  std::vector<std::string> names;
  for (int i = 0; i < 9; ++i) names.push_back("ds" + std::to_string(i));
  ScanFixture fx(names);
  fx.play([](const base::Context& ctx, const std::string& ds) -> Listing {
    // The two quick answers belong to the first names in the browse list, so they are handed out
    // and finished well before the limit.
    if (ds == "ds0" || ds == "ds1") return std::vector<DatastoreFile>{file(ds, "a.vmdk")};
    ctx.wait();  // the rest hang until the overall limit
    return base::fail(*ctx.err());
  });
  auto out = fx.scan.run(base::Context::background().withTimeout(std::chrono::milliseconds(300)), fx.inv);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Files.size(), 2u);
  // Those that were being listed and those never handed out alike.
  ASSERT_EQ(out->FilesUnlisted.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    // Nine datastores less the two that were listed leave seven, ds2 to ds8, still in browse
    // order.
    EXPECT_EQ(out->FilesUnlisted[i].Datastore, "ds" + std::to_string(i + 2));
    // The hanging listings fail with a deadline error too, yet the reason must not be the one
    // about five minutes: the overall limit ran out, not the limit for one datastore.
    EXPECT_EQ(out->FilesUnlisted[i].Reason,
              "Not listed before the time allowed for listing all datastores ran out.");
  }
  // Two listed datastores are enough for the views to count as collected; the gaps appear only in
  // FilesUnlisted.
  EXPECT_EQ(std::vector<std::string>(out->NotCollected), std::vector<std::string>{"licenses"});
}

TEST(FileScanRun, TimeLimitWithNothingListedMarksTheViews) {
  ScanFixture fx({"ds0"});
  fx.play([](const base::Context& ctx, const std::string&) -> Listing {
    ctx.wait();
    return base::fail(*ctx.err());
  });
  auto out = fx.scan.run(base::Context::background().withTimeout(std::chrono::milliseconds(100)), fx.inv);
  ASSERT_TRUE(out);
  // No datastore was finished, so this is not a partial result: the views stay uncollected and the
  // timeout becomes their reason.
  EXPECT_EQ(out->NotCollectedReasons["files"], "Listing datastore files took too long and was stopped.");
  EXPECT_TRUE(fx.logs->has("listing datastore files stopped: took too long", log::Level::Warn));
}

TEST(FileScanRun, CancelReturnsNothing) {
  ScanFixture fx({"ds0", "ds1", "ds2", "ds3", "ds4", "ds5"});
  // A child context is cancelled so that the shared background context stays untouched.
  base::Context ctx = base::Context::background().child();
  // Counts listings from several threads and is read by the cancelling thread, hence atomic.
  std::atomic<int> started{0};
  fx.play([&](const base::Context& c, const std::string& ds) -> Listing {
    ++started;
    if (ds == "ds0") return std::vector<DatastoreFile>{file(ds, "a.vmdk")};
    c.wait();
    return base::fail(*c.err());
  });
  // Cancels only once four listings have begun. ds0 returns at once and the others hang, so
  // reaching four takes at least three listings running side by side; with fewer, this loop would
  // not end.
  std::thread canceller([&] {
    while (started < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ctx.cancel();
  });
  auto out = fx.scan.run(ctx, fx.inv);
  // The thread uses started and ctx by reference, so it has to finish before they go out of scope.
  canceller.join();
  // Cancelling gives no result at all, although ds0 was listed. This differs from the time limit,
  // which keeps what was found.
  EXPECT_FALSE(out);
  EXPECT_TRUE(fx.logs->has("listing datastore files stopped", log::Level::Info));
}

TEST(FileScanRun, SuccessWithoutFilesIsAnEmptyCollectedList) {
  ScanFixture fx({"ds0"});
  fx.play([](const base::Context&, const std::string&) -> Listing { return std::vector<DatastoreFile>{}; });
  auto out = fx.scan.run(base::Context::background(), fx.inv);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->Files.empty());
  // An empty list that is present means that the datastore was searched and held nothing to show,
  // which also clears the pending views.
  EXPECT_TRUE(out->Files.present());
  EXPECT_TRUE(out->FilesUnlisted.empty());
  EXPECT_EQ(fx.scan.views(), (std::vector<std::string>{"files", "orphans"}));
}

}  // namespace
}  // namespace km::vsphere
