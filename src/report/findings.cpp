#include "report/findings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <functional>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "base/pool.hpp"
#include "base/text.hpp"
#include "report/builders.hpp"
#include "report/details.hpp"
#include "report/format.hpp"
#include "report/registry.hpp"

namespace km::report {

namespace {

using inventory::Datastore;
using inventory::Host;
using inventory::VM;

constexpr int64_t kMiB = 1024 * 1024;

// Each entry gives key, severity, view, singular, plural, title suffix, filter query, sort and the
// column holding the object. The limits in the suffixes and queries repeat those coded in the
// check functions, so a changed threshold must be changed in all of these places or a link will
// show other rows than the finding counted. Suffixes begin with a space because title() appends
// them directly. The order here does not affect the order of findings.
constexpr std::array<Rule, 26> kRules{{
    {"snap-old", Tone::Crit, "snapshots", "snapshot", "snapshots", " older than 30 days", "age>30d", "-Age",
     "VM"},
    {"snap-aging", Tone::Warn, "snapshots", "snapshot", "snapshots", " 8\u201330 days old", "age>7d age<=30d",
     "-Age", "VM"},
    {"path-dead", Tone::Crit, "multipath", "storage connection", "storage connections", " with dead paths",
     "", "", "Host"},
    {"esxi-eos", Tone::Crit, "builds", "host", "hosts", " on an unsupported ESXi version", "", "", "Host"},
    {"ds-full", Tone::Crit, "datastores", "datastore", "datastores", " below 10% free", "free%<10", "Free %",
     "Name"},
    {"ds-down", Tone::Crit, "datastores", "datastore", "datastores", " inaccessible", "", "", "Name"},
    {"guest-full", Tone::Crit, "partitions", "guest partition", "guest partitions", " below 5% free",
     "free%<5", "Free %", "VM"},
    {"tools-down", Tone::Crit, "tools", "running VM", "running VMs", " without VMware Tools running", "", "",
     "VM"},
    {"mem-swap", Tone::Crit, "memory", "VM is", "VMs are", " swapping to disk", "swapped>0", "-Swapped",
     "VM"},
    {"license-lapsed", Tone::Crit, "licenses", "license", "licenses", " expired", "", "Expires", "Product"},
    {"license-over", Tone::Crit, "licenses", "license", "licenses", " over capacity", "", "", "Product"},
    {"host-state", Tone::Warn, "hosts", "host", "hosts", " disconnected or in maintenance", "", "", "Host"},
    {"ds-low", Tone::Warn, "datastores", "datastore", "datastores", " below 15% free", "free%>=10 free%<15",
     "Free %", "Name"},
    {"ds-overprov", Tone::Warn, "datastores", "datastore", "datastores", " overprovisioned", "", "", "Name"},
    {"guest-low", Tone::Warn, "partitions", "guest partition", "guest partitions", " below 10% free",
     "free%>=5 free%<10", "Free %", "VM"},
    {"tools-old", Tone::Warn, "tools", "VM needs", "VMs need", " a VMware Tools upgrade", "", "", "VM"},
    {"mem-balloon", Tone::Warn, "memory", "VM has", "VMs have", " ballooned memory", "ballooned>0",
     "-Ballooned", "VM"},
    {"host-uptime", Tone::Warn, "hosts", "host", "hosts", " up for more than a year", "uptime>365d",
     "-Uptime", "Host"},
    {"cpu-overcommit", Tone::Warn, "overcommit", "cluster", "clusters", " above 4 : 1 vCPU per core",
     "\"vCPU : pCore\">4", "-vCPU : pCore", "Cluster"},
    {"mem-overcommit", Tone::Warn, "overcommit", "cluster", "clusters", " above 1.5 : 1 memory overcommit",
     "\"vRAM : pRAM\">1.5", "-vRAM : pRAM", "Cluster"},
    {"media", Tone::Warn, "media", "VM", "VMs", " with connected CD/DVD or USB", "", "", "VM"},
    {"license-expiry", Tone::Warn, "licenses", "license expires", "licenses expire", " within 90 days", "",
     "Expires", "Product"},
    {"vswitch-promisc", Tone::Warn, "vswitch", "standard switch", "standard switches",
     " with promiscuous mode allowed", "", "", "Host"},
    {"orphan", Tone::Muted, "orphans", "orphaned file", "orphaned files", " on datastores", "", "-Size",
     "Datastore"},
    {"e1000", Tone::Muted, "nics", "VM uses", "VMs use", " legacy E1000 adapters", "", "", "VM"},
    {"hw-behind", Tone::Muted, "hwversion", "VM is", "VMs are", " 4+ hardware versions behind", "", "", "VM"},
}};

// The rank is also an index into Bands and the number of the severity cell, so it must stay within
// 0 to 2. Tones other than Crit and Warn share the last band.
int severityRank(Tone t) {
  switch (t) {
    case Tone::Crit:
      return 0;
    case Tone::Warn:
      return 1;
    default:
      return 2;
  }
}

// The findings of one part of the checks, by severity rank: critical,
// warning, the rest. Joined band by band, the parts in check order, they are
// the stable sort by severity of all findings in check order.
using Bands = std::array<std::vector<Finding>, 3>;

// Appends findings of the rules by key; the rule table supplies severity and view.
class Collector {
 public:
  // Keeps only a reference, so the bands must outlive the collector. Nothing is locked: each task
  // needs bands of its own.
  explicit Collector(Bands& out) : out_(out) {}

  // The object's origin for the findings that follow.
  void from(std::string_view origin) { origin_ = origin; }

  void add(std::string_view key, std::string_view object, std::string text, std::string_view fix) {
    const Rule* r = rule(key);
    Finding f;
    f.Origin = std::string(origin_);
    f.Severity = r->severity;
    f.Rule = r->key;
    f.Object = std::string(object);
    f.Text = std::move(text);
    f.Fix = fix;
    f.View = r->view;
    out_[severityRank(f.Severity)].push_back(std::move(f));
  }

 private:
  Bands& out_;
  std::string_view origin_;
};

// A host with no recorded state counts as connected, so missing data raises no host-state finding.
bool connected(const Host& h) { return h.ConnectionState.empty() || h.ConnectionState == "connected"; }

void checkVM(const Index& ix, const VM& vm, Collector& c) {
  c.from(vm.Origin);
  const base::Time& now = ix.now();
  // a. Snapshots.
  for (const auto& s : vm.Snapshots) {
    int64_t age = days(now, s.Created);
    if (age > 30)
      c.add("snap-old", vm.Name,
            fmt::format("Snapshot \u201c{}\u201d is {} days old ({})", s.Name, age, fmtBytes(s.SizeBytes)),
            "Consolidate or delete the snapshot");
    else if (age > 7)
      c.add("snap-aging", vm.Name, fmt::format("Snapshot \u201c{}\u201d is {} days old", s.Name, age),
            "Delete it once it is no longer needed");
  }
  // b. VMware Tools.
  State tools = toolsState(vm);
  if (tools.tone == Tone::Crit) {
    c.add("tools-down", vm.Name, "VMware Tools is not running",
          "Start or reinstall VMware Tools in the guest");
  } else if (tools.tone == Tone::Warn) {
    c.add("tools-old", vm.Name, "VMware Tools: " + base::asciiLower(tools.text),
          vm.Tools.VersionStatus == "guestToolsTooNew" ? "Install a VMware Tools version this host supports"
                                                       : "Upgrade VMware Tools");
  }
  // c. Guest partitions.
  for (const auto& p : vm.Partitions) {
    if (p.CapacityBytes <= 0) continue;
    double free = freePct(p.FreeBytes, p.CapacityBytes);
    if (free < 5)
      c.add("guest-full", vm.Name, fmt::format("{} has {} free", p.Path, pctText(free)),
            "Free space or grow the disk");
    else if (free < 10)
      c.add("guest-low", vm.Name, fmt::format("{} has {} free", p.Path, pctText(free)),
            "Plan to free space or grow the disk");
  }
  // d. Memory pressure: swapping outranks ballooning.
  if (vm.SwappedMB > 0)
    c.add("mem-swap", vm.Name, fmtBytes(mib(vm.SwappedMB)) + " swapped to disk",
          "Relieve memory pressure on the host or remove limits");
  else if (vm.BalloonedMB > 0)
    c.add("mem-balloon", vm.Name, fmtBytes(mib(vm.BalloonedMB)) + " ballooned",
          "Check host memory contention and VM limits");
  // e. Connected media: one finding per VM.
  if (std::any_of(vm.Media.begin(), vm.Media.end(), [](const auto& m) { return m.Connected; }))
    c.add("media", vm.Name, "Has connected CD/DVD or USB media",
          "Disconnect media so vMotion and DRS can move the VM");
  // f. Legacy adapters (E1000 and E1000e): one finding per VM.
  if (std::any_of(vm.NICs.begin(), vm.NICs.end(), [](const auto& n) { return n.Type.starts_with("E1000"); }))
    c.add("e1000", vm.Name, "Uses an E1000/E1000E adapter", "Replace with VMXNET3");
  // g. Hardware version against what the host runs.
  if (const Host* h = ix.hostOf(vm)) {
    int64_t hmax = maxHWVersion(h->Version);
    int64_t n = hwNumber(vm.HWVersion);
    if (hmax > 0 && n > 0 && hmax - n >= 4)
      c.add("hw-behind", vm.Name, fmt::format("{} on a host that supports vmx-{}", vm.HWVersion, hmax),
            "Upgrade virtual hardware during a maintenance window");
  }
}

void checkHost(const Index& ix, const Host& h, Collector& c) {
  c.from(h.Origin);
  int64_t major = esxiMajor(h.Version);
  if (major >= 1 && major <= 7)
    c.add("esxi-eos", h.Name, fmt::format("Runs ESXi {}, which is out of general support", h.Version),
          "Upgrade to a supported ESXi release");
  if (connected(h)) {
    if (h.InMaintenance)
      c.add("host-state", h.Name, "Host is in maintenance mode", "Exit maintenance mode when work is done");
  } else {
    c.add("host-state", h.Name, "Host is " + h.ConnectionState,
          "Reconnect the host or remove it from inventory");
  }
  int64_t up = days(ix.now(), h.BootTime);
  if (up > 365) c.add("host-uptime", h.Name, fmt::format("Up for {} days", up), "Schedule patching");
  for (const auto& m : h.Multipaths)
    if (m.Dead > 0)
      c.add("path-dead", h.Name, plural(m.Dead, "dead path", "dead paths") + " to " + m.Datastore,
            "Check zoning, cabling and array ports");
  for (const auto& s : h.VSwitches)
    if (s.Promiscuous)
      c.add("vswitch-promisc", h.Name, s.Name + " accepts promiscuous mode",
            "Set promiscuous mode to Reject unless required");
}

void checkDatastore(const Datastore& ds, Collector& c) {
  c.from(ds.Origin);
  if (!ds.Accessible)
    c.add("ds-down", ds.Name, "Datastore is inaccessible", "Check storage connectivity from its hosts");
  if (ds.CapacityBytes <= 0) return;
  double free = freePct(ds.FreeBytes, ds.CapacityBytes);
  if (free < 10)
    c.add("ds-full", ds.Name, pctText(free) + " free", "Free space or Storage vMotion VMs away");
  else if (free < 15)
    c.add("ds-low", ds.Name, pctText(free) + " free", "Plan capacity");
  // Provisioned = capacity - free + uncommitted exceeds the capacity.
  if (ds.UncommittedBytes > ds.FreeBytes) {
    __int128 prov = static_cast<__int128>(ds.CapacityBytes) - ds.FreeBytes + ds.UncommittedBytes;
    double pct = prov > INT64_MAX
                     ? ceilTenth(static_cast<double>(prov) / static_cast<double>(ds.CapacityBytes) * 100)
                     : pctCeilTenth(static_cast<int64_t>(prov), ds.CapacityBytes);
    c.add("ds-overprov", ds.Name, "Provisioned " + pctText(pct) + " of capacity",
          "Watch thin-disk growth or add capacity");
  }
}

void checkCluster(const Index& ix, const ClusterGroup& g, Collector& c) {
  c.from(g.key.origin);
  const ClusterTotals& t = ix.totals(g.key);
  std::string_view name =
      g.cluster ? std::string_view(g.cluster->Name) : std::string_view("(standalone hosts)");
  // Compared exactly in integers: vcpu / cores > 4 and vram / mem > 1.5.
  __int128 cores = std::max<int64_t>(t.cores, 1);
  if (static_cast<__int128>(t.vcpu) > 4 * cores)
    c.add("cpu-overcommit", name,
          "vCPU : pCore is " + ratio(static_cast<double>(t.vcpu), static_cast<double>(t.cores)),
          "Right-size VMs or add hosts");
  __int128 vram = static_cast<__int128>(t.vramMB) * kMiB;
  __int128 mem = std::max<int64_t>(t.memBytes, 1);
  if (2 * vram > 3 * mem)
    c.add("mem-overcommit", name,
          "vRAM : pRAM is " + ratio(static_cast<double>(vram), static_cast<double>(t.memBytes)),
          "Right-size VM memory or add hosts");
}

void checkLicense(const Index& ix, const inventory::License& l, Collector& c) {
  c.from(l.Origin);
  if (l.Total > 0 && l.Used > l.Total)
    c.add("license-over", l.Name, fmt::format("Using {} of {} {}", l.Used, l.Total, l.CostUnit),
          "Add licenses or reduce usage");
  Tone t = licenseExpiryTone(ix.now(), l.Expires);
  if (t == Tone::Crit)
    c.add("license-lapsed", l.Name, "Expired " + fmtDate(l.Expires), "Renew or replace the license");
  else if (t == Tone::Warn)
    c.add("license-expiry", l.Name, "Expires " + fmtDate(l.Expires), "Renew the license");
}

// `column:"object"`, with the column name quoted when it has a space and the
// object's own double quotes dropped (the filter has no escape for them).
std::string objectTerm(std::string_view column, std::string_view object) {
  // For column Name and object ds "old" the result is Name:"ds old". A quote left inside the
  // object would end the term early and turn the rest into separate filter text.
  std::string out;
  bool spaced = column.find(' ') != std::string_view::npos;
  if (spaced) out.push_back('"');
  out.append(column);
  if (spaced) out.push_back('"');
  out.append(":\"");
  for (char c : object)
    if (c != '"') out.push_back(c);
  out.push_back('"');
  return out;
}

// Builds the section from the finding and its rule alone, so it needs no index. It runs when a
// row's detail is requested, which is why the finding must still exist then.
std::vector<Section> findingDetail(const Finding& f) {
  Section s;
  s.Title = "Finding";
  s.Fields.push_back(Field{"Severity", std::string(severityWord(f.Severity)), f.Severity});
  s.Fields.push_back(Field{"Object", f.Object, Tone::None});
  s.Fields.push_back(Field{"Finding", f.Text, Tone::None});
  s.Fields.push_back(Field{"Suggested fix", std::string(f.Fix), Tone::None});
  s.Fields.push_back(Field{"Rule", std::string(f.Rule), Tone::None});
  s.Fields.push_back(Field{"Related view", std::string(viewLabel(f.View)), Tone::None});
  // The rows behind the finding: its object in the rule's view, filtered as
  // the rule reads them.
  if (const Rule* r = rule(f.Rule); r && !f.View.empty()) {
    // The object term comes first and the rule's filter second, with a space only when both are
    // present. A ds-full finding on ds1 gives Name:"ds1" free%<10, sorted by Free %. Rules with an
    // empty query link by object alone.
    std::string query;
    if (!r->column.empty() && !f.Object.empty()) query = objectTerm(r->column, f.Object);
    if (!r->query.empty()) query += (query.empty() ? "" : " ") + std::string(r->query);
    s.Link = SectionLink{std::string(f.View), std::move(query), std::string(r->sort)};
  }
  // push_back moves the section in; a braced initializer list would copy it.
  std::vector<Section> out;
  out.push_back(std::move(s));
  return out;
}

// How many distinct objects the findings of each group have, given each
// finding's group (0 to groups - 1). The (group, object) keys are counted in
// shards by their hash, each shard on its own thread.
std::vector<size_t> distinctObjects(std::span<const Finding> findings, std::span<const uint32_t> groupOf,
                                    size_t groups) {
  constexpr size_t kGrain = 16384;
  constexpr uint64_t kMix = 0x9E3779B97F4A7C15ull;
  constexpr uint32_t kEmpty = UINT32_MAX;
  const size_t n = findings.size();
  const size_t shards = n < 2 * kGrain ? 1 : base::Pool::shared().parallelism();
  std::vector<uint64_t> hashes(n);
  base::parallelFor(n, kGrain, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i)
      hashes[i] = std::hash<std::string_view>{}(findings[i].Object) ^
                  (std::hash<std::string_view>{}(findings[i].Origin) * 31) ^ (groupOf[i] * kMix);
  });
  // The high bits pick the shard; the low ones the slot in its table.
  auto shardOf = [&](uint64_t h) {
    return static_cast<size_t>((static_cast<unsigned __int128>(h * kMix) * shards) >> 64);
  };
  std::vector<std::vector<size_t>> counts(shards, std::vector<size_t>(groups));
  base::parallelFor(shards, 1, [&](size_t begin, size_t end) {
    for (size_t s = begin; s < end; ++s) {
      size_t mine = 0;
      for (uint64_t h : hashes) mine += shardOf(h) == s;
      // Open addressing, at most half full: the first finding of each key.
      const size_t size = std::bit_ceil(std::max<size_t>(2 * mine, 16));
      std::vector<uint32_t> table(size, kEmpty);
      for (size_t i = 0; i < n; ++i) {
        const uint64_t h = hashes[i];
        if (shardOf(h) != s) continue;
        for (size_t at = h & (size - 1);; at = (at + 1) & (size - 1)) {
          const uint32_t j = table[at];
          if (j == kEmpty) {
            table[at] = static_cast<uint32_t>(i);
            ++counts[s][groupOf[i]];
            break;
          }
          if (hashes[j] == h && groupOf[j] == groupOf[i] && findings[j].Object == findings[i].Object &&
              findings[j].Origin == findings[i].Origin)
            break;
        }
      }
    }
  });
  std::vector<size_t> out(groups);
  for (const auto& c : counts)
    for (size_t g = 0; g < groups; ++g) out[g] += c[g];
  return out;
}

}  // namespace

// The qualified name is needed: inside Rule, plain plural means the member, which hides the
// function.
std::string Rule::title(int64_t n) const { return report::plural(n, singular, plural) + std::string(suffix); }

std::span<const Rule> rules() { return kRules; }

// Returns null for an unknown key. attention() and findingDetail() handle that; Collector::add()
// depends on it not happening.
const Rule* rule(std::string_view key) {
  // Built on the first call, and initialised just once even if several pool tasks get here
  // together. Afterwards it is only read, and its pointers stay valid because kRules is static.
  static const std::unordered_map<std::string_view, const Rule*> byKey = [] {
    std::unordered_map<std::string_view, const Rule*> m;
    for (const Rule& r : kRules) m[r.key] = &r;
    return m;
  }();
  auto it = byKey.find(key);
  return it == byKey.end() ? nullptr : it->second;
}

// Returns string literals, which lets the severity cells in healthRows borrow the word.
std::string_view severityWord(Tone t) {
  switch (t) {
    case Tone::Crit:
      return "Critical";
    case Tone::Warn:
      return "Warning";
    default:
      return "Info";
  }
}

std::vector<Finding> computeFindings(const Index& ix) {
  const inventory::Inventory& inv = ix.inventory();
  base::Pool& pool = base::Pool::shared();
  const size_t threads = pool.parallelism();

  // The checks in their order, each over a list in ranges of at least
  // `grain` items (one range when sequential).
  struct Family {
    size_t n;
    size_t grain;
    std::function<void(size_t, size_t, Collector&)> check;
  };
  const Family families[] = {
      {inv.VMs.size(), 4096,
       [&](size_t begin, size_t end, Collector& c) {
         for (size_t i = begin; i < end; ++i)
           if (!inv.VMs[i].Template) checkVM(ix, inv.VMs[i], c);
       }},
      {inv.Hosts.size(), 2048,
       [&](size_t begin, size_t end, Collector& c) {
         for (size_t i = begin; i < end; ++i) checkHost(ix, inv.Hosts[i], c);
       }},
      {inv.Datastores.size(), 4096,
       [&](size_t begin, size_t end, Collector& c) {
         for (size_t i = begin; i < end; ++i) checkDatastore(inv.Datastores[i], c);
       }},
      {ix.clusterGroups().size(), 256,
       [&](size_t begin, size_t end, Collector& c) {
         for (size_t i = begin; i < end; ++i) checkCluster(ix, ix.clusterGroups()[i], c);
       }},
      {inv.Licenses.size(), 4096,
       [&](size_t begin, size_t end, Collector& c) {
         for (size_t i = begin; i < end; ++i) checkLicense(ix, inv.Licenses[i], c);
       }},
      {inv.Files.size(), 32768,
       [&](size_t begin, size_t end, Collector& c) {
         for (size_t i = begin; i < end; ++i) {
           const inventory::DatastoreFile& f = inv.Files[i];
           c.from(f.Origin);
           if (!f.Orphan.empty())
             c.add("orphan", f.Datastore, fmt::format("{} ({})", f.Path, fmtBytes(f.SizeBytes)),
                   "Verify it is unused, then delete it");
         }
       }},
  };

  // Every range of every family is a task of its own with its own bands.
  struct Range {
    const Family* family;
    size_t begin, end;
  };
  std::vector<Range> ranges;
  for (const Family& f : families) {
    const size_t parts = threads <= 1 ? 1 : std::clamp<size_t>(f.n / f.grain, 1, threads * 4);
    for (size_t p = 0; p < parts; ++p) ranges.push_back({&f, f.n * p / parts, f.n * (p + 1) / parts});
  }
  std::vector<Bands> parts(ranges.size());
  {
    base::TaskGroup tasks(pool);
    for (size_t k = 0; k < ranges.size(); ++k)
      tasks.run([&, k] {
        Collector c(parts[k]);
        ranges[k].family->check(ranges[k].begin, ranges[k].end, c);
      });
    tasks.wait();
  }

  // Band by band, part by part.
  size_t total = 0;
  for (const Bands& p : parts)
    for (const auto& band : p) total += band.size();
  std::vector<Finding> out;
  if (threads <= 1) {
    out.reserve(total);
    for (size_t band = 0; band < 3; ++band)
      for (Bands& p : parts) std::move(p[band].begin(), p[band].end(), std::back_inserter(out));
    return out;
  }
  // On the pool each part moves its bands to where they go.
  std::vector<std::array<size_t, 3>> at(parts.size());
  for (size_t band = 0, next = 0; band < 3; ++band)
    for (size_t k = 0; k < parts.size(); ++k) {
      at[k][band] = next;
      next += parts[k][band].size();
    }
  out.resize(total);
  base::parallelFor(parts.size(), 1, [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k)
      for (size_t band = 0; band < 3; ++band) {
        std::move(parts[k][band].begin(), parts[k][band].end(), out.begin() + at[k][band]);
        std::vector<Finding>().swap(parts[k][band]);
      }
  });
  return out;
}

// Returned by reference, so that rows and summaries built from it can point into a list that is
// not a temporary.
const std::vector<Finding>& findings(const Index& ix) {
  return ix.findingsCache<std::vector<Finding>>([&] { return computeFindings(ix); });
}

std::vector<Attention> attention(std::span<const Finding> findings, const SourceNames& names) {
  struct Group {
    std::string_view rule;
    int64_t count = 0;
    std::vector<const Finding*> first;  // the first three distinct objects
    size_t distinct = 0;                // distinct objects in all
  };
  std::vector<Group> groups;
  std::unordered_map<std::string_view, uint32_t> byRule;
  // Each finding's group; the findings of a rule often come in runs.
  std::vector<uint32_t> groupOf(findings.size());
  uint32_t last = 0;
  for (size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    if (groups.empty() || groups[last].rule != f.Rule) {
      auto [it, fresh] = byRule.try_emplace(f.Rule, static_cast<uint32_t>(groups.size()));
      if (fresh) groups.push_back(Group{f.Rule, 0, {}, 0});
      last = it->second;
    }
    groupOf[i] = last;
    Group& g = groups[last];
    ++g.count;
    if (g.first.size() < 3 && std::none_of(g.first.begin(), g.first.end(), [&](const Finding* o) {
          return o->Object == f.Object && o->Origin == f.Origin;
        }))
      g.first.push_back(&f);
  }
  const std::vector<size_t> distinct = distinctObjects(findings, groupOf, groups.size());
  for (size_t g = 0; g < groups.size(); ++g) groups[g].distinct = distinct[g];
  std::vector<Attention> out;
  out.reserve(groups.size());
  for (const Group& g : groups) {
    const Rule* r = rule(g.rule);
    Attention a;
    if (r) {
      a.severity = r->severity;
      a.view = std::string(r->view);
      a.query = std::string(r->query);
      a.sort = std::string(r->sort);
      a.title = r->title(g.count);
    } else {
      a.title = std::string(g.rule);
    }
    for (size_t i = 0; i < g.first.size(); ++i) {
      if (i > 0) a.sub += ", ";
      a.sub += names.label(g.first[i]->Origin, g.first[i]->Object);
    }
    if (g.distinct > 3) a.sub += fmt::format(" and {} more", g.distinct - 3);
    out.push_back(std::move(a));
  }
  return out;
}

// The list passed in has to outlive the rows, both for the borrowed cell texts and for the detail
// function bound to each finding. A temporary list must not be passed.
std::vector<Row> healthRows(const std::vector<Finding>& findings) {
  return rowsOf<Finding>(findings, [](const Finding& f, std::vector<Row>& rows) {
    Row r;
    r.Cells.reserve(4);
    Cell sev = Cell::borrow(severityWord(f.Severity), f.Severity);
    // Gives the cell the rank as its number, since by the words alone Info would come before
    // Warning.
    sev.setNum(severityRank(f.Severity), UnitNone);
    r.Cells.push_back(std::move(sev));
    // The findings outlive the rows, and a fix is a static text: the cells
    // borrow their texts.
    r.Cells.push_back(refCell(f.Object));
    r.Cells.push_back(refCell(f.Text));
    r.Cells.push_back(f.Fix.empty() ? litCell("\u2014") : Cell::borrow(f.Fix));
    r.detail = DetailFn::of<&findingDetail>(f);
    rows.push_back(std::move(r));
  });
}

// Uses the cached list, which satisfies the lifetime the borrowing rows need.
std::vector<Row> healthRows(const Index& ix) { return healthRows(findings(ix)); }

// Query and sort are left out when empty, so a reader must accept their absence; the other members
// are written even when blank.
void writeJSON(base::JsonWriter& w, const Attention& a) {
  w.beginObject();
  w.member("severity", toneText(a.severity));
  w.member("title", a.title);
  w.member("sub", a.sub);
  w.member("view", a.view);
  if (!a.query.empty()) w.member("query", a.query);
  if (!a.sort.empty()) w.member("sort", a.sort);
  w.endObject();
}

}  // namespace km::report
