/*
 * Lists the files on datastores through server-side search tasks, gives each file a type, and
 * marks those that no inventory VM uses. FileScan::run asks collectFiles for the listing and folds
 * it into a copy of the inventory. collectFiles starts up to four worker threads, which take
 * datastore indices in order and push their results to a queue that the calling thread drains
 * alone. For each datastore listDatastore starts a task, polls it until it ends, and has
 * searchFiles turn the result into records. The orphan verdicts read the referenced paths and
 * owned folders in the shared Collector, so those sets must be complete before the scan starts.
 */
#include "vsphere/files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "vsphere/xml.hpp"

namespace km::vsphere {

std::chrono::milliseconds datastoreListLimit = std::chrono::minutes(5);
std::chrono::milliseconds taskPollMax = std::chrono::seconds(2);

const base::ErrorId errNothingListed{"no datastore could be listed"};

namespace {

using inventory::DatastoreFile;
using inventory::UnlistedDatastore;

constexpr std::string_view kTimeRanOut =
    "Not listed before the time allowed for listing all datastores ran out.";
// The five minutes are fixed text matching the initial value of datastoreListLimit, so a change to
// one needs a change to the other.
constexpr std::string_view kTookTooLong = "Took longer than 5 minutes to list and was stopped.";
constexpr size_t kParallel = 4;

// True for an empty view as well, so callers check the length first.
bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The word between the last "-" and ".vmdk" ("flat" of "web01-flat.vmdk"), or
// nullopt when the name has no such part.
std::optional<std::string_view> vmdkSuffix(std::string_view name) {
  // "web01-000002.vmdk" gives "000002" and "web01.vmdk" gives nullopt. A hyphen in the VM's own
  // name also counts: "my-vm.vmdk" gives "vm", which is why callers compare the word against exact
  // forms.
  if (!name.ends_with(".vmdk")) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - 5);
  auto dash = stem.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return stem.substr(dash + 1);
}

// "-\d{6}\.vmdk$"
bool isDelta(std::string_view name) {
  auto w = vmdkSuffix(name);
  return w && w->size() == 6 && allDigits(*w);
}

// "-(flat|delta|sesparse|rdm|rdmp|s\d{3})\.vmdk$"
bool isExtent(std::string_view name) {
  auto w = vmdkSuffix(name);
  if (!w) return false;
  if (*w == "flat" || *w == "delta" || *w == "sesparse" || *w == "rdm" || *w == "rdmp") return true;
  // Matches numbered extents such as "s001": one "s" and exactly three digits.
  return w->size() == 4 && (*w)[0] == 's' && allDigits(w->substr(1));
}

base::Duration since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Adds the key to the list only once, while the reason is overwritten, so the latest reason wins.
void markNotCollected(inventory::Inventory& inv, const std::string& key, const std::string& reason) {
  if (std::find(inv.NotCollected.begin(), inv.NotCollected.end(), key) == inv.NotCollected.end())
    inv.NotCollected.push_back(key);
  inv.NotCollectedReasons[key] = reason;
}

std::string propertyRequest(const MoRef& pc, const MoRef& obj, std::string_view path) {
  return "<RetrievePropertiesEx xmlns=\"urn:vim25\">" + morefXML("_this", pc) + "<specSet><propSet><type>" +
         obj.type + "</type><pathSet>" + std::string(path) + "</pathSet></propSet><objectSet>" +
         morefXML("obj", obj) +
         "<skip>false</skip></objectSet></specSet><options></options></RetrievePropertiesEx>";
}

// One property of one object. The answer's document keeps the node alive.
struct Property {
  // val points into the document held by resp, so the two must travel together; keeping val alone
  // would leave a dangling node.
  Response resp;
  pugi::xml_node val;
};

// Fails when the call fails or when the answer reports the property as missing, so a permission or
// session fault surfaces as an error instead of an empty value. Success can still carry an empty
// val if the answer holds neither the property nor a fault. No continuation token is requested, as
// one property of one object is expected.
base::Result<Property> property(const base::Context& ctx, Client& c, const MoRef& obj,
                                std::string_view path) {
  auto r = c.call(ctx, propertyRequest(c.content().propertyCollector, obj, path));
  if (!r) return base::fail(r.error());
  if (auto m = missingProperties(r->returnval()); !m) return base::fail(m.error());
  Property p{*r, {}};
  for (auto& o : decodeObjects(r->returnval(), nullptr))
    if (auto v = o.get(path)) p.val = v;
  return p;
}

// The error a task ended with, as a fault the callers can test for.
base::Error taskError(pugi::xml_node info) {
  // The fault's xsi:type becomes the error's type, which lets isFault recognise for instance
  // NoPermission when a task fails after it was started. The text falls back from the localized
  // message to the type name, then to a fixed phrase, and is built before fault is moved from.
  pugi::xml_node f = xml::child(info, "fault");
  Fault fault{std::string(xml::xsiType(f)), xml::str(info, "localizedMessage")};
  std::string text =
      fault.Message.empty() ? (fault.Type.empty() ? "the task failed" : fault.Type) : fault.Message;
  return base::Error::typed(std::move(fault), std::move(text));
}

// Waits until the task has ended and returns its result. Polls its state,
// quickly at first, then every taskPollMax; the result travels once.
base::Result<Property> waitTask(const base::Context& ctx, Client& c, const MoRef& task) {
  // The pause doubles after each poll: 50, 100, 200, 400, 800, 1600 ms, then the cap of 2000 ms.
  // Any state other than "success" or "error" keeps the loop going, so only the context bounds the
  // wait and ctx should carry a deadline.
  auto pause = std::chrono::milliseconds(50);
  for (;;) {
    auto st = property(ctx, c, task, "info.state");
    if (!st) return base::fail(st.error());
    std::string state = xml::str(st->val);
    if (state == "success") return property(ctx, c, task, "info.result");
    if (state == "error") {
      auto e = property(ctx, c, task, "info.error");
      if (!e) return base::fail(e.error());
      return base::fail(taskError(e->val));
    }
    // The wait returns early once the context ends, and its error is passed on so callers can tell
    // a time-out from a cancel.
    if (ctx.waitFor(pause)) return base::fail(*ctx.err());
    pause = std::min(pause * 2, taskPollMax);
  }
}

// Results of the workers, handed to the single receiving task.
struct ResultQueue {
  // i is the datastore's index in the browse list; results arrive in order of completion, so it is
  // the only link back to the datastore.
  struct Listing {
    base::Result<std::vector<DatastoreFile>> files;
    size_t i = 0;
    base::Duration took = 0;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Listing> items;
  // Must hold the worker count before the first next(); at zero with an empty queue the receiver
  // would stop at once.
  size_t running = 0;

  void push(Listing r) {
    {
      std::lock_guard lk(mu);
      items.push_back(std::move(r));
    }
    cv.notify_one();
  }
  // The count drops under the mutex so the receiver cannot miss the change between testing its
  // condition and going to sleep. Each worker calls this once, after its last push.
  void workerDone() {
    {
      std::lock_guard lk(mu);
      --running;
    }
    cv.notify_one();
  }
  // The next result; nullopt once every worker has finished and all were taken.
  std::optional<Listing> next() {
    std::unique_lock lk(mu);
    // Items are tested before the end is reported, so results pushed just before the last worker
    // finished are still delivered.
    cv.wait(lk, [&] { return !items.empty() || running == 0; });
    if (items.empty()) return std::nullopt;
    Listing r = std::move(items.front());
    items.pop_front();
    return r;
  }
};

}  // namespace

// The class decides first, and the name only settles what the class leaves open.
// "web01-000001.vmdk" as VmDiskFileInfo is a "Snapshot delta", while "web01-000001-delta.vmdk"
// under a generic class is an extent and is dropped, so a disk is not listed twice. The returned
// strings are also the keys orphanText compares against; change both together.
std::optional<std::string> fileType(std::string_view infoClass, std::string_view name) {
  if (infoClass == "FolderFileInfo") return std::nullopt;
  if (infoClass == "IsoImageFileInfo") return "ISO image";
  if (infoClass == "VmSnapshotFileInfo") return "Snapshot state";
  if (infoClass == "FloppyImageFileInfo") return "Floppy image";
  if (infoClass == "VmLogFileInfo") return "Log";
  if (infoClass == "VmConfigFileInfo") return "VM configuration";
  if (infoClass == "VmDiskFileInfo") return isDelta(name) ? "Snapshot delta" : "Virtual disk";
  if (infoClass == "VmNvramFileInfo") return "NVRAM";
  if (isExtent(name)) return std::nullopt;
  if (name.ends_with(".vswp")) return "Swap file";
  if (name.ends_with("-ctk.vmdk")) return "Change tracking";
  return "Other";
}

// "vm/.lck-1" is split into "vm" and ".lck-1", and the second makes it hidden. An empty folder or
// a trailing slash gives an empty segment, which does not count.
bool hiddenDir(std::string_view folder) {
  size_t start = 0;
  for (;;) {
    auto slash = folder.find('/', start);
    std::string_view seg = folder.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (seg.starts_with('.')) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

std::string_view orphanText(std::string_view type) {
  if (type == "Virtual disk") return "Not attached to any VM";
  if (type == "Snapshot delta") return "Snapshot delta without a parent VM";
  if (type == "VM configuration") return "VM not in inventory";
  return {};
}

// The order matters: once the outer context has ended, a failure is put down to the overall time
// limit, whatever error the single listing returned. Only then are a missing privilege and the
// datastore's own time limit considered.
std::string unlistedReason(const base::Error& err, bool outerDone) {
  if (outerDone) return std::string(kTimeRanOut);
  if (isFault(err, "NoPermission"))
    return fmt::format("Permission denied: the scan account lacks \"{}\".", kBrowsePrivilege);
  if (base::is(err, base::errDeadlineExceeded)) return std::string(kTookTooLong);
  std::string_view text = err.message();
  std::string out = "Listing failed: ";
  if (base::utf8::runeCount(text) <= 300) return out.append(text);
  size_t i = 0;
  // Steps over 299 whole characters rather than bytes, so a multi-byte character is not cut; with
  // the ellipsis the quoted text is 300 characters long.
  for (int n = 0; n < 299 && i < text.size(); ++n) {
    size_t len = 1;
    base::utf8::decode(text, i, len);
    i += len;
  }
  return out.append(text.substr(0, i)).append("\u2026");
}

std::vector<DatastoreFile> searchFiles(
    pugi::xml_node result, const DatastoreBrowse& ds,
    const std::function<bool(const std::string&, const std::string&)>& inUse) {
  std::vector<DatastoreFile> out;
  if (xml::xsiType(result) != "ArrayOfHostDatastoreBrowserSearchResults") return out;
  const std::string prefix = "[" + ds.name + "]";
  // Decided once per datastore. Where it is false, files are still listed but their Orphan text
  // stays empty.
  const bool checkable = orphanCheckable(ds);
  for (pugi::xml_node res : xml::children(result, "HostDatastoreBrowserSearchResults")) {
    std::string fp = xml::str(res, "folderPath");
    std::string_view folder = fp;
    // "[ds1] vm/web01/" becomes "vm/web01/" here, then "vm/web01" as base, and a file in it
    // "vm/web01/web01.vmx". At the datastore root base is empty, so the joined path starts with
    // "/", which is erased below. The result has to be spelled like the paths in the collector's
    // sets, or the lookup in inUse misses.
    if (folder.starts_with(prefix)) folder.remove_prefix(prefix.size());
    folder = base::trimSpace(folder);
    if (hiddenDir(folder)) continue;
    std::string_view base = folder;
    if (base.ends_with('/')) base.remove_suffix(1);
    for (pugi::xml_node f : xml::children(res, "file")) {
      std::string name = xml::str(f, "path");
      auto type = fileType(xml::xsiType(f), name);
      if (!type) continue;
      std::string path = std::string(base) + "/" + name;
      if (path.starts_with('/')) path.erase(0, 1);
      DatastoreFile df;
      df.Datastore = ds.name;
      df.Type = *type;
      df.SizeBytes = xml::num(f, "fileSize");
      df.Modified = xml::time(xml::child(f, "modification"));
      // An empty Orphan means either in use, not judged, or a type that has no orphan text. Paths
      // starting with "contentlib-" are left unjudged, since content library items are not
      // attached to a VM.
      if (checkable && !path.starts_with("contentlib-") && !inUse(ds.name, path))
        df.Orphan = std::string(orphanText(df.Type));
      // Moved last, because the verdict above still reads path.
      df.Path = std::move(path);
      out.push_back(std::move(df));
    }
  }
  return out;
}

// The datastore name is escaped because it may hold characters special to XML. The typed queries
// make the server answer with the specific classes that fileType tells apart, and FileQuery takes
// in other files. Size and modification time are requested because searchFiles reads them; the
// owner is not read and not asked for.
std::string searchRequest(const MoRef& browser, std::string_view datastore) {
  std::string b = "<SearchDatastoreSubFolders_Task xmlns=\"urn:vim25\">" + morefXML("_this", browser) +
                  "<datastorePath>" + xml::escape("[" + std::string(datastore) + "]") +
                  "</datastorePath><searchSpec>";
  for (const char* q :
       {"VmDiskFileQuery", "VmConfigFileQuery", "VmSnapshotFileQuery", "VmNvramFileQuery", "VmLogFileQuery",
        "IsoImageFileQuery", "FloppyImageFileQuery", "FolderFileQuery", "FileQuery"})
    b += fmt::format("<query xsi:type=\"{}\"></query>", q);
  b += "<details><fileType>true</fileType><fileSize>true</fileSize><modification>true</modification>"
       "<fileOwner>false</fileOwner></details><matchPattern>*</matchPattern></searchSpec>"
       "</SearchDatastoreSubFolders_Task>";
  return b;
}

// ---- FileScan ----

FileScan::FileScan(std::shared_ptr<Collector> c) : c_(std::move(c)) {}

// Looks up "[ds1] web01/web01.vmdk" among the referenced files, then "[ds1] web01" among the owned
// folders. A file in the root is looked up as "[ds1] .". Only the direct parent folder is tested,
// so owning "web01" does not cover "web01/sub".
bool FileScan::inUse(const std::string& ds, const std::string& path) const {
  std::string head = "[" + ds + "] ";
  if (c_->referenced.contains(head + path)) return true;
  auto slash = path.rfind('/');
  return c_->ownedDirs.contains(head +
                                (slash == std::string::npos ? std::string(".") : path.substr(0, slash)));
}

base::Result<std::vector<DatastoreFile>> FileScan::listDatastore(const base::Context& ctx,
                                                                 const std::string& name,
                                                                 const std::string& kind,
                                                                 const MoRef& browser) const {
  // Ends at the per-datastore limit or with ctx, whichever comes first, and covers both starting
  // the task and polling it.
  base::Context limited = ctx.withTimeout(datastoreListLimit);
  Client& c = *c_->c;
  auto started = c.call(limited, searchRequest(browser, name));
  if (!started) return base::fail(started.error());
  MoRef task = moref(started->returnval());
  auto done = waitTask(limited, c, task);
  if (!done) {
    // Cancels only when the waiting was cut short by the context, as the task may then still be
    // running on the server. The request goes out under a clean-up context because limited has
    // already ended. Its own failure is merely logged, so the caller still gets the original
    // error.
    if (limited.done()) {
      auto r = c.call(base::Context::cleanup(),
                      "<CancelTask xmlns=\"urn:vim25\">" + morefXML("_this", task) + "</CancelTask>");
      if (!r) c_->log.debug("cancel datastore search", {{"datastore", name}, {"err", r.error().message()}});
    }
    return base::fail(done.error());
  }
  DatastoreBrowse ds{name, kind, browser};
  return searchFiles(done->val, ds,
                     [this](const std::string& d, const std::string& p) { return inUse(d, p); });
}

base::Result<FileScan::Listing> FileScan::collectFiles(const base::Context& ctx) const {
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<DatastoreBrowse>& browse = c_->browse;
  const log::Logger& log = c_->log;
  const size_t total = browse.size();
  log.info("listing datastore files", {{"datastores", total}, {"parallel", kParallel}});

  // The feeder's part: indices handed out in order, none once ctx is done.
  std::mutex feedMu;
  size_t nextIndex = 0;
  // Each index goes to exactly one worker. Once ctx is done no more are handed out, and the
  // datastores left over keep an unset reason.
  auto take = [&]() -> std::optional<size_t> {
    std::lock_guard lk(feedMu);
    if (ctx.done() || nextIndex >= total) return std::nullopt;
    return nextIndex++;
  };

  ResultQueue q;
  // With no datastores one worker still starts, finds nothing to take and reports itself done,
  // which ends the receiving loop normally.
  const size_t workers = std::min(std::max<size_t>(total, 1), kParallel);
  q.running = workers;
  std::vector<std::thread> pool;
  pool.reserve(workers);
  for (size_t w = 0; w < workers; ++w)
    pool.emplace_back([&] {
      while (auto i = take()) {
        auto st = std::chrono::steady_clock::now();
        const DatastoreBrowse& d = browse[*i];
        base::Result<std::vector<DatastoreFile>> files = base::fail("no listing");
        try {
          files = lister_ ? lister_(ctx, d) : listDatastore(ctx, d.name, d.kind, d.browser);
        } catch (const std::exception& e) {
          // One datastore's fault (an answer too large for memory, say) must not end the program.
          files = base::fail(e.what());
        }
        // Every index taken leads to one push, failed or not, so the receiver's count reaches
        // total unless ctx stops the feeding.
        q.push({std::move(files), *i, since(st)});
      }
      q.workerDone();
    });

  std::vector<DatastoreFile> files;
  // Three states per datastore: unset when no result arrived, an empty string when it was listed,
  // otherwise the reason it was not. Only the receiving thread touches this and the counters
  // below, so they need no lock.
  std::vector<std::optional<std::string>> reasons(total);
  std::optional<base::Error> permErr, otherErr;
  size_t count = 0, listed = 0, orphans = 0;
  while (auto r = q.next()) {
    ++count;
    const std::string& name = browse[r->i].name;
    std::string done = fmt::format("{}/{}", count, total);
    log::Dur took{base::roundDuration(r->took, base::kMillisecond)};
    if (!r->files) {
      const base::Error& err = r->files.error();
      // Checked when the result is received. Once ctx has ended, the failure is recorded as out of
      // time but neither logged nor kept as an error, since ctx's own error is what gets reported.
      bool outer = ctx.err().has_value();
      reasons[r->i] = unlistedReason(err, outer);
      if (outer) continue;
      if (isFault(err, "NoPermission")) {
        permErr = err;
        log.info("datastore not listed: permission denied", {{"datastore", name}, {"done", done}});
      } else if (base::is(err, base::errDeadlineExceeded)) {
        log.warn("could not list datastore: took too long",
                 {{"datastore", name}, {"took", took}, {"done", done}});
        if (!otherErr) otherErr = err;
      } else {
        log.warn("could not list datastore",
                 {{"datastore", name}, {"err", err.message()}, {"took", took}, {"done", done}});
        if (!otherErr) otherErr = err;
      }
      continue;
    }
    reasons[r->i] = std::string();
    // The records are moved out one by one, which leaves the vector's length unchanged for the log
    // line below.
    for (auto& f : *r->files) {
      if (!f.Orphan.empty()) ++orphans;
      files.push_back(std::move(f));
    }
    ++listed;
    log.info("listed datastore",
             {{"datastore", name}, {"files", r->files->size()}, {"took", took}, {"done", done}});
  }
  // The loop above ends only after every worker has reported done, so these joins are short. They
  // must come before any return, because destroying a joinable std::thread terminates the program.
  for (auto& t : pool) t.join();

  if (auto e = ctx.err()) {
    bool cancelled = base::is(*e, base::errCanceled);
    // A cancel discards everything, while a time-out is an error only if nothing was listed. With
    // 3 of 10 datastores listed at the deadline, the code goes on and returns a partial listing.
    if (cancelled || listed == 0) {
      if (cancelled) log.info("listing datastore files stopped", {{"listed", listed}, {"total", total}});
      return base::fail(*e);
    }
  }
  if (listed == 0 && total > 0) {
    // A permission error is preferred over others, so that the user learns which privilege is
    // missing even if some datastores failed differently. An inventory without datastores does not
    // get here and yields an empty listing.
    if (permErr) return base::fail(*permErr);
    if (otherErr) return base::fail(*otherErr);
    return base::fail(errNothingListed);
  }

  Listing out;
  // Goes by index, so the unlisted datastores come out in browse order whatever order the workers
  // finished in.
  for (size_t i = 0; i < total; ++i) {
    if (!reasons[i])
      out.unlisted.push_back(UnlistedDatastore{"", browse[i].name, std::string(kTimeRanOut)});
    else if (!reasons[i]->empty())
      out.unlisted.push_back(UnlistedDatastore{"", browse[i].name, *reasons[i]});
  }
  if (!out.unlisted.empty())
    log.warn("datastore files are incomplete: some datastores could not be listed",
             {{"listed", listed}, {"unlisted", out.unlisted.size()}, {"total", total}});
  // Files arrive in the order the workers finished; sorting by datastore and path gives the same
  // list for the same content on each run.
  std::sort(files.begin(), files.end(), [](const DatastoreFile& a, const DatastoreFile& b) {
    if (a.Datastore != b.Datastore) return a.Datastore < b.Datastore;
    return a.Path < b.Path;
  });
  log.info("datastore files ready", {{"files", files.size()},
                                     {"orphans", orphans},
                                     {"datastores", listed},
                                     {"took", log::Dur{base::roundDuration(since(t0), base::kSecond)}}});
  out.files = std::move(files);
  return out;
}

std::optional<inventory::Inventory> FileScan::run(const base::Context& ctx,
                                                  const inventory::Inventory& inv) const {
  auto got = collectFiles(ctx);
  // Tests ctx and not the listing, so a cancel that comes just after a successful listing still
  // discards it. A time-out passes through and is handled below.
  if (auto e = ctx.err(); e && base::is(*e, base::errCanceled)) return std::nullopt;

  inventory::Inventory out = inv;
  auto isFileView = [](const std::string& k) { return k == "files" || k == "orphans"; };
  // Clears what the copied inventory said about these two views, such as the note that files were
  // still being listed. Otherwise a successful scan would keep showing them as not collected.
  std::erase_if(out.NotCollected, isFileView);
  std::erase_if(out.NotCollectedReasons, [&](const auto& kv) { return isFileView(kv.first); });
  out.Files.setAbsent();
  out.FilesUnlisted.setAbsent();

  const log::Logger& log = c_->log;
  // Also reached without ctx having ended: if no datastore was listed and the first error kept was
  // a datastore's own time-out, collectFiles returns that one.
  if (!got && base::is(got.error(), base::errDeadlineExceeded)) {
    log.warn("listing datastore files stopped: took too long");
    for (const char* k : {"files", "orphans"})
      markNotCollected(out, k, "Listing datastore files took too long and was stopped.");
  } else if (!got) {
    log.warn("skipping section", {{"section", "datastore files"}, {"err", got.error().message()}});
    std::string reason = skipReason(got.error(), kBrowsePrivilege);
    for (const char* k : {"files", "orphans"}) markNotCollected(out, k, reason);
  } else {
    out.Files = std::move(got->files);
    // Marked explicitly because the list can be empty after a successful scan, for instance when
    // there are no datastores.
    out.Files.markFilled();
    out.FilesUnlisted = std::move(got->unlisted);
  }
  return out;
}

}  // namespace km::vsphere
