// Health & hygiene and compliance views, and the version and expiry helpers
// that the health checks and the Overview share with them. Rows come in
// inventory order; cells borrow the inventory's strings, which the index
// keeps alive.
#include "report/views_hygiene.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "report/builders.hpp"
#include "report/details.hpp"
#include "report/format.hpp"

namespace km::report {

using inventory::DatastoreFile;
using inventory::Host;
using inventory::License;
using inventory::MediaDevice;
using inventory::Snapshot;
using inventory::VM;

namespace {

// Bytes in one MB as the inventory counts it, 1024 × 1024.
constexpr int64_t kMiB = 1048576;

// A decimal integer as a strict parser reads it: an optional sign, then one
// or more digits and nothing else, within the int64 range; 0 otherwise.
int64_t atoiOrZero(std::string_view s) {
  // The plus sign is remembered so that a minus after it is not taken as a second sign: "+-5"
  // fails the digit test below and gives 0.
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);  // from_chars takes "-" only
  // Only this view loses the minus; s keeps it for from_chars. A lone sign leaves no digits and
  // gives 0.
  const std::string_view digits = !plus && !s.empty() && s.front() == '-' ? s.substr(1) : s;
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too large for int64 passes the digit test but fails here, and also gives 0. Callers
  // therefore cannot tell bad text from a real 0.
  if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return v;
}

// a ÷ (b, or 1 when b < 1) > num/den, exactly (no floating point at the
// threshold: a ratio of exactly 1.5 is not above 1.5).
bool ratioAbove(__int128 a, int64_t b, int64_t num, int64_t den) {
  // Cross-multiplying avoids the division, and 128 bits leave room for byte counts times den. For
  // 3/2, a = 48 and b = 32 compare 96 with 96, which is not above; a = 49 gives 98 and is. The
  // denominator must be positive.
  const __int128 d = b < 1 ? 1 : b;
  return a * den > static_cast<__int128>(num) * d;
}

std::string dec(int64_t n) { return std::to_string(n); }

// ---- Details ---------------------------------------------------------------

std::vector<Section> snapshotDetail(const Index& ix, const VM& vm, const Snapshot& s) {
  // Without the memory flag, a snapshot of a running VM includes its memory.
  const bool memory = s.Memory.has_value() ? *s.Memory : s.PowerState == "poweredOn";
  Section snap;
  snap.Title = "Snapshot";
  snap.Fields = {
      field("Name", s.Name),
      field("Description", s.Description),
      field("Created", fmtTime(s.Created)),
      field("Parent", s.Parent),
      field("Size", fmtBytes(s.SizeBytes)),
      field("Quiesced", yesNo(s.Quiesced)),
      field("Memory included", yesNo(memory)),
      field("Current (you are here)", yesNo(s.Current)),
  };
  // The sections of the VM follow the snapshot's own, so the reader sees the chosen snapshot
  // before the VM it belongs to.
  std::vector<Section> rest = leadingSection(vmDetail(ix, vm), "Snapshots");
  std::vector<Section> out;
  out.reserve(rest.size() + 1);
  out.push_back(std::move(snap));
  for (Section& sec : rest) out.push_back(std::move(sec));
  return out;
}

std::vector<Section> overcommitDetail(const Index& ix, const ClusterGroup& g) {
  const ClusterTotals& t = ix.totals(g.key);
  Section how;
  how.Title = "How this is calculated";
  // These are the inputs of the ratios in overcommitRows, before any division. The threshold text
  // is fixed and not derived from the tests there, so a changed limit has to be changed in both
  // places.
  how.Fields = {
      field("Powered-on vCPU", dec(t.vcpu)),
      field("Physical cores", dec(t.cores)),
      field("Powered-on vRAM", fmtBytes(mib(t.vramMB))),
      field("Physical memory", fmtBytes(t.memBytes)),
      field("Provisioned storage", fmtBytes(t.provisioned)),
      field("Datastore capacity", fmtBytes(t.dsCap)),
      field("Warning thresholds", "vCPU > 4 : 1, vRAM > 1.5 : 1, storage > 1 : 1"),
  };
  std::vector<Section> out;
  out.push_back(std::move(how));
  out.push_back(hostListSection(ix.hostsByCluster(g.key)));
  return out;
}

Cell upgradeCell(int64_t n, int64_t max) {
  // Both helpers return 0 for a version they cannot read or do not map, so this test comes before
  // any comparison. Otherwise a max of 0 would make every VM look current.
  if (max == 0 || n == 0) return litCell("Unknown", Tone::Muted);
  if (n >= max) return litCell("Current", Tone::Ok);
  // A gap of up to 3 only reads "Available". With a max of 21, version 18 is 3 behind and stays
  // muted, while 17 is 4 behind and warns.
  if (max - n > 3) {
    // The usual gaps are few: their texts are made once and borrowed.
    static const std::array<std::string, 32> kBehind = [] {
      // The index is the gap itself, so the entries for 0 to 3 are filled but not reached. The
      // array is static, so cells may go on borrowing from it after the call.
      std::array<std::string, 32> texts;
      for (size_t k = 0; k < texts.size(); ++k)
        texts[k] = plural(static_cast<int64_t>(k), "version behind", "versions behind");
      return texts;
    }();
    const int64_t gap = max - n;
    // Gaps from 4 to 31 borrow a ready text; from 32 on the cell has to own a new one.
    if (gap < static_cast<int64_t>(kBehind.size())) return Cell::borrow(kBehind[gap], Tone::Warn);
    return ownCell(plural(gap, "version behind", "versions behind"), Tone::Warn);
  }
  return litCell("Available", Tone::Muted);
}

Cell expiresCell(const base::Time& now, const base::Time& expires) {
  // A zero time stands for a license without an end, so it must be caught before it is formatted
  // as a date.
  if (expires.isZero()) return litCell("Never");
  Cell c = dateCell(expires);
  c.setTone(licenseExpiryTone(now, expires));
  return c;
}

Row licenseRow(const Index& ix, const License& l) {
  // A total of 0 or less means there is no cap.
  const std::string total = l.Total > 0 ? dec(l.Total) + " " + l.CostUnit : std::string("Unlimited");
  // The space stays even without a cost unit, as the server's figures read.
  Cell used = ownCell(dec(l.Used) + " " + l.CostUnit);
  // The text carries a unit, so the plain number is stored beside it for numeric use.
  used.setNum(static_cast<double>(l.Used), UnitCount);
  // The first test keeps unlimited licenses out, as any use would exceed a total of 0. With a
  // total of 16, using 16 is fine and 17 is critical.
  if (l.Total > 0 && l.Used > l.Total) used.setTone(Tone::Crit);
  Cell expires = expiresCell(ix.now(), l.Expires);

  Section s;

  s.Title = "License";
  // The detail is filled before the row is made because it reads the text of expires, which is
  // moved into the row below. Taking that text from the cell keeps the table and the detail the
  // same.
  s.Fields = {
      field("Product", l.Name),         field("Edition", l.EditionKey), field("Key (masked)", l.MaskedKey),
      field("Used", dec(l.Used)),       field("Total", total),          field("Cost unit", l.CostUnit),
      field("Expires", expires.text()),
  };
  std::vector<Section> detail;
  detail.push_back(std::move(s));
  return Row{{refCell(l.Name), refCell(l.MaskedKey), std::move(used), textCell(total), std::move(expires)},
             fixed(std::move(detail))};
}

}  // namespace

// ---- Shared helpers --------------------------------------------------------

int64_t hwNumber(std::string_view text) {
  // The prefix is optional: "vmx-19" and "19" both give 19, while "vmx-" alone gives 0.
  if (text.starts_with("vmx-")) text.remove_prefix(4);
  return atoiOrZero(text);
}

int64_t maxHWVersion(std::string_view version) {
  // At most three parts: "8.0.3.1" leaves "3.1" as the patch, which reads 0.
  std::string_view parts[3];
  size_t n = 0;
  std::string_view rest = version;
  // At most two dots are split off and whatever remains becomes the last part. "8.0.2" gives 8, 0
  // and 2, which leads to 21 below.
  while (n < 2) {
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos) break;
    parts[n++] = rest.substr(0, dot);
    rest.remove_prefix(dot + 1);
  }
  parts[n++] = rest;
  // A version without a dot is too vague to map, so "8" gives 0.
  if (n < 2) return 0;
  const int64_t major = atoiOrZero(parts[0]);
  const int64_t minor = atoiOrZero(parts[1]);
  const int64_t patch = n > 2 ? atoiOrZero(parts[2]) : 0;
  if (major >= 9) return 22;
  // A missing patch counts as 0, so "8.0" maps to 20, the lowest value for that major version.
  if (major == 8) return patch >= 2 ? 21 : 20;
  if (major == 7) {
    if (patch >= 2) return 19;
    if (patch == 1) return 18;
    return 17;
  }
  // Here the minor number decides and the patch plays no part: 6.7 gives 15 and 6.5 gives 13.
  // Other 6.x versions below 6.7 and older majors fall through to 0, which upgradeCell shows as
  // "Unknown".
  if (major == 6) {
    if (minor >= 7) return 15;
    if (minor == 5) return 13;
  }
  return 0;
}

// Without a dot, find returns npos and substr takes the whole text, so "8" still gives 8. Empty
// text gives 0.
int64_t esxiMajor(std::string_view version) { return atoiOrZero(version.substr(0, version.find('.'))); }

// The lower bound keeps 0, the answer of esxiMajor for text it cannot read, from counting as out
// of support.
bool esxiOutOfSupport(int64_t major) { return major >= 1 && major <= 7; }

// The zero test comes first, since a license without an end would otherwise look long expired. The
// moment of expiry itself is already critical, and exactly 90 days left is not yet a warning.
Tone licenseExpiryTone(const base::Time& now, const base::Time& expires) {
  if (expires.isZero()) return Tone::None;
  const base::Duration left = expires.sub(now);
  if (left <= 0) return Tone::Crit;
  if (left < 90 * 24 * base::kHour) return Tone::Warn;
  return Tone::None;
}

// Rounding to tenths of a second drops digits of no use to a reader: 12340 ms becomes 12300 ms.
std::string collectionTimeText(base::Duration d) {
  return base::durationText(base::roundDuration(d, 100 * base::kMillisecond));
}

// ---- Row builders ----------------------------------------------------------

std::vector<Row> snapshotRows(const Index& ix) {
  return rowsOf<VM>(ix.inventory().VMs, [&](const VM& vm, std::vector<Row>& rows) {
    if (vm.Template) return;
    // One row per snapshot, so a VM with three snapshots gives three rows and a VM without any
    // gives none. The detail gets both the VM and the snapshot, as it describes both.
    for (const Snapshot& s : vm.Snapshots) {
      rows.push_back(Row{{refCell(vm.Name), refCell(s.Name), dateCell(s.Created),
                          snapAgeCell(ix.now(), s.Created), bytesCell(s.SizeBytes), yesNoCell(s.Quiesced)},
                         DetailFn::of<&snapshotDetail>(ix, vm, s)});
    }
  });
}

std::vector<Row> toolsRows(const Index& ix) {
  return rowsOf<VM>(ix.inventory().VMs, [&](const VM& vm, std::vector<Row>& rows) {
    if (vm.Template) return;
    const State st = toolsState(vm);
    rows.push_back(
        Row{{refCell(vm.Name), Cell::borrow(st.text, st.tone), refCell(vm.Tools.Version),
             refCell(vm.Tools.UpgradePolicy), refCell(vm.GuestOS.empty() ? vm.ConfiguredOS : vm.GuestOS)},
            vmDetailFn(ix, vm, "VMware Tools")});
  });
}

std::vector<Row> orphanRows(const Index& ix) {
  return rowsOf<DatastoreFile>(ix.inventory().Files, [&](const DatastoreFile& f, std::vector<Row>& rows) {
    // Orphan is a text and not a flag: when empty, the file is left out; otherwise the text itself
    // fills the last column.
    if (f.Orphan.empty()) return;
    rows.push_back(Row{{refCell(f.Datastore), refCell(f.Path), bytesCell(f.SizeBytes), dateCell(f.Modified),
                        refCell(f.Orphan)},
                       fileDetailFn(f)});
  });
}

std::vector<Row> mediaRows(const Index& ix) {
  return rowsOf<VM>(ix.inventory().VMs, [&](const VM& vm, std::vector<Row>& rows) {
    if (vm.Template) return;
    // One row per device, connected or not, so a VM can appear several times or not at all.
    for (const MediaDevice& m : vm.Media) {
      // Connected media pins the VM to its host.
      rows.push_back(Row{{refCell(vm.Name), refCell(m.Label), refCell(m.Type), refCell(m.Backing),
                          m.Connected ? litCell("Yes", Tone::Warn) : litCell("No", Tone::Muted)},
                         vmDetailFn(ix, vm, "CD/DVD & USB")});
    }
  });
}

std::vector<Row> hwRows(const Index& ix) {
  return rowsOf<VM>(ix.inventory().VMs, [&](const VM& vm, std::vector<Row>& rows) {
    if (vm.Template) return;
    const Host* h = ix.hostOf(vm);
    // A VM whose host is not found gets a max of 0, which gives a dash in the column for the
    // newest version and "Unknown" in the last one.
    const int64_t max = h ? maxHWVersion(h->Version) : 0;
    const int64_t n = hwNumber(vm.HWVersion);
    Cell hw = refCell(vm.HWVersion);
    // The number lets vmx-9 rank below vmx-19, which comparing the texts would reverse.
    hw.setNum(static_cast<double>(n), UnitNone);
    rows.push_back(makeRow(vmDetailFn(ix, vm, "Configuration"), refCell(vm.Name), std::move(hw),
                           max > 0 ? ownCell("vmx-" + dec(max)) : litCell("\u2014"), refCell(vm.Cluster),
                           upgradeCell(n, max)));
  });
}

std::vector<Row> overcommitRows(const Index& ix) {
  std::vector<Row> rows;
  for (const ClusterGroup& g : ix.clusterGroups()) {
    const ClusterTotals& t = ix.totals(g.key);
    // The factor is widened before the multiplication, so a large vRAM sum cannot overflow 64
    // bits.
    const __int128 vramBytes = static_cast<__int128>(t.vramMB) * kMiB;
    // The three flags come from exact integer tests, while the cells below use doubles for display
    // only. Physical memory of 2 TiB with 3 TiB of vRAM is exactly 1.5 and does not warn. Storage
    // warns as soon as more is provisioned than the capacity.
    const bool cpuWarn = ratioAbove(t.vcpu, t.cores, 4, 1);
    const bool memWarn = ratioAbove(vramBytes, t.memBytes, 3, 2);
    const bool dsWarn = ratioAbove(t.provisioned, t.dsCap, 1, 1);
    Cell cpu = ratioCell(static_cast<double>(t.vcpu), static_cast<double>(t.cores));
    Cell mem = ratioCell(static_cast<double>(vramBytes), static_cast<double>(t.memBytes));
    Cell ds = ratioCell(static_cast<double>(t.provisioned), static_cast<double>(t.dsCap));
    if (cpuWarn) cpu.setTone(Tone::Warn);
    if (memWarn) mem.setTone(Tone::Warn);
    if (dsWarn) ds.setTone(Tone::Warn);
    // One exceeded ratio is enough for "Review"; the tones of the single cells show which one it
    // was.
    rows.push_back(
        Row{{g.cluster ? refCell(g.cluster->Name) : litCell("(standalone hosts)"), std::move(cpu),
             std::move(mem), std::move(ds),
             cpuWarn || memWarn || dsWarn ? litCell("Review", Tone::Warn) : litCell("Healthy", Tone::Ok)},
            DetailFn::of<&overcommitDetail>(ix, g)});
  }
  return rows;
}

std::vector<Row> poweredOffRows(const Index& ix) {
  return rowsOf<VM>(ix.inventory().VMs, [&](const VM& vm, std::vector<Row>& rows) {
    if (vm.Template || vm.PoweredOn()) return;
    Cell changed = dateCell(vm.ConfigChanged);
    // A year without a configuration change hints at a forgotten VM.
    if (!vm.ConfigChanged.isZero() && days(ix.now(), vm.ConfigChanged) > 365) changed.setTone(Tone::Warn);
    rows.push_back(
        Row{{refCell(vm.Name), powerCell(vm.PowerState, false), std::move(changed), bytesCell(vm.UsedBytes),
             bytesCell(vm.ProvisionedBytes), refCell(vm.Datastore), refCell(vm.Annotation)},
            vmDetailFn(ix, vm)});
  });
}

std::vector<Row> licenseRows(const Index& ix) {
  std::vector<Row> rows;
  const auto& lics = ix.inventory().Licenses;
  rows.reserve(lics.size());
  for (const License& l : lics) rows.push_back(licenseRow(ix, l));
  return rows;
}

std::vector<Row> buildRows(const Index& ix) {
  std::vector<Row> rows;
  const auto& hosts = ix.inventory().Hosts;
  rows.reserve(hosts.size());
  for (const Host& h : hosts) {
    // Support is judged by the major number alone: 7.0.3 gives "Out of support" and 8.0.0 gives
    // "Supported".
    rows.push_back(Row{{refCell(h.Name), refCell(h.Version), refCell(h.Build),
                        h.Cluster.empty() ? litCell("Standalone") : refCell(h.Cluster),
                        esxiOutOfSupport(esxiMajor(h.Version)) ? litCell("Out of support", Tone::Crit)
                                                               : litCell("Supported", Tone::Ok)},
                       hostDetailFn(ix, h)});
  }
  return rows;
}

std::vector<Row> sourceRows(const Index& ix) {
  const inventory::Inventory& inv = ix.inventory();
  const inventory::Source& s = inv.Source;
  // Templates are left out, so this count can be lower than the number of rows in vmRows.
  const int64_t vms =
      std::count_if(inv.VMs.begin(), inv.VMs.end(), [](const VM& vm) { return !vm.Template; });
  const std::string counts = dec(vms) + " / " + dec(static_cast<int64_t>(inv.Hosts.size())) + " / " +
                             dec(static_cast<int64_t>(inv.Datastores.size()));
  // This view is turned on its side: each property of the one source becomes a row of label and
  // value, in the order of this table.
  const std::pair<std::string_view, std::string> props[] = {
      {"Server", s.Server},
      {"Source", s.Kind},
      {"Product", s.FullName},
      {"Version", s.Version},
      {"Build", s.Build},
      {"API type", s.APIType},
      {"API version", s.APIVersion},
      {"Instance UUID", s.InstanceID},
      {"Scanned by", s.Username},
      {"Collected", fmtTime(s.CollectedAt)},
      {"Collection time", collectionTimeText(s.Duration)},
      {"VMs / hosts / datastores", counts},
  };
  std::vector<Row> rows;
  rows.reserve(std::size(props));
  for (const auto& [label, value] : props) {
    // The values are local strings that end with this function, so the cell is made with textCell
    // and does not borrow as the label does.
    Cell v = textCell(value);
    Section sec;
    sec.Title = std::string(label);
    // The text is read from the cell before the cell is moved into the row, so the detail shows
    // the same text as the table.
    sec.Fields.push_back(Field{std::string(label), std::string(v.text())});
    std::vector<Section> detail;
    detail.push_back(std::move(sec));
    // The labels are literals of this table, so the cell may borrow them.
    rows.push_back(Row{{Cell::borrow(label), std::move(v)}, fixed(std::move(detail))});
  }
  return rows;
}

}  // namespace km::report
