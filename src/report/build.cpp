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

Report Build(std::shared_ptr<const inventory::Inventory> inv, const base::Time& now) {
  auto ix = std::make_shared<const Index>(std::move(inv), now);
  const inventory::Inventory& in = ix->inventory();
  const std::string partial = partialListingText(in.FilesUnlisted);

  // Views are independent of each other and of the Overview; each is one
  // task (the largest split their rows further), put in registry order. The
  // Overview and the health view start first: the findings they read are
  // the longest chain of the build.
  std::span<const ViewDef> defs = registry();
  std::vector<View> views(defs.size());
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
        View& v = views[i];
        v.ID = def.id;
        v.Group = def.group;
        v.Label = def.label;
        v.Tab = def.tab;
        v.Description = def.description;
        v.Columns.assign(def.columns.begin(), def.columns.end());
        v.Rows = def.rows(*ix);
        if (def.hidden) v.Hidden = def.hidden(*ix);
        // Builders that grew their list leave up to half of it unused.
        if (v.Rows.capacity() - v.Rows.size() > v.Rows.size() / 8) v.Rows.shrink_to_fit();
        v.Collected =
            std::find(in.NotCollected.begin(), in.NotCollected.end(), def.id) == in.NotCollected.end();
        if (auto it = in.NotCollectedReasons.find(std::string(def.id)); it != in.NotCollectedReasons.end())
          v.Note = it->second;
        if (v.Collected && (def.id == "files" || def.id == "orphans" || def.id == "health"))
          v.Partial = partial;
      });
    }
    tasks.wait();
  }

  Report r;
  r.index = ix;
  r.Views.reserve(views.size());
  for (View& v : views) r.add(std::move(v));
  r.Overview = std::move(ov);
  return r;
}

Report Build(const inventory::Inventory& inv, const base::Time& now) {
  return Build(std::make_shared<const inventory::Inventory>(inv), now);
}

}  // namespace km::report
