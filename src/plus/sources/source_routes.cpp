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
  if (!host.notBusy(w)) return;
  auto release = host.tryBusy();
  if (!release) {
    host.writeError(w, 409, "A scan is running; try again when it has finished.");
    return;
  }
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } done{std::move(*release)};
  change();
}

}  // namespace

void addSourceRoutes(edition::Router& router, edition::Host& host, SourceSet& set) {
  router.handle("GET /api/plus/sources", [&](auto& w, auto&) { writeList(host, w, set); });

  router.handle("POST /api/plus/sources/connect", [&](auto& w, auto& r) {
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
      host.rebuild();
      writeList(host, w, set);
    });
  });

  router.handle("POST /api/plus/sources/import", [&](auto& w, auto& r) {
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
      host.rebuild();
      writeList(host, w, set);
    });
  });

  router.handle("POST /api/plus/sources/remove", [&](auto& w, auto& r) {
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
      host.rebuild();
      writeList(host, w, set);
    });
  });

  // Trusts the new certificate of an added vCenter whose rescan refused it:
  // signs in again with it (it was just offered to this user) and rescans.
  router.handle("POST /api/plus/sources/trust", [&](auto& w, auto& r) {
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
        (void)(*session)->logout(base::Context::cleanup());
        set.markFailed(origin, finished.error());
        host.writeError(w, 502, finished.error().message());
        return;
      }
      if (auto put = set.replace(origin, split(**finished).front(), *session, *signIn); !put) {
        (void)(*session)->logout(base::Context::cleanup());
        host.writeError(w, 409, put.error().message());
        return;
      }
      host.log().info("new certificate of a vCenter trusted", {{"server", (*session)->server()}});
      host.rebuild();
      writeList(host, w, set);
    });
  });

  router.handle("POST /api/plus/sources/refresh", [&](auto& w, auto& r) {
    whileBusy(host, w, [&] {
      set.rescan(r.ctx(), [&](const std::string& server, base::Error err) {
        return host.refused(r.user(), server, std::move(err));
      });
      host.rebuild();
      writeList(host, w, set);
    });
  });
}

}  // namespace km::plus::sources
