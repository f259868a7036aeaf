#include "plus/sources/combine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string_view>

#include "base/text.hpp"
#include "report/build.hpp"
#include "report/format.hpp"
#include "report/index.hpp"
#include "report/overview.hpp"

namespace km::plus::sources {

using inventory::Inventory;

namespace {

// Calls f(list, otherList) for every record list of the two inventories.
template <class F>
void eachList(Inventory& a, const Inventory& b, F&& f) {
  // A new record list in Inventory has to be added here too. combine() and the splitting of a
  // combined inventory start from an empty one and copy only these lists, so a list left out would
  // vanish without an error.
  f(a.VMs, b.VMs);
  f(a.Hosts, b.Hosts);
  f(a.Clusters, b.Clusters);
  f(a.ResourcePools, b.ResourcePools);
  f(a.Datastores, b.Datastores);
  f(a.DVSwitches, b.DVSwitches);
  f(a.DVPortGroups, b.DVPortGroups);
  f(a.Licenses, b.Licenses);
  f(a.Files, b.Files);
  f(a.FilesUnlisted, b.FilesUnlisted);
}

// The records of `from` whose Origin is `origin`, appended to `to` with the
// Origin set to `key` (the same key, or the key of a source being named).
template <class L>
void appendOf(L& to, const L& from, std::string_view origin, const std::string& key) {
  // Marked apart from the copying, because a list can be present and still hold no record of this
  // origin.
  if (from.present()) to.markFilled();
  for (const auto& r : from) {
    if (r.Origin != origin) continue;
    to.push_back(r);
    to.back().Origin = key;
  }
}

// A view's note as it names its source in a combined inventory.
std::string prefixed(const std::string& server, const std::string& note) {
  return note.empty() ? server : server + ": " + note;
}

// Puts the separator only between pieces: "a" and "b" with "; " give "a; b", and a first piece
// stands alone.
void join(std::string& to, std::string_view sep, const std::string& piece) {
  if (!to.empty()) to += sep;
  to += piece;
}

std::string commonOr(std::span<const Part> parts, std::string inventory::Source::*field,
                     std::string fallback) {
  for (const Part& p : parts)
    if (p->Source.*field != parts.front()->Source.*field) return fallback;
  return parts.front()->Source.*field;
}

}  // namespace

std::vector<Part> split(const Inventory& inv) {
  std::vector<Part> parts;
  if (inv.Sources.empty()) {
    // Works on a copy, so the caller's inventory keeps its own Origin values. The notes come along
    // unchanged.
    auto one = std::make_shared<Inventory>(inv);
    const std::string key = one->Source.OriginKey();
    eachList(*one, inv, [&](auto& to, const auto&) {
      for (auto& r : to) r.Origin = key;
    });
    parts.push_back(std::move(one));
    return parts;
  }
  for (const inventory::Source& s : inv.Sources) {
    auto part = std::make_shared<Inventory>();
    part->SchemaVersion = inv.SchemaVersion;
    part->Source = s;
    const std::string& key = s.OriginKey();
    // Records are matched by exact key, so one whose Origin is not the key of a listed source
    // lands in no part.
    eachList(*part, inv, [&](auto& to, const auto& from) { appendOf(to, from, key, key); });
    // A note that names this source is its own; one that names none was
    // the whole report's and stays with every source.
    const std::string mine = s.Server + ": ";
    // Each note is cut at "; " and its pieces are matched to servers. With sources a, b and c, the
    // note "a: denied; b" gives a the reason "denied", gives b the view without a reason, and
    // leaves c out because only others are named.
    for (const std::string& id : inv.NotCollected) {
      auto it = inv.NotCollectedReasons.find(id);
      const std::string note = it == inv.NotCollectedReasons.end() ? std::string() : it->second;
      bool named = false, others = false;
      std::string own;
      size_t at = 0;
      // The `<=` lets an empty note through once as an empty piece. After the last piece `at` is
      // two past the length, which ends the loop.
      while (at <= note.size()) {
        size_t end = note.find("; ", at);
        if (end == std::string::npos) end = note.size();
        std::string_view piece(note.data() + at, end - at);
        // The ": " in `mine` keeps vc1 from claiming a piece such as "vc10: denied". A piece that
        // is just the server name means not collected, with no reason given.
        if (piece == s.Server || piece.starts_with(mine)) {
          named = true;
          own = piece.size() > mine.size() ? std::string(piece.substr(mine.size())) : std::string();
        } else {
          for (const inventory::Source& o : inv.Sources)
            if (&o != &s && (piece == o.Server || piece.starts_with(o.Server + ": "))) others = true;
        }
        at = end + 2;
      }
      // The note speaks of other sources only, so this one did collect the view.
      if (!named && others) continue;
      part->NotCollected.push_back(id);
      // The reason is stored without the server name, so that combining the parts again does not
      // prefix it twice.
      if (named && !own.empty()) part->NotCollectedReasons[id] = own;
      if (!named && !note.empty()) part->NotCollectedReasons[id] = note;
    }
    parts.push_back(std::move(part));
  }
  return parts;
}

Inventory standalone(const Inventory& part) {
  Inventory out = part;
  out.Sources.clear();
  eachList(out, part, [](auto& to, const auto&) {
    for (auto& r : to) r.Origin.clear();
  });
  return out;
}

base::Result<Inventory> combine(std::span<const Part> parts) {
  if (parts.empty()) return base::fail("a report needs at least one source");
  if (parts.size() > kMaxSources)
    return base::fail(fmt::format("Up to {} vCenters fit in one report; remove one first.", kMaxSources));
  std::map<std::string, const inventory::Source*, std::less<>> keys;
  for (const Part& p : parts) {
    const inventory::Source& s = p->Source;
    const std::string& key = s.OriginKey();
    if (key.empty()) return base::fail("a source without a server name cannot be added");
    auto [it, fresh] = keys.try_emplace(key, &s);
    if (fresh) continue;
    // Name the source already there: under another name it is the same
    // instance, which only the UUID tells.
    const inventory::Source& there = *it->second;
    if (!s.InstanceID.empty() && !base::equalFold(base::trimSpace(there.Server), base::trimSpace(s.Server)))
      return base::fail(fmt::format(
          "{} has the instance UUID of {}, already in this report: it is the same vCenter, or a copy of it.",
          base::isolateBidi(s.Server.empty() ? key : s.Server),
          base::isolateBidi(there.Server.empty() ? key : there.Server)));
    return base::fail(fmt::format("{} is already in this report: the same vCenter cannot be added twice.",
                                  base::isolateBidi(s.Server.empty() ? key : s.Server)));
  }

  Inventory out;
  out.SchemaVersion = inventory::kSchemaVersion;
  inventory::Source& s = out.Source;
  s.Kind = parts.front()->Source.Kind;
  for (const Part& p : parts) {
    if (!s.Server.empty()) s.Server += ", ";
    s.Server += p->Source.Server;
    if (p->Source.CollectedAt > s.CollectedAt) s.CollectedAt = p->Source.CollectedAt;
    s.Duration += p->Source.Duration;
  }
  // Product facts are shown for the whole only where every source agrees.
  s.Username = commonOr(parts, &inventory::Source::Username, "");
  s.FullName = commonOr(parts, &inventory::Source::FullName, "");
  s.Version = commonOr(parts, &inventory::Source::Version, "");
  s.Build = commonOr(parts, &inventory::Source::Build, "");
  s.APIVersion = commonOr(parts, &inventory::Source::APIVersion, "");
  s.APIType = commonOr(parts, &inventory::Source::APIType, "");

  for (const Part& p : parts) {
    const std::string& key = p->Source.OriginKey();
    out.Sources.push_back(p->Source);
    eachList(out, *p, [&](auto& to, const auto& from) {
      if (from.present()) to.markFilled();
      to.reserve(to.size() + from.size());
      for (const auto& r : from) {
        to.push_back(r);
        to.back().Origin = key;
      }
    });
    for (const std::string& id : p->NotCollected) {
      auto reason = p->NotCollectedReasons.find(id);
      std::string note =
          prefixed(p->Source.Server, reason == p->NotCollectedReasons.end() ? "" : reason->second);
      if (std::find(out.NotCollected.begin(), out.NotCollected.end(), id) == out.NotCollected.end()) {
        out.NotCollected.push_back(id);
        out.NotCollectedReasons[id] = std::move(note);
      } else {
        join(out.NotCollectedReasons[id], "; ", note);
      }
    }
  }
  return out;
}

// Combined inputs are taken apart first, so the limit and the duplicate check apply to single
// sources: a file of three vCenters plus one scan makes four parts. No inventories at all are
// refused by combine().
base::Result<Inventory> combineAll(std::span<const Inventory> inventories) {
  if (inventories.size() == 1) return inventories.front();
  std::vector<Part> parts;
  for (const Inventory& inv : inventories) {
    std::vector<Part> more = split(inv);
    parts.insert(parts.end(), more.begin(), more.end());
  }
  return combine(parts);
}

report::Report combinedReport(std::span<const Part> parts, std::shared_ptr<const Inventory> combined,
                              const base::Time& asOf) {
  // Every view of every source is read whole below: built at once.
  std::vector<report::Report> each;
  each.reserve(parts.size());
  for (const Part& p : parts) each.push_back(report::Build(p, asOf, report::LargeViews::Now));

  auto ix = std::make_shared<const report::Index>(std::move(combined), asOf);
  report::Report out;
  out.Overview = report::overview(*ix);
  out.index = ix;
  std::vector<std::vector<report::View>> views;
  views.reserve(each.size());
  for (report::Report& r : each) {
    out.keep.push_back(r.index);
    out.keep.insert(out.keep.end(), r.keep.begin(), r.keep.end());
    views.push_back(r.takeViews());
  }

  const size_t count = views.empty() ? 0 : views.front().size();
  for (size_t j = 0; j < count; ++j) {
    const report::View& first = views.front()[j];
    report::View v;
    v.ID = first.ID;
    v.Group = first.Group;
    v.Label = first.Label;
    v.Tab = first.Tab;
    v.Description = first.Description;
    v.Columns = first.Columns;
    v.TitleColumn = first.TitleColumn;
    v.Optional = first.Optional;
    report::Lead lead;
    lead.Column = "vCenter";
    size_t total = 0;
    bool hidden = false;  // any source with search texts: one per row for all
    for (const auto& source : views) {
      total += source[j].Rows.size();
      hidden = hidden || !source[j].Hidden.empty();
    }
    v.Rows.reserve(total);
    if (hidden) v.Hidden.reserve(total);
    for (size_t k = 0; k < views.size(); ++k) {
      report::View& part = views[k][j];
      const std::string& server = parts[k]->Source.Server;
      v.Collected = v.Collected && part.Collected;
      if (!part.Collected || !part.Note.empty()) join(v.Note, "; ", prefixed(server, part.Note));
      if (!part.Partial.empty()) join(v.Partial, " ", prefixed(server, part.Partial));
      if (part.Rows.empty()) continue;
      lead.Values.push_back(report::textCell(server));
      lead.Starts.push_back(static_cast<int64_t>(v.Rows.size()));
      if (hidden) {
        part.Hidden.resize(part.Rows.size());
        std::move(part.Hidden.begin(), part.Hidden.end(), std::back_inserter(v.Hidden));
      }
      std::move(part.Rows.begin(), part.Rows.end(), std::back_inserter(v.Rows));
    }
    v.Lead = std::move(lead);
    out.add(std::move(v));
  }
  return out;
}

}  // namespace km::plus::sources
