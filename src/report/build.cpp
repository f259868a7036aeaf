#include "report/build.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "base/pool.hpp"
#include "base/utf8.hpp"
#include "report/builders.hpp"
#include "report/format.hpp"
#include "report/index.hpp"
#include "report/registry.hpp"

namespace km::report {

std::string partialListingText(std::span<const inventory::UnlistedDatastore> unlisted) {
  if (unlisted.empty()) return {};
  struct Group {
    std::string reason;
    int64_t count = 0;
    std::vector<std::string> names;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, size_t> byReason;  // reasons may all differ
  for (const auto& u : unlisted) {
    std::string reason = base::utf8::ellipsize(u.Reason, 200);
    auto [it, added] = byReason.try_emplace(reason, groups.size());
    if (added) groups.push_back(Group{std::move(reason), 0, {}});
    Group& g = groups[it->second];
    ++g.count;
    if (g.names.size() < 3) g.names.push_back(base::utf8::ellipsize(u.Datastore, 200));
  }

  std::string s = "Incomplete: the files on " +
                  plural(static_cast<int64_t>(unlisted.size()), "datastore", "datastores") +
                  " could not be listed, so they are missing here, and so are any orphaned files on them.";
  for (size_t k = 0; k < groups.size() && k < 5; ++k) {
    const Group& g = groups[k];
    std::string_view reason = g.reason;
    if (!reason.empty() && reason.back() == '.') reason.remove_suffix(1);
    s += " ";
    s += reason;
    s += " (";
    for (size_t n = 0; n < g.names.size(); ++n) {
      if (n) s += ", ";
      s += g.names[n];
    }
    if (g.count > 3) s += fmt::format(" and {} more", g.count - 3);
    s += ").";
  }
  if (groups.size() > 5)
    s += " " + plural(static_cast<int64_t>(groups.size() - 5), "other reason", "other reasons") +
         " for the rest.";
  return s;
}

std::vector<Row> rowsInRanges(size_t n, const std::function<void(size_t, size_t, std::vector<Row>&)>& add) {
  // Ranges of at least this many records: below it a split does not pay.
  constexpr size_t kGrain = 8192;
  return base::collectInRanges<Row>(n, kGrain, add);
}

namespace {

// A view of the registry without its rows: what the view list shows.
View viewHead(const ViewDef& def, const inventory::Inventory& in, const std::string& partial) {
  View v;
  v.ID = def.id;
  v.Group = def.group;
  v.Label = def.label;
  v.Tab = def.tab;
  v.Description = def.description;
  v.Columns.assign(def.columns.begin(), def.columns.end());
  v.Optional = def.optional;
  v.Collected = std::find(in.NotCollected.begin(), in.NotCollected.end(), def.id) == in.NotCollected.end();
  if (auto it = in.NotCollectedReasons.find(std::string(def.id)); it != in.NotCollectedReasons.end())
    v.Note = it->second;
  if (v.Collected && (def.id == "files" || def.id == "orphans" || def.id == "health")) v.Partial = partial;
  return v;
}

void fillRows(View& v, const ViewDef& def, const Index& ix) {
  v.Rows = def.rows(ix);
  if (def.hidden) v.Hidden = def.hidden(ix);
  // Builders that grew their list leave up to half of it unused.
  if (v.Rows.capacity() - v.Rows.size() > v.Rows.size() / 8) v.Rows.shrink_to_fit();
}

}  // namespace

Report Build(std::shared_ptr<const inventory::Inventory> inv, const base::Time& now, LargeViews large) {
  auto ix = std::make_shared<const Index>(std::move(inv), now);
  const inventory::Inventory& in = ix->inventory();
  const std::string partial = partialListingText(in.FilesUnlisted);

  // Views are independent of each other and of the Overview; each is one
  // task (the largest split their rows further), put in registry order. A
  // view that can count its rows without making them is left to its first
  // reader unless every view is asked for now. The Overview and the health
  // view start first: the findings they read are the longest chain of the
  // build.
  std::span<const ViewDef> defs = registry();
  std::vector<View> views(defs.size());
  std::vector<int64_t> counts(defs.size(), -1);
  std::vector<size_t> order(defs.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_partition(order.begin(), order.end(), [&](size_t i) { return defs[i].id == "health"; });
  std::shared_ptr<const report::Overview> ov;
  {
    base::TaskGroup tasks;
    tasks.run([&] { ov = overview(*ix); });
    for (size_t i : order) {
      tasks.run([&, i] {
        const ViewDef& def = defs[i];
        views[i] = viewHead(def, in, partial);
        if (def.count && large == LargeViews::OnRequest)
          counts[i] = static_cast<int64_t>(def.count(*ix));
        else
          fillRows(views[i], def, *ix);
      });
    }
    tasks.wait();
  }

  Report r;
  r.index = ix;
  for (size_t i = 0; i < views.size(); ++i) {
    if (counts[i] < 0) {
      r.add(std::move(views[i]));
      continue;
    }
    r.addOnRequest(std::move(views[i]), counts[i], [ix, def = &defs[i]](View& v) { fillRows(v, *def, *ix); });
  }
  r.Overview = std::move(ov);
  return r;
}

Report Build(const inventory::Inventory& inv, const base::Time& now, LargeViews large) {
  return Build(std::make_shared<const inventory::Inventory>(inv), now, large);
}

}  // namespace km::report
