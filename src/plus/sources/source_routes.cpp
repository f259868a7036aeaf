#include "plus/sources/source_routes.hpp"

#include "base/text.hpp"
#include "edition/request_body.hpp"

namespace km::plus::sources {

namespace {

constexpr uint64_t kConnectBodyLimit = 16384;
constexpr std::string_view kNothingLoaded = "Open a scan or connect to a vCenter first.";

void writeList(edition::Host& host, edition::ResponseWriter& w, const SourceSet& set) {
  const auto list = set.list(host.inventory());
  host.writeJSON(w, 200, [&](base::JsonWriter& j) {
    j.beginObject();
    j.key("sources");
    j.beginArray();
    for (const SourceInfo& s : list)
      writeJSON(j, s, [&](const base::Error& err) { return host.certificate(err); });
    j.endArray();
    j.endObject();
  });
}

// Runs `change` with the server marked busy; answers 409 when it already is.
template <class F>
void whileBusy(edition::Host& host, edition::ResponseWriter& w, F&& change) {
  // A first look only: another request can still take the gate after it, so the tryBusy() below
  // decides.
  if (!host.notBusy(w)) return;
  auto release = host.tryBusy();
  if (!release) {
    host.writeError(w, 409, "A scan is running; try again when it has finished.");
    return;
  }
  // Gives the gate back from a destructor, so the early returns inside `change`, and an exception,
  // release it too. Without that, later scans would find the server busy.
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } done{std::move(*release)};
  change();
}

}  // namespace

void addSourceRoutes(edition::Router& router, edition::Host& host, SourceSet& set,
                     activity::ActivityLog* activity) {
  auto record = [activity](const edition::Request& r, std::string_view action, std::string_view what) {
    if (activity) activity->record(r.user(), action, what);
  };
  router.schema("Sources",
                R"json({"type":"object","required":["sources"],"properties":{"sources":{"type":"array",
      "items":{"type":"object","required":["origin","server","kind","collectedAt","vms","hosts","live","primary","note"],
      "properties":{"origin":{"type":"string","description":"the source's key, as records name it"},
      "server":{"type":"string"},"kind":{"type":"string"},"collectedAt":{"type":"string","format":"date-time"},
      "vms":{"type":"integer"},"hosts":{"type":"integer"},"live":{"type":"boolean"},
      "primary":{"type":"boolean","description":"the scan loaded first"},
      "note":{"type":"string","description":"why its data is older, when a refresh failed"},
      "failedAt":{"type":"string","format":"date-time","description":"when its last refresh failed"},
      "certificate":{"$ref":"#/components/schemas/Certificate"}}}}}})json");
  const edition::Answer listed{200, "the report's sources now", edition::schemaRef("Sources")};
  const edition::Answer nothing =
      edition::errorAnswer(409, "no scan is loaded, a scan is running, or the source cannot be added");
  const edition::Answer failed{
      502, "connecting, signing in or collecting failed; an untrusted certificate is shown",
      edition::schemaRef("ConnectError")};
  const std::string signIn = R"json({"type":"object","required":["server","username","password"],
      "properties":{"server":{"type":"string"},"username":{"type":"string"},
      "password":{"type":"string"},"fingerprint":{"type":"string"}}})json";
  router.handle("GET /api/plus/sources",
                {.summary = "The vCenters and saved scans that make up the report",
                 .answers = {{200, "the sources", edition::schemaRef("Sources")}}},
                [&](auto& w, auto&) { writeList(host, w, set); });

  router.handle(
      "POST /api/plus/sources/connect",
      {.summary = "Adds another vCenter to the report: signs in and scans it",
       .body = {{"where and as whom", signIn, "application/json", true}},
       .answers = {listed, edition::errorAnswer(400, "the request or a name in it cannot be used"),
                   edition::errorAnswer(403, "this service does not connect to that server"), nothing,
                   failed}},
      [&, record](auto& w, auto& r) {
        auto body = edition::decodeJSON(w, r, kConnectBodyLimit);
        if (!body) return;
        edition::Credentials creds;
        const boost::json::object* o = body->if_object();
        if (!o || !edition::readString(*o, "server", creds.server) ||
            !edition::readString(*o, "username", creds.username) ||
            !edition::readString(*o, "password", creds.password) ||
            !edition::readString(*o, "fingerprint", creds.fingerprint)) {
          host.writeError(w, 400, "invalid JSON body");
          return;
        }
        if (!host.inventory()) {
          host.writeError(w, 409, kNothingLoaded);
          return;
        }
        // The same server name is refused before a scan that would only be thrown
        // away; the same instance under another name is refused after it.
        if (set.hasServer(host.inventory(), creds.server)) {
          host.writeError(w, 409,
                          std::string(base::trimSpace(creds.server)) +
                              " is already in this report: the same vCenter cannot be added twice.");
          return;
        }
        whileBusy(host, w, [&] {
          auto session = host.connectFor(r.ctx(), creds, r.user());
          if (!session) {
            host.writeConnectError(w, session.error());
            return;
          }
          // Logging out is a courtesy: the vCenter ends an idle session itself.
          auto closeSession = [&] { (void)(*session)->logout(base::Context::cleanup()); };
          auto scanned = (*session)->scan(r.ctx());
          base::Result<edition::InventoryPtr> finished =
              scanned ? (scanned->finish ? scanned->finish(r.ctx(), scanned->inventory)
                                         : base::Result<edition::InventoryPtr>(scanned->inventory))
                      : base::fail(scanned.error());
          if (!finished) {
            closeSession();
            host.writeError(w, 502, finished.error().message());
            return;
          }
          edition::Credentials signIn = creds;
          signIn.fingerprint.clear();
          if (auto added = set.add(host.inventory(), split(**finished).front(), *session, std::move(signIn));
              !added) {
            closeSession();
            host.writeError(w, 409, added.error().message());
            return;
          }
          host.log().info("vCenter added to the report", {{"server", (*session)->server()}});
          record(r, activity::action::kAddSource, (*session)->server());
          host.rebuild();
          writeList(host, w, set);
        });
      });

  router.handle("POST /api/plus/sources/import",
                {.summary = "Adds a saved scan to the report",
                 .params = {{"file", "the file's name, for the answer when it is no scan file",
                             R"json({"type":"string"})json", true, false}},
                 .body = {{"the scan file", edition::schemaRef("ScanFile"), "application/json", true}},
                 .answers = {listed, edition::errorAnswer(400, "not a scan file this program reads"), nothing,
                             edition::errorAnswer(413, "the file is larger than the program reads"),
                             edition::errorAnswer(
                                 503, "two other scan files are being opened; try again (Retry-After)")}},
                [&, record](auto& w, auto& r) {
                  if (!host.inventory()) {
                    host.writeError(w, 409, kNothingLoaded);
                    return;
                  }
                  whileBusy(host, w, [&] {
                    auto scan = host.decodeScan(w, r);
                    if (!scan) return;
                    scan->MarkImported();
                    if (auto added = set.addScan(host.inventory(), *scan); !added) {
                      host.writeError(w, 409, added.error().message());
                      return;
                    }
                    record(r, activity::action::kAddSource,
                           scan->Source.Server.empty() ? "a saved scan" : scan->Source.Server);
                    host.rebuild();
                    writeList(host, w, set);
                  });
                });

  router.handle("POST /api/plus/sources/remove",
                {.summary = "Removes a source from the report",
                 .body = {{"which", R"json({"type":"object","required":["origin"],"properties":{
                            "origin":{"type":"string","description":"as GET /api/plus/sources lists it"}}})json",
                           "application/json", true}},
                 .answers = {listed, edition::errorAnswer(400, "invalid JSON body"), nothing}},
                [&, record](auto& w, auto& r) {
                  auto body = edition::decodeJSON(w, r, kConnectBodyLimit);
                  if (!body) return;
                  std::string origin;
                  const boost::json::object* o = body->if_object();
                  if (!o || !edition::readString(*o, "origin", origin)) {
                    host.writeError(w, 400, "invalid JSON body");
                    return;
                  }
                  whileBusy(host, w, [&] {
                    if (auto gone = set.remove(host.inventory(), origin); !gone) {
                      host.writeError(w, 409, gone.error().message());
                      return;
                    }
                    record(r, activity::action::kRemoveSource, origin);
                    host.rebuild();
                    writeList(host, w, set);
                  });
                });

  // Trusts the new certificate of an added vCenter whose rescan refused it:
  // signs in again with it (it was just offered to this user) and rescans.
  router.handle(
      "POST /api/plus/sources/trust",
      {.summary = "Trusts the new certificate of a live source that a refresh refused, and scans it again",
       .body = {{"which source, and the fingerprint shown and checked",
                 R"json({"type":"object","required":["origin","fingerprint"],"properties":{
                            "origin":{"type":"string"},"fingerprint":{"type":"string"}}})json",
                 "application/json", true}},
       .answers = {listed, edition::errorAnswer(400, "the request or its fingerprint cannot be used"),
                   edition::errorAnswer(409, "not a live source of the report, or a scan is running"),
                   failed}},
      [&](auto& w, auto& r) {
        auto body = edition::decodeJSON(w, r, kConnectBodyLimit);
        if (!body) return;
        std::string origin, fingerprint;
        const boost::json::object* o = body->if_object();
        if (!o || !edition::readString(*o, "origin", origin) ||
            !edition::readString(*o, "fingerprint", fingerprint)) {
          host.writeError(w, 400, "invalid JSON body");
          return;
        }
        auto signIn = set.signInOf(origin);
        if (!signIn) {
          host.writeError(w, 409, "This vCenter is not a live source of the report.");
          return;
        }
        whileBusy(host, w, [&] {
          edition::Credentials creds = *signIn;
          creds.fingerprint = fingerprint;
          auto session = host.connectFor(r.ctx(), creds, r.user());
          if (!session) {
            set.markFailed(origin, session.error());
            host.writeConnectError(w, session.error());
            return;
          }
          auto scanned = (*session)->scan(r.ctx());
          base::Result<edition::InventoryPtr> finished =
              scanned ? (scanned->finish ? scanned->finish(r.ctx(), scanned->inventory)
                                         : base::Result<edition::InventoryPtr>(scanned->inventory))
                      : base::fail(scanned.error());
          if (!finished) {
            // Logging out is a courtesy: the vCenter ends an idle session itself.
            (void)(*session)->logout(base::Context::cleanup());
            set.markFailed(origin, finished.error());
            host.writeError(w, 502, finished.error().message());
            return;
          }
          if (auto put = set.replace(origin, split(**finished).front(), *session, *signIn); !put) {
            // Logging out is a courtesy: the vCenter ends an idle session itself.
            (void)(*session)->logout(base::Context::cleanup());
            host.writeError(w, 409, put.error().message());
            return;
          }
          host.log().info("new certificate of a vCenter trusted", {{"server", (*session)->server()}});
          host.rebuild();
          writeList(host, w, set);
        });
      });

  router.handle(
      "POST /api/plus/sources/refresh",
      {.summary = "Scans every live source again, each on its own; one that fails keeps its last data",
       .answers = {listed, edition::errorAnswer(409, "a scan is running; try again when it has finished")}},
      [&, record](auto& w, auto& r) {
        whileBusy(host, w, [&] {
          set.rescan(r.ctx(), [&](const std::string& server, base::Error err) {
            return host.refused(r.user(), server, std::move(err));
          });
          record(r, activity::action::kRefresh, "every vCenter of the report");
          host.rebuild();
          writeList(host, w, set);
        });
      });
}

}  // namespace km::plus::sources
