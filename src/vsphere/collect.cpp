#include "vsphere/collect.hpp"

#include <fmt/format.h>

#include <chrono>

#include "vsphere/files.hpp"
#include "vsphere/session.hpp"
#include "vsphere/xml.hpp"

namespace km::vsphere {

namespace {

using Specs = std::vector<std::pair<std::string_view, std::vector<std::string_view>>>;

struct CollectSection {
  std::string_view name;
  base::Status (Collector::*step)(const base::Context&);
  std::vector<std::string_view> views;  // empty: required
  std::string_view privilege;
  std::string_view label;                // as the progress shows it; empty: not shown
  // Read through the pointer when the row starts, so an earlier row must have set it.
  uint64_t Collector::*count = nullptr;  // its size when known beforehand
};

const std::vector<CollectSection>& sections() {
  static const std::vector<CollectSection> s = {
      {"entities", &Collector::collectEntities, {}, {}, {}},
      {"clusters", &Collector::collectClusters, {}, {}, "Clusters"},
      {"datastores", &Collector::collectDatastores, {}, {}, "Datastores"},
      {"distributed switches", &Collector::collectDVS, {"dvswitch"}, {}, "Distributed switches"},
      {"distributed port groups", &Collector::collectDVPortGroups, {"dvport"}, {}, "Port groups"},
      {"hosts", &Collector::collectHosts, {}, {}, "Hosts", &Collector::hostCount},
      {"resource pools", &Collector::collectPools, {"pools"}, {}, "Resource pools"},
      {"virtual machines", &Collector::collectVMs, {}, {}, "VMs", &Collector::vmCount},
      {"licenses", &Collector::collectLicenses, {"licenses"}, "Global \u2192 Licenses", "Licenses"},
  };
  return s;
}

// The key is listed once however often it is marked, while the latest reason replaces the one
// before.
void markNotCollected(inventory::Inventory& inv, std::string_view key, const std::string& reason) {
  std::string k(key);
  bool have = false;
  for (auto& n : inv.NotCollected) have |= n == k;
  if (!have) inv.NotCollected.push_back(k);
  inv.NotCollectedReasons[k] = reason;
}

base::Duration since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// The property values are pugixml nodes, handles into the parsed document and not copies. The
// document must stay alive for as long as the objects are used, which is why a Page carries docs.
std::vector<ObjectContent> decodeObjects(pugi::xml_node rv, std::string* token) {
  std::vector<ObjectContent> out;
  if (token) *token = xml::str(xml::child(rv, "token"));
  for (pugi::xml_node o : xml::children(rv, "objects")) {
    ObjectContent oc;
    oc.obj = moref(xml::child(o, "obj"));
    for (pugi::xml_node ps : xml::children(o, "propSet"))
      oc.props.emplace_back(xml::str(xml::child(ps, "name")), xml::child(ps, "val"));
    out.push_back(std::move(oc));
  }
  return out;
}

// Turns the first property the server could not read into an error, so a retrieval fails instead
// of returning blanks. The text takes the fault's message, else its type, else fixed words: path
// "config" with type "NoPermission" and no message gives "config: NoPermission".
base::Status missingProperties(pugi::xml_node rv) {
  for (pugi::xml_node o : xml::children(rv, "objects")) {
    pugi::xml_node m = xml::child(o, "missingSet");
    if (!m) continue;
    pugi::xml_node lmf = xml::child(m, "fault");
    Fault f{std::string(xml::xsiType(xml::child(lmf, "fault"))), xml::str(lmf, "localizedMessage")};
    std::string text = xml::str(m, "path") + ": " +
                       (!f.Message.empty() ? f.Message
                        : !f.Type.empty()  ? f.Type
                                           : "could not be read");
    return base::fail(base::Error::typed(std::move(f), std::move(text)));
  }
  return {};
}

std::string retrieveRequest(const MoRef& pc, const MoRef& view, const Specs& specs, int maxObjects) {
  std::string b = "<RetrievePropertiesEx xmlns=\"urn:vim25\">" + morefXML("_this", pc) + "<specSet>";
  // A type without paths asks for its objects with no properties, which is how the VMs are
  // counted.
  for (auto& [type, paths] : specs) {
    b += "<propSet><type>" + std::string(type) + "</type>";
    for (auto p : paths) b += "<pathSet>" + std::string(p) + "</pathSet>";
    b += "</propSet>";
  }
  // The view object itself is skipped; the traversal follows its view property to the objects it
  // contains.
  b += "<objectSet>" + morefXML("obj", view) +
       "<skip>true</skip><selectSet xsi:type=\"TraversalSpec\"><name>view</name><type>ContainerView</type>"
       "<path>view</path><skip>false</skip></selectSet></objectSet></specSet><options>";
  if (maxObjects > 0) b += fmt::format("<maxObjects>{}</maxObjects>", maxObjects);
  b += "</options></RetrievePropertiesEx>";
  return b;
}

// Tells the server to drop a half-read result. It uses its own context, since the scan's may
// already be cancelled, and ignores the outcome because the caller already has an error to report.
void cancelRetrieve(Client& c, const std::string& token) {
  if (token.empty()) return;
  // Best-effort: the vCenter drops an unfinished retrieval when the session ends.
  (void)c.call(base::Context::cleanup(), "<CancelRetrievePropertiesEx xmlns=\"urn:vim25\">" +
                                             morefXML("_this", c.content().propertyCollector) + "<token>" +
                                             xml::escape(token) + "</token></CancelRetrievePropertiesEx>");
}

static std::string continueRequest(const MoRef& pc, const std::string& token) {
  return "<ContinueRetrievePropertiesEx xmlns=\"urn:vim25\">" + morefXML("_this", pc) + "<token>" +
         xml::escape(token) + "</token></ContinueRetrievePropertiesEx>";
}

base::Status Collector::retrievePages(const base::Context& ctx, std::string_view type,
                                      const std::vector<std::string_view>& paths,
                                      const std::function<void(const Page&)>& handle) {
  // Pages hold at most 500 objects, so 1200 need three calls or more. Each page is released before
  // the next request to bound memory, so handle() must finish with the nodes or copy page.docs.
  const MoRef& pc = c->content().propertyCollector;
  auto r = c->call(ctx, retrieveRequest(pc, v, {{type, paths}}, 500));
  if (!r) return base::fail(r.error());
  pugi::xml_node rv = r->returnval();
  // No return value means no matching objects, which is a success.
  if (!rv) return {};
  for (;;) {
    Page page;
    std::string token;
    page.objects = decodeObjects(rv, &token);
    // Checked before handle(), so a page with an unreadable property is not processed, though
    // earlier pages already have been. The token is cancelled because the server still holds the
    // remaining pages.
    if (auto m = missingProperties(rv); !m) {
      cancelRetrieve(*c, token);
      return m;
    }
    page.docs.push_back(r->doc);
    handle(page);
    if (progress) progress->add(page.objects.size());
    if (token.empty()) return {};
    // Release this page before the next one arrives.
    page = Page{};
    r->doc.reset();
    r = c->call(ctx, continueRequest(pc, token));
    if (!r) {
      cancelRetrieve(*c, token);
      return base::fail(r.error());
    }
    rv = r->returnval();
    if (!rv) return {};
  }
}

// Sets no page size and gathers all answers before decoding, so every document stays in memory
// until the Page goes.
base::Result<Page> Collector::retrieveAll(const base::Context& ctx, const Specs& specs) {
  const MoRef& pc = c->content().propertyCollector;
  Page page;
  auto r = c->call(ctx, retrieveRequest(pc, v, specs, 0));
  if (!r) return base::fail(r.error());
  std::vector<Response> answers;
  for (;;) {
    pugi::xml_node rv = r->returnval();
    // The token is copied out before the answer is moved away; rv is not used after that.
    std::string token = rv ? xml::str(xml::child(rv, "token")) : std::string();
    answers.push_back(std::move(*r));
    if (token.empty()) break;
    r = c->call(ctx, continueRequest(pc, token));
    if (!r) return base::fail(r.error());
  }
  for (auto& a : answers) {
    pugi::xml_node rv = a.returnval();
    if (!rv) continue;
    if (auto m = missingProperties(rv); !m) return base::fail(m.error());
    auto objs = decodeObjects(rv, nullptr);
    for (auto& o : objs) page.objects.push_back(std::move(o));
    page.docs.push_back(a.doc);
  }
  if (progress) progress->add(page.objects.size());
  return page;
}

// The privilege is named just when the fault is NoPermission and the row gives one, as the
// licenses row does.
std::string skipReason(const base::Error& err, std::string_view privilege) {
  if (isFault(err, "NoPermission")) {
    if (!privilege.empty())
      return "The scan account lacks the vCenter privilege \"" + std::string(privilege) +
             "\". Add it to the account's role and rescan.";
    return "The scan account does not have permission to read this.";
  }
  return "Collection failed: " + err.message();
}

// ---- entities and folder paths ----

base::Status Collector::collectEntities(const base::Context& ctx) {
  // A type also matches its subtypes, so ComputeResource brings in clusters too; they arrive as
  // ClusterComputeResource, the name addEntities() tests for.
  auto page = retrieveAll(ctx, {{"Folder", {"name", "parent"}},
                                {"Datacenter", {"name", "parent"}},
                                {"ComputeResource", {"name", "parent"}},
                                {"HostSystem", {"name", "parent"}},
                                {"ResourcePool", {"name", "parent"}},
                                {"VirtualMachine", {}}});
  if (!page) return base::fail(page.error());
  addEntities(page->objects);
  return {};
}

void Collector::addEntities(const std::vector<ObjectContent>& objs) {
  for (auto& o : objs) {
    // VMs come without properties, only to be counted.
    if (o.obj.type == "VirtualMachine") {
      ++vmCount;
      continue;
    }
    hostCount += o.obj.type == "HostSystem";
    Entity e;
    e.name = xml::str(o.get("name"));
    e.typ = o.obj.type;
    if (pugi::xml_node p = o.get("parent")) e.parent = moref(p);
    entities[o.obj.value] = std::move(e);
  }
  // A second pass, because a host can arrive before its cluster. A standalone host has a plain
  // ComputeResource as parent and gets no entry.
  for (auto& [ref, e] : entities) {
    if (e.typ != "HostSystem" || !e.parent) continue;
    auto it = entities.find(e.parent->value);
    if (it == entities.end() || it->second.typ != "ClusterComputeResource") continue;
    clusters[ref] = it->second.name;
    clusterRefs[ref] = e.parent->value;
  }
}

// Walks from ref up to the root folder, then joins the names in reverse. Folders directly below a
// datacenter are left out: for "web" in "vm" in "DC1" under the root it gathers web, skips vm,
// gathers DC1 and returns "DC1/web".
std::string Collector::folderPath(const MoRef& ref) const {
  std::vector<const std::string*> names;
  std::string cur = ref.value;
  const std::string& root = c ? c->content().rootFolder.value : std::string();
  // The bound ends the walk should the parents form a loop.
  for (int i = 0; i < 64; ++i) {
    if (cur.empty() || cur == root) break;
    auto it = entities.find(cur);
    // An unknown parent ends the path with the names found so far.
    if (it == entities.end()) break;
    const Entity& e = it->second;
    if (!e.parent) break;  // only the root folder has no parent
    bool underDC = false;
    if (e.parent) {
      auto p = entities.find(e.parent->value);
      underDC = (p != entities.end() && p->second.typ == "Datacenter") || e.parent->type == "Datacenter";
    }
    if (!underDC) names.push_back(&e.name);
    if (!e.parent) break;
    cur = e.parent->value;
  }
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!out.empty()) out += '/';
    out += **it;
  }
  return out;
}

// ---- the driver ----

base::Result<Collected> Session::collect(const base::Context& ctx, const log::Logger& logger,
                                         ScanProgress* progress) {
  auto t0 = std::chrono::steady_clock::now();
  const ServiceContent& sc = client_->content();
  auto view = client_->call(
      ctx, "<CreateContainerView xmlns=\"urn:vim25\">" + morefXML("_this", sc.viewManager) +
               morefXML("container", sc.rootFolder) + "<recursive>true</recursive></CreateContainerView>");
  if (!view) return base::fail(sessionExpired(base::Error::wrap("create inventory view", view.error())));

  auto col = std::make_shared<Collector>();
  col->c = client_;
  col->v = moref(view->returnval());
  col->log = logger;
  col->progress = progress;
  if (progress) {
    std::vector<std::string_view> labels;
    for (const CollectSection& s : sections())
      if (!s.label.empty()) labels.push_back(s.label);
    progress->plan(labels);
  }
  // Asks the server to destroy the view on every return from here on. Declared after col, it runs
  // while the collector still exists; a failure is merely logged, as the scan's result does not
  // depend on it.
  struct ViewGuard {
    Collector& col;
    ~ViewGuard() {
      auto r = col.c->call(base::Context::cleanup(),
                           "<DestroyView xmlns=\"urn:vim25\">" + morefXML("_this", col.v) + "</DestroyView>");
      if (!r) col.log.debug("destroy container view", {{"err", r.error().message()}});
    }
  } guard{*col};

  auto& inv = col->inv;
  inv.SchemaVersion = 1;
  inv.Source.Kind = std::string(inventory::kSourceLive);
  inv.Source.Server = server_;
  inv.Source.Username = username_;
  inv.Source.FullName = sc.about.fullName;
  inv.Source.Version = sc.about.version;
  inv.Source.Build = sc.about.build;
  inv.Source.APIVersion = sc.about.apiVersion;
  inv.Source.APIType = sc.about.apiType;
  inv.Source.InstanceID = sc.about.instanceUuid;

  for (const CollectSection& s : sections()) {
    if (auto e = ctx.err()) return base::fail(*e);
    auto st = std::chrono::steady_clock::now();
    // Only a labelled section is running as far as the progress can tell;
    // the others' objects are not counted.
    if (progress) {
      if (!s.label.empty())
        progress->start(s.label, s.count ? std::optional<uint64_t>((*col).*(s.count)) : std::nullopt);
      else
        progress->start({}, std::nullopt);
    }
    auto r = ((*col).*(s.step))(ctx);
    if (progress && !s.label.empty()) progress->finish(!r);
    if (r) {
      // Rounds to the nearest millisecond: 1.6 ms plus half is 2.1, which integer division cuts to
      // 2.
      base::Duration took = (since(st) + base::kMillisecond / 2) / base::kMillisecond * base::kMillisecond;
      col->log.debug("collected", {{"section", s.name}, {"took", log::Dur{took}}});
      continue;
    }
    // A lost login ends the scan even in an optional section, as later sections would fail in the
    // same way.
    if (s.views.empty() || isFault(r.error(), "NotAuthenticated"))
      return base::fail(sessionExpired(base::Error::wrap(fmt::format("collect {}", s.name), r.error())));
    // A cancelled scan can surface as a section's error; it must be returned, not recorded as a
    // skipped section.
    if (auto e = ctx.err()) return base::fail(*e);
    col->log.warn("skipping section", {{"section", s.name}, {"err", r.error().message()}});
    std::string reason = skipReason(r.error(), s.privilege);
    for (auto key : s.views) markNotCollected(inv, key, reason);
  }

  inv.Source.CollectedAt = base::Time::now().utc();
  inv.Source.Duration = since(t0);

  Collected out;
  // Files are still to be listed after this call, so both keys count as not collected for now.
  // They must be marked before inv, a reference to the collector's inventory, is moved out.
  if (!col->browse.empty()) {
    const std::string reason(kFilesStillListed);
    markNotCollected(inv, "files", reason);
    markNotCollected(inv, "orphans", reason);
    out.files = std::make_shared<FileScan>(col);
  }
  // The file scan works from the inventory it is handed, not the collector's.
  out.inv = std::move(inv);
  return out;
}

}  // namespace km::vsphere
