#include "server/middleware.hpp"

#include <charconv>
#include <chrono>

#include "base/gzip.hpp"
#include "base/text.hpp"
#include "server/host.hpp"
#include "server/openapi.hpp"
#include "server/respond.hpp"
#include "server/server.hpp"
#include "server/state_answer.hpp"

namespace km::server {

namespace bhttp = boost::beast::http;

namespace {

// Remembers the status a handler sends.
class StatusRecorder final : public http::ResponseWriter {
 public:
  explicit StatusRecorder(http::ResponseWriter& w) : w_(w) {}
  http::Fields& header() override { return w_.header(); }
  void writeHeader(int status) override {
    // Only the first status counts, as later ones cannot change what was sent. A body written
    // without a status leaves the default 200.
    if (!wrote_) status_ = status, wrote_ = true;
    w_.writeHeader(status);
  }
  base::Status write(std::string_view d) override {
    if (!wrote_) wrote_ = true;
    return w_.write(d);
  }
  base::Status flush() override { return w_.flush(); }
  bool wroteHeader() const override { return w_.wroteHeader(); }
  http::ResponseWriter* unwrap() override { return &w_; }
  int status() const { return status_; }

 private:
  http::ResponseWriter& w_;
  int status_ = 200;
  bool wrote_ = false;
};

// Body writes go through a gzip compressor (blocks compressed on the shared
// pool, written in order); the status goes out without a Content-Length.
// A failed write (the client went away) stops the compression.
class GzipWriter final : public http::ResponseWriter {
 public:
  explicit GzipWriter(http::ResponseWriter& w)
      : w_(w), gz_([&w](std::string_view b) { return w.write(b); }, 1) {}
  http::Fields& header() override { return w_.header(); }
  void writeHeader(int status) override {
    if (w_.wroteHeader()) return;
    // The handler's length, such as the one serveStatic() sets, counts uncompressed bytes and
    // would not match the body sent.
    w_.header().erase(bhttp::field::content_length);
    w_.writeHeader(status);
  }
  bool wroteHeader() const override { return w_.wroteHeader(); }
  http::ResponseWriter* unwrap() override { return &w_; }
  base::Status write(std::string_view d) override {
    writeHeader(200);
    return gz_.write(d);
  }
  base::Status flush() override {
    writeHeader(200);
    // The compressor must hand over what it holds before the connection is flushed, or those bytes
    // would wait for a later write.
    if (auto st = gz_.flush(); !st) return st;
    return w_.flush();
  }
  // Writes the end of the gzip stream.
  base::Status close() {
    // A handler that wrote nothing still gets its header sent, and then a valid empty gzip stream.
    writeHeader(200);
    if (closed_) return {};
    closed_ = true;
    return gz_.finish();
  }

 private:
  http::ResponseWriter& w_;
  base::GzipStream gz_;
  bool closed_ = false;
};

// Skips the waiting phase so that it takes over from the old worker at once, unregisters itself,
// and reloads the open windows so that they load from the server.
constexpr std::string_view kRemoveWorker =
    "// Kestrelmark has no service worker: this one removes the one found here.\n"
    "self.addEventListener(\"install\", () => self.skipWaiting());\n"
    "self.addEventListener(\"activate\", (event) => {\n"
    "  event.waitUntil((async () => {\n"
    "    await self.registration.unregister();\n"
    "    const windows = await self.clients.matchAll({ type: \"window\" });\n"
    "    for (const client of windows) client.navigate(client.url);\n"
    "  })());\n"
    "});\n";

// Goes by the text after the last dot, in lower case only. Since answers carry "nosniff", a
// browser will not correct a wrong type: a script or style sheet whose extension is not listed
// here would be refused.
std::string_view contentType(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot);
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/vnd.microsoft.icon";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  if (ext == ".webmanifest") return "application/manifest+json";
  return "application/octet-stream";
}

}  // namespace

// Looks through each item of each Accept-Encoding line. "br, gzip;q=0.5" gives true and "gzip;q=0"
// gives false; a wildcard alone does not count as gzip.
bool acceptsGzip(const http::Request& r) {
  for (std::string_view line : r.headerValues("Accept-Encoding")) {
    while (true) {
      auto comma = line.find(',');
      std::string_view item = line.substr(0, comma);
      auto semi = item.find(';');
      if (base::equalFold(base::trimSpace(item.substr(0, semi)), "gzip")) {
        if (semi == std::string_view::npos) return true;
        std::string_view rest = base::trimSpace(item.substr(semi + 1));
        auto eq = rest.find('=');
        if (eq != std::string_view::npos && base::equalFold(base::trimSpace(rest.substr(0, eq)), "q")) {
          std::string_view v = base::trimSpace(rest.substr(eq + 1));
          // std::from_chars does not accept a leading plus sign.
          if (!v.empty() && v.front() == '+') v.remove_prefix(1);
          double q = 0;
          auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
          // The whole value must be a number above zero. A malformed weight such as "0.5x" is
          // treated as not accepting gzip by this item.
          if (ec == std::errc() && p == v.data() + v.size() && !v.empty() && q > 0) return true;
        } else {
          return true;
        }
      }
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  return false;
}

void gzipped(http::ResponseWriter& w, http::Request& r, const http::Handler& handler) {
  // Set on uncompressed answers too, so that a cache does not give one client's variant to another
  // that cannot read it.
  w.header().set(bhttp::field::vary, "Accept-Encoding");
  if (!acceptsGzip(r)) {
    handler(w, r);
    return;
  }
  w.header().set(bhttp::field::content_encoding, "gzip");
  GzipWriter gz(w);
  // Ends the gzip stream on each way out, also when the handler throws. `closer` is declared after
  // `gz` and so is destroyed first, while the writer still exists.
  struct Closer {
    GzipWriter& g;
    // A destructor cannot report: a close that fails means the client has gone.
    ~Closer() { (void)g.close(); }
  } closer{gz};
  handler(gz, r);
}

http::Handler getOnly(http::Handler h) {
  return [h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    if (r.method() != "GET" && r.method() != "HEAD") {
      writePlain(w, 405, "method not allowed");
      return;
    }
    h(w, r);
  };
}

// Marks the root element so that the page knows from the start that the server keeps its
// preferences, and which theme to show. A theme other than "dark" or "light" adds no theme
// attribute, and a page without the exact root tag comes back unchanged.
std::string markIndex(std::string_view page, std::string_view theme) {
  std::string attrs = " data-prefs=\"server\"";
  if (theme == "dark") attrs += " data-theme=\"dark\"";
  if (theme == "light") attrs += " data-theme=\"light\"";
  constexpr std::string_view root = "<html lang=\"en\">";
  std::string out(page);
  auto at = out.find(root);
  if (at != std::string::npos) out.replace(at, root.size(), "<html lang=\"en\"" + attrs + ">");
  return out;
}

void serveStatic(const Files& files, http::ResponseWriter& w, http::Request& r, std::string_view prefix) {
  std::string path = http::unescape(r.path(), false);
  // With the prefix "/ext", "/ext/app.js" is looked up as "/app.js".
  if (!prefix.empty() && path.starts_with(prefix)) path.erase(0, prefix.size());
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  constexpr std::string_view index = "/index.html";
  if (path.size() >= index.size() && path.compare(path.size() - index.size(), index.size(), index) == 0) {
    // Gives each index page one address: "/docs/index.html" is redirected to "/docs/", which the
    // line after this block maps back to the file.
    w.header().set(bhttp::field::location, "./");
    w.writeHeader(301);
    return;
  }
  if (path.back() == '/') path += "index.html";
  // The path is only a key into the file table, not a path on disk, so ".." segments are not
  // resolved and simply find nothing.
  auto it = files->find(path);
  if (it == files->end()) {
    writePlain(w, 404, "404 page not found");
    return;
  }
  w.header().set(bhttp::field::content_type, contentType(path));
  w.header().set(bhttp::field::content_length, std::to_string(it->second.size()));
  w.writeHeader(200);
  // A failed write means the client has gone; the connection sees it and closes.
  if (r.method() != "HEAD") (void)w.write(it->second);
}

bool Server::validToken(const http::Request& r) const {
  std::string_view authz = r.header("Authorization");
  constexpr std::string_view scheme = "Bearer ";
  return authz.starts_with(scheme) && auth_.valid(authz.substr(scheme.size()));
}

void Server::securityHeaders(http::ResponseWriter& w) const {
  auto& h = w.header();
  // This header makes browsers refuse to go past certificate errors for 365 days (31,536,000
  // seconds), which would lock users out of a server whose certificate is self-signed.
  if (networkMode() && !selfSigned_) h.set("Strict-Transport-Security", "max-age=31536000");
  h.set("Content-Security-Policy", kContentSecurityPolicy);
  h.set("X-Content-Type-Options", "nosniff");
  h.set("X-Frame-Options", "DENY");
  h.set("Referrer-Policy", "no-referrer");
  h.set("Cross-Origin-Opener-Policy", "same-origin");
  h.set("Cross-Origin-Resource-Policy", "same-origin");
  h.set("Cross-Origin-Embedder-Policy", "require-corp");
  h.set("Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=(), usb=()");
  h.set("Cache-Control", "no-store");
}

std::string Server::httpsAddressFor(std::string_view host) const {
  if (hosts_.contains(host)) return "https://" + std::string(host) + "/";
  return serviceAddresses_;
}

bool Server::hostCheck(http::ResponseWriter& w, const http::Request& r) const {
  // An absolute-form target names the host itself: it must be this server too.
  if (!r.authority().empty() && !hosts_.contains(r.authority())) {
    writePlain(w, 400, "unexpected request target");
    return false;
  }
  if (hosts_.contains(r.header("Host"))) return true;
  // The team service is reached under names its administrator chose: a
  // browser that used another one is told which.
  if (!serviceAddresses_.empty())
    writePlain(w, 421, "unexpected Host header: this service answers at " + serviceAddresses_);
  else
    writePlain(w, 421, "unexpected Host header");
  return false;
}

bool Server::removeWorkers(http::ResponseWriter& w, const http::Request& r) const {
  // Browsers send this header when they fetch a worker script. The check comes ahead of routing,
  // so it works for whatever path the old worker was registered under.
  if (r.method() != "GET" || r.header("Service-Worker") != "script") return false;
  log_.info("removing a service worker that another program left on this port", {{"path", r.path()}});
  w.header().set(bhttp::field::content_type, "text/javascript; charset=utf-8");
  // Allows a scope up to the root even when the script lies in a subdirectory.
  w.header().set("Service-Worker-Allowed", "/");
  w.header().set("Clear-Site-Data", "\"cache\"");
  w.writeHeader(200);
  // A failed write means the client has gone; the connection sees it and closes.
  (void)w.write(kRemoveWorker);
  return true;
}

bool Server::originGuard(http::ResponseWriter& w, const http::Request& r) const {
  std::string_view site = r.header("Sec-Fetch-Site");
  std::string_view origin = r.header("Origin");
  // Absent headers pass, since clients that are not browsers do not send them. "none" means the
  // user opened the address directly. If either header is present and names another site, the
  // request is refused.
  if ((!site.empty() && site != "same-origin" && site != "none") ||
      (!origin.empty() && !origins_.contains(origin))) {
    writeError(w, 403, "cross-origin request refused");
    return false;
  }
  // A plain HTML form cannot send JSON, so this keeps forms on other pages from posting here. The
  // prefix test allows a charset after the type; requests without a body need no type.
  if (r.method() != "GET" && r.method() != "HEAD" && r.hasBody() &&
      !r.header("Content-Type").starts_with("application/json")) {
    writeError(w, 415, "request body must be application/json");
    return false;
  }
  return true;
}

bool Server::tokenGuard(http::ResponseWriter& w, http::Request& r) {
  if (logins_) {
    std::string_view token = r.header("Authorization");
    if (token.starts_with("Bearer ")) token.remove_prefix(7);
    auto user = logins_->user(token, now_());
    if (!user && apiToken_) {
      if (auto check = apiToken_(token, r)) {
        if (check->user.empty()) {
          if (check->status == 401) w.header().set(bhttp::field::connection, "close");
          writeError(w, check->status, check->error);
          return false;
        }
        user = std::move(check->user);
      }
    }
    if (!user) {
      w.header().set(bhttp::field::connection, "close");
      writeError(w, 401, "not signed in, or your session has ended: sign in again");
      return false;
    }
    lastSeen_.store(now_().unixNanos());
    r.setUser(std::move(*user));
    r.markTokenHolder();
    return true;
  }
  if (!validToken(r)) {
    writeError(w, 401, "not signed in: open Kestrelmark with the link printed in its terminal window");
    return false;
  }
  lastSeen_.store(now_().unixNanos());
  r.markTokenHolder();
  return true;
}

void Server::handleIndex(http::ResponseWriter& w, http::Request& r) {
  auto it = files_->find("/index.html");
  if (it == files_->end()) {
    writePlain(w, 404, "404 page not found");
    return;
  }
  // Built anew for each request, so a changed theme shows at the next load. prefs_ is not null
  // here because handler() adds this route only when there is a store.
  std::string page = markIndex(it->second, readPrefs(*prefs_, log_).theme);
  w.header().set(bhttp::field::content_type, "text/html; charset=utf-8");
  w.writeHeader(200);
  // A failed write means the client has gone; the connection sees it and closes.
  if (r.method() != "HEAD") (void)w.write(page);
}

void Server::accessLog(http::ResponseWriter& w, http::Request& r, const http::Handler& next) const {
  auto start = std::chrono::steady_clock::now();
  StatusRecorder rec(w);
  next(rec, r);
  int status = rec.status();
  // The log view and the heartbeat are left out when they succeed, as they would otherwise fill
  // the log they are part of; their failures are still logged.
  if (status < 400 && (r.path() == "/api/logs" || r.path() == "/api/ping")) return;  // quietPaths
  auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  log_.debug("http", {{"method", r.method()},
                      {"path", r.path()},
                      {"status", status},
                      {"took", log::Dur{static_cast<base::Duration>(took.count()) * base::kMillisecond}}});
}

std::vector<std::string> Server::routePatterns() const {
  std::vector<std::string> out;
  for (const auto& r : {outerRouter_, apiRouter_})
    if (r)
      for (auto& p : r->patterns()) out.push_back(std::move(p));
  return out;
}

http::Handler Server::handler() {
  auto api = std::make_shared<Router>();
  api->schema("Error",
              R"json({"type":"object","required":["error"],"properties":{"error":{"type":"string"}}})json");
  api->schema("Source", R"json({"type":"object","required":["kind","server","collectedAt","duration"],
      "description":"where a scan came from",
      "properties":{"kind":{"enum":["live","demo","imported"]},"server":{"type":"string"},
      "username":{"type":"string"},"fullName":{"type":"string"},"version":{"type":"string"},
      "build":{"type":"string"},"apiVersion":{"type":"string"},"apiType":{"type":"string"},
      "instanceId":{"type":"string"},"collectedAt":{"type":"string","format":"date-time"},
      "duration":{"type":"integer","description":"how long the collection took, in nanoseconds"}}})json");
  api->schema("State",
              R"json({"type":"object","required":["version","edition","loaded","busy","live","viewCount"],
      "properties":{"version":{"type":"string"},
      "edition":{"type":"object","required":["name"],"properties":{"name":{"type":"string"},
        "scripts":{"type":"array","items":{"type":"string"}}}},
      "network":{"const":true},
      "user":{"type":"string","description":"the account of this request (network mode)"},
      "users":{"type":"array","items":{"type":"string"},"description":"every signed-in account (network mode)"},
      "loaded":{"type":"boolean"},"busy":{"type":"boolean","description":"a scan is running"},
      "live":{"type":"boolean","description":"a vSphere connection is open"},
      "source":{"$ref":"#/components/schemas/Source"},
      "viewCount":{"type":"integer","minimum":0},
      "pending":{"type":"array","items":{"type":"string"},"description":"views the datastore file listing still fills"},
      "ext":{"description":"the edition's own state"},
      "prefs":{"$ref":"#/components/schemas/Prefs"}}})json");
  api->handle("GET /api/state",
              {.summary = "What is loaded, whether a scan runs, and who is signed in",
               .answers = {{200, "the state", schemaRef("State")}}},
              [this](http::ResponseWriter& w, http::Request& r) { state_.write(w, r); });
  // Made once every route is in, below.
  auto document = std::make_shared<base::Result<std::string>>(base::fail("not made yet"));
  api->handle(
      "GET /api/openapi.json",
      {.summary = "This description of the API (OpenAPI 3.1)",
       .answers = {{200, "the document",
                    R"json({"type":"object","required":["openapi","info","paths"]})json"},
                   errorAnswer(500, "the description could not be made")}},
      [document](http::ResponseWriter& w, http::Request& r) {
        if (!*document) {
          writeError(w, 500, document->error().message());
          return;
        }
        gzipped(w, r, [&](http::ResponseWriter& w2, http::Request&) { writeJSONText(w2, 200, **document); });
      });
  views_.routes(*api);
  imports_.routes(*api);
  lifetime_.routes(*api);
  exports_.routes(*api);
  jobs_.routes(*api);
  if (edition_.ext) {
    host_ = std::make_unique<ServerHost>(reports_, live_, imports_, rules_, state_, trust_, log_);
    edition_.ext->routes(*api, *host_);
  }
  authEndpoints_.logoutRoute(*api);
  api->handleOther("/api/",
                   [](http::ResponseWriter& w, http::Request&) { writeError(w, 404, "no such endpoint"); });
  http::Handler apiHandler = [api](http::ResponseWriter& w, http::Request& r) { api->serve(w, r); };
  if (logins_ && networkGuard_) apiHandler = networkGuard_(std::move(apiHandler));

  auto outer = std::make_shared<Router>();
  authEndpoints_.routes(
      *outer, [this](http::ResponseWriter& w, const http::Request& r) { return originGuard(w, r); });
  // Everything else under /api/: the origin guard, then the token guard.
  outer->handleOther("/api/", [this, apiHandler](http::ResponseWriter& w, http::Request& r) {
    if (originGuard(w, r) && tokenGuard(w, r)) apiHandler(w, r);
  });
  if (edition_.ext) {
    Files assets = edition_.ext->assets();
    if (!assets) assets = std::make_shared<FileSystem>();
    outer->handleOther("/ext/", getOnly([assets](http::ResponseWriter& w, http::Request& r) {
                         serveStatic(assets, w, r, "/ext");
                       }));
  }
  if (prefs_)
    outer->handleOther("GET /{$}", [this](http::ResponseWriter& w, http::Request& r) { handleIndex(w, r); });
  outer->handleOther("/", getOnly([files = files_](http::ResponseWriter& w, http::Request& r) {
                       serveStatic(files, w, r);
                     }));
  ApiInfo info;
  info.title = "Kestrelmark " + edition_.name + " API";
  info.version = appVersion();
  info.description =
      "The HTTP API of this Kestrelmark, as the running program serves it. Every answer of an API route is "
      "JSON unless the route says otherwise; a failure is {\"error\": text}. GET routes also answer HEAD. "
      "JSON answers of views and exports are compressed with gzip when the request accepts it. Requests "
      "with a body send it as application/json. A request to another origin than the program's own is "
      "refused (403).";
  info.networkScheme = dynamic_cast<edition::Network*>(edition_.ext.get()) != nullptr;
  info.networkMode = networkMode();
  *document = openApiDocument(info, {outer.get(), api.get()});
  apiRouter_ = api;
  outerRouter_ = outer;
  if (!*document) log_.error("the API description could not be made", {{"err", document->error().message()}});

  http::Handler routed = [this, outer](http::ResponseWriter& w, http::Request& r) {
    if (!removeWorkers(w, r)) outer->serve(w, r);
  };

  return [this, routed = std::move(routed)](http::ResponseWriter& w, http::Request& r) {
    securityHeaders(w);
    if (!hostCheck(w, r)) return;
    accessLog(w, r, routed);
  };
}

}  // namespace km::server
