#include "server/jobs.hpp"

#include <execinfo.h>
#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <exception>

#include "base/input_error.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "server/respond.hpp"
#include "vsphere/files.hpp"
#include "vsphere/trust.hpp"

namespace km::server {

std::chrono::milliseconds scanAnswerWait = std::chrono::seconds(20);

const base::ErrorId errServerNotAllowed{"server not allowed"};

namespace {

// Process-wide, so a job id is never reused within a run.
std::atomic<uint64_t> scanCounter{0};

constexpr std::string_view kUnexpected = "The scan failed unexpectedly; Kestrelmark's log has the details.";
constexpr uint64_t kConnectBodyLimit = 16384;

// What the task that ran the job looked like when it caught the fault.
std::string stackText() {
  // Takes at most 64 frames. backtrace_symbols returns null when it can't allocate; each frame is
  // then written as "?", and free accepts the null.
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names ? names[i] : "?";
    out += '\n';
  }
  std::free(names);  // NOLINT(cppcoreguidelines-no-malloc): allocated by backtrace_symbols
  return out;
}

// The answer for a running job; asked for by id, it also tells how far the
// collection has come, section by section.
void writeScanning(http::ResponseWriter& w, const ScanJob& job, bool withProgress = false) {
  writeJSON(w, 202, [&](base::JsonWriter& j) {
    j.beginObject();
    j.member("scanning", true);
    j.member("id", job.id);
    j.member("server", job.server);
    if (withProgress) {
      j.key("progress");
      j.beginObject();
      j.key("sections");
      j.beginArray();
      for (const vsphere::SectionProgress& p : job.progress.sections()) {
        j.beginObject();
        j.member("name", p.name);
        j.member("state", vsphere::stateName(p.state));
        j.member("done", static_cast<int64_t>(p.done));
        // The member is left out when the total is unknown, so a reader can tell that apart from a
        // total of 0.
        if (p.total) j.member("total", static_cast<int64_t>(*p.total));
        j.endObject();
      }
      j.endArray();
      j.endObject();
    }
    j.endObject();
  });
}

}  // namespace

base::Result<std::string> serverKey(std::string_view name) { return vsphere::serverKey(name); }

// Tests the causes in order and uses the first that matches. An error that matches none is shown
// with its own message, so that text reaches the user as it is.
std::string friendlyError(const base::Error& err) {
  if (base::is(err, base::errDeadlineExceeded)) return "The scan took too long and was stopped.";
  if (base::is(err, base::errCanceled)) return "The scan was cancelled.";
  if (auto* d = base::as<vsphere::DNSError>(err)) return "Could not find that server name: " + d->Name;
  return err.message();
}

std::string plainReason(const base::Error& err) {
  if (base::is(err, base::errDeadlineExceeded)) return "it took too long to answer";
  if (base::is(err, base::errCanceled)) return "the scan was cancelled";
  if (base::as<vsphere::DNSError>(err)) return "the server name could not be found";
  if (auto* u = base::as<vsphere::UntrustedCertError>(err))
    return u->Changed ? "its certificate has changed" : "its certificate is not trusted";
  if (base::is(err, vsphere::errSessionExpired)) return "the vCenter session has expired";
  // The innermost cause says what went wrong; the outer ones only where.
  const base::Error* e = &err;
  while (e->cause() && !e->cause()->message().empty()) e = e->cause();
  std::string_view inner = e->message();
  // Of "dial tcp 10.0.0.5:443: Connection refused", the last part.
  if (size_t at = inner.rfind(": "); at != std::string_view::npos) inner = inner.substr(at + 2);
  std::string text(base::trimSpace(inner));
  while (!text.empty() && text.back() == '.') text.pop_back();
  if (text.empty()) return "an unknown error";
  // One word of the system's own capitalised ("Connection refused") reads
  // as part of the sentence it goes into.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

base::Error serverNotAllowed(std::vector<std::string> allowed) {
  std::string text = "This Kestrelmark server only connects to: ";
  // The text is built first because allowed is moved into the typed error below. Entries "a" and
  // "b" give "a, b.": i is 0 for the first, so only later entries get a comma before them.
  for (size_t i = 0; i < allowed.size(); ++i) text += (i ? ", " : "") + allowed[i];
  text += ".";
  return base::Error::typed(ServerNotAllowedError{std::move(allowed)}, std::move(text))
      .causedBy(base::Error(errServerNotAllowed));
}

base::Status checkServers(const std::vector<std::string>& list) {
  for (const auto& entry : list)
    if (!serverKey(entry))
      return base::fail(
          fmt::format("{} is not a server name or address (host, or host:port)", base::quoted(entry)));
  return {};
}

void JobEndpoints::routes(Router& api) {
  auto on = [this](void (JobEndpoints::*h)(http::ResponseWriter&, http::Request&)) {
    return [this, h](http::ResponseWriter& w, http::Request& r) { (this->*h)(w, r); };
  };
  api.schema("Scanning", R"json({"type":"object","required":["scanning","id","server"],"properties":{
      "scanning":{"const":true},"id":{"type":"string","description":"follow it with GET /api/scan?id="},
      "server":{"type":"string"},
      "progress":{"type":"object","required":["sections"],"properties":{"sections":{"type":"array",
        "items":{"type":"object","required":["name","state","done"],"properties":{"name":{"type":"string"},
        "state":{"enum":["waiting","running","done","skipped"]},"done":{"type":"integer","minimum":0},
        "total":{"type":"integer","minimum":0}}}}}}}})json");
  api.schema("Certificate", R"json({"type":"object",
      "description":"a server certificate this computer does not trust: send its fingerprint with the request again once checked",
      "required":["host","fingerprint","subject","issuer","notAfter","expired","changed"],"properties":{
      "host":{"type":"string"},"fingerprint":{"type":"string"},"subject":{"type":"string"},
      "issuer":{"type":"string"},"notAfter":{"type":"string"},"expired":{"type":"boolean"},
      "changed":{"type":"boolean","description":"another certificate was trusted for this server before"},
      "trusted":{"type":"string","description":"the fingerprint trusted before, when it changed"},
      "listed":{"const":true,"description":"the administrator's list holds the one trusted: no user may replace it"}}})json");
  api.schema("ConnectError", R"json({"type":"object","required":["error"],"properties":{
      "error":{"type":"string"},"certificate":{"$ref":"#/components/schemas/Certificate"}}})json");
  const std::vector<Answer> scanAnswers = {
      {200, "the scan finished within 20 seconds: the state with its report", schemaRef("State")},
      {202, "the scan goes on: follow it with GET /api/scan?id=", schemaRef("Scanning")},
      errorAnswer(400, "the server name, username or fingerprint cannot be used"),
      errorAnswer(403, "this service does not connect to that server"),
      errorAnswer(409, "a scan is running; wait for it to finish"),
      {502, "connecting, signing in or collecting failed; an untrusted certificate is shown",
       schemaRef("ConnectError")}};
  api.handle(
      "POST /api/connect",
      {.summary = "Signs in to a vCenter Server or ESXi host and scans it",
       .body = {{"where and as whom", R"json({"type":"object","required":["server","username","password"],
                         "properties":{"server":{"type":"string","description":"host name or address, with :port when not 443"},
                         "username":{"type":"string"},"password":{"type":"string"},
                         "fingerprint":{"type":"string","description":"the SHA-256 fingerprint of a certificate just shown and checked"}}})json",
                 "application/json", true}},
       .answers = scanAnswers},
      on(&JobEndpoints::handleConnect));
  auto refresh = scanAnswers;
  refresh[2] = errorAnswer(409, "only a live connection can be refreshed, or a scan is running");
  refresh.erase(refresh.begin() + 3, refresh.begin() + 5);
  api.handle("POST /api/refresh",
             {.summary = "Scans the live connection again",
              .body = {{"the fingerprint of the server's new certificate, once shown and checked",
                        R"json({"type":"object","properties":{"fingerprint":{"type":"string"}}})json"}},
              .answers = refresh},
             on(&JobEndpoints::handleRefresh));
  auto followed = scanAnswers;
  followed[1].description = "the scan goes on, with its progress section by section";
  followed.insert(followed.begin() + 2, errorAnswer(404, "no such scan"));
  api.handle("GET /api/scan",
             {.summary = "A scan's progress, or its result once it has finished",
              .params = {{"id", "the scan's id, as POST /api/connect answered",
                          R"json({"type":"string"})json", true, true}},
              .answers = followed},
             on(&JobEndpoints::handleScan));
  api.handle("POST /api/scan/cancel",
             {.summary = "Stops the running scan",
              .params = {{"id", "the scan to stop; without it, the running one",
                          R"json({"type":"string"})json", true, false}},
              .answers = {{202, "the scan, stopping", schemaRef("Scanning")},
                          errorAnswer(409, "no scan is running")}},
             on(&JobEndpoints::handleScanCancel));
  api.handle("POST /api/disconnect",
             {.summary = "Signs out of vSphere and closes the report",
              .answers = {{200, "the state, with nothing loaded", schemaRef("State")},
                          errorAnswer(409, "a scan is running; wait for it to finish")}},
             on(&JobEndpoints::handleDisconnect));
}

JobEndpoints::ConnectStep JobEndpoints::signInStep(SignIn signIn, std::string user, std::string key,
                                                   std::string pin) {
  return [this, signIn = std::move(signIn), user = std::move(user), key = std::move(key),
          pin = std::move(pin)](const base::Context& ctx) -> base::Result<SessionPtr> {
    auto sess = vsphere::connect(ctx, signIn.server, signIn.username, signIn.password, pin);
    if (!sess) return base::fail(trust_.refused(user, key, sess.error()));
    return std::make_shared<VSphereSession>(std::move(*sess), signIn);
  };
}

void JobEndpoints::writeScanResult(http::ResponseWriter& w, http::Request& r, const ScanJob& job) {
  // A successful scan records no answer of its own, so each asker gets the state as it is now, not
  // as it was when the scan ended.
  if (job.ok) {
    state_.write(w, r);
    return;
  }
  // Two passes, because a name may occur several times in the recorded headers: erasing inside the
  // insert loop would remove the first of two equal names again.
  for (const auto& f : job.header) w.header().erase(f.name_string());
  for (const auto& f : job.header) w.header().insert(f.name_string(), f.value());
  w.writeHeader(job.status);
  // A failed write means the client has gone; the connection sees it and closes.
  (void)w.write(job.body);
}

bool JobEndpoints::scan(const base::Context& ctx, http::ResponseWriter& w, const ConnectStep& connect,
                        bool refresh, const std::string& user, SessionPtr& remembered,
                        vsphere::ScanProgress& progress) {
  auto got = connect(ctx);
  if (!got) {
    rules_.writeConnectError(w, got.error());
    return false;
  }
  SessionPtr session = *got;
  remembered = session;
  log_.info("scanning", {{"server", session->serverName()}, {"user", session->userName()}});

  auto* live = dynamic_cast<VSphereSession*>(session.get());
  base::Result<vsphere::Collected> col =
      live ? live->session().collect(ctx, log_, &progress) : base::fail("this connection cannot be scanned");
  if (col) {
    auto inv = std::make_shared<const inventory::Inventory>(std::move(col->inv));
    if (refresh)
      if (auto* r = dynamic_cast<edition::Rescanner*>(ext_)) r->rescan(ctx, user, nullptr);
    tell_(user, refresh ? edition::activity::kRefresh : edition::activity::kConnect, session->serverName());
    live_.load(inv, session);
    if (col->files) live_.startFileScan(std::move(col->files), inv);
    log_.info("scan complete",
              {{"server", session->serverName()},
               {"vms", inv->VMs.size()},
               {"hosts", inv->Hosts.size()},
               {"took", log::Dur{base::roundDuration(inv->Source.Duration, base::kSecond)}}});
    return true;
  }

  base::Error err = col.error();
  log_.warn("scan failed", {{"server", session->serverName()}, {"err", err.message()}});
  if (auto key = serverKey(session->serverName()); key && base::as<vsphere::UntrustedCertError>(err))
    err = trust_.refused(user, *key, std::move(err));
  // The other sources of the report are rescanned all the same; an edition
  // that shows the failure in the report answers with the state.
  bool shown = false;
  if (refresh)
    if (auto* r = dynamic_cast<edition::Rescanner*>(ext_)) {
      shown = r->rescan(ctx, user, &err);
      reports_.rebuild();
    }
  if (!shown && base::as<vsphere::UntrustedCertError>(err)) {
    rules_.writeConnectError(w, err);
    return false;
  }
  bool expired = refresh && base::is(err, vsphere::errSessionExpired) && live_.dropSession(session);
  if (!expired && session != live_.session())
    // Logging out is a courtesy: the vCenter ends an idle session itself.
    (void)session->logout(base::Context::cleanup(std::chrono::seconds(10)));
  if (shown) return true;
  if (expired) {
    writeError(w, 502,
               "Your vCenter session has expired, so " + session->serverName() +
                   " can't be scanned again. The scan stays open; connect again to refresh it.");
    return false;
  }
  writeError(w, 502, friendlyError(err));
  return false;
}

void JobEndpoints::runScan(const base::Context& ctx, const std::shared_ptr<ScanJob>& job,
                           const ConnectStep& connect, bool refresh) {
  auto rec = std::make_unique<http::Recorder>();
  SessionPtr remembered;
  bool ok = false;
  std::optional<std::string> fault;
  try {
    ok = scan(ctx, *rec, connect, refresh, job->user, remembered, job->progress);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  if (fault) {
    log_.error("scan failed", {{"panic", *fault}, {"stack", stackText()}});
    if (remembered && remembered != live_.session())
      // Logging out is a courtesy: the vCenter ends an idle session itself.
      (void)remembered->logout(base::Context::cleanup(std::chrono::seconds(10)));
    ok = false;
    rec = std::make_unique<http::Recorder>();
    writeError(*rec, 500, kUnexpected);
  }
  ctx.cancel();
  job->ok = ok;
  job->status = rec->status();
  job->header = rec->fields();
  job->body = rec->body();
  live_.endBusy();
  job->finish();
}

void JobEndpoints::collect(http::ResponseWriter& w, http::Request& r, std::string server, ConnectStep connect,
                           bool refresh) {
  if (!live_.tryBusy()) {
    writeError(w, 409, "a scan is already running");
    return;
  }
  // Independent of the request: a browser going away never stops a scan.
  base::Context ctx = life_.withTimeout(kScanJobLimit);
  auto job = std::make_shared<ScanJob>();
  job->id = std::to_string(++scanCounter);
  job->server = std::move(server);
  job->user = r.user();
  job->cancel = [ctx] { ctx.cancel(); };
  live_.setJob(job);
  tasks_.start(
      [this, ctx, job, connect = std::move(connect), refresh] { runScan(ctx, job, connect, refresh); });

  auto until = std::chrono::steady_clock::now() + scanAnswerWait;
  for (;;) {
    auto left = until - std::chrono::steady_clock::now();
    auto step = std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100));
    if (step > std::chrono::steady_clock::duration::zero() && job->waitDone(r.ctx().withTimeout(step))) break;
    if (job->finished()) break;
    if (r.ctx().done() || r.clientGone()) return;
    if (std::chrono::steady_clock::now() >= until) {
      writeScanning(w, *job);
      return;
    }
  }
  writeScanResult(w, r, *job);
}

void JobEndpoints::handleConnect(http::ResponseWriter& w, http::Request& r) {
  auto body = decodeJSON(w, r, kConnectBodyLimit);
  if (!body) return;
  std::string server, username, password, fingerprint;
  // null fills nothing, like an empty object; the form's checks then name what is missing.
  static const boost::json::object empty;
  const boost::json::object* o = body->is_null() ? &empty : body->if_object();
  if (!o || !readString(*o, "server", server) || !readString(*o, "username", username) ||
      !readString(*o, "password", password) || !readString(*o, "fingerprint", fingerprint)) {
    writeError(w, 400, "invalid JSON body");
    return;
  }
  auto key = serverKey(server);
  if (!key) {
    writeError(w, 400, key.error().message());
    return;
  }
  std::string user = std::string(base::trimSpace(username));
  if (user.empty()) {
    writeError(w, 400, "username is required");
    return;
  }
  auto fp = vsphere::parseFingerprint(fingerprint);
  if (!fp) {
    writeError(w, 400, fp.error().message());
    return;
  }
  if (rules_.restricted()) {
    if (auto st = rules_.serverAllowed(server); !st) {
      rules_.writeConnectError(w, st.error());
      return;
    }
  }
  std::string pin = trust_.pinFor(r.user(), *key, *fp);
  ConnectStep connect = signInStep(SignIn{server, user, password}, r.user(), *key, pin);
  collect(w, r, std::string(base::trimSpace(server)), std::move(connect), false);
}

void JobEndpoints::handleRefresh(http::ResponseWriter& w, http::Request& r) {
  // A body may carry the fingerprint of a new certificate of the live
  // server that the user just confirmed.
  std::string fingerprint;
  if (r.contentLength().value_or(0) > 0 || (r.hasBody() && !r.contentLength())) {
    auto body = decodeJSON(w, r, kConnectBodyLimit);
    if (!body) return;
    static const boost::json::object empty;
    const boost::json::object* o = body->is_null() ? &empty : body->if_object();
    if (!o || !readString(*o, "fingerprint", fingerprint)) {
      writeError(w, 400, "invalid JSON body");
      return;
    }
  }
  auto fp = vsphere::parseFingerprint(fingerprint);
  if (!fp) {
    writeError(w, 400, fp.error().message());
    return;
  }
  SessionPtr live = live_.session();
  if (!live) {
    writeError(w, 409, "only a live connection can be refreshed");
    return;
  }
  auto* signedIn = dynamic_cast<VSphereSession*>(live.get());
  auto key = serverKey(live->serverName());
  if (!fp->empty() && signedIn && key) {
    // Signs in again, trusting the confirmed certificate: the server that
    // changed it has usually ended the old session too.
    std::string pin = trust_.pinFor(r.user(), *key, *fp);
    collect(w, r, live->serverName(), signInStep(signedIn->signIn(), r.user(), *key, pin), true);
    return;
  }
  collect(
      w, r, live->serverName(), [live](const base::Context&) -> base::Result<SessionPtr> { return live; },
      true);
}

std::shared_ptr<ScanJob> JobEndpoints::latest() { return live_.job(); }

void JobEndpoints::handleScan(http::ResponseWriter& w, http::Request& r) {
  auto job = latest();
  // Only the latest job can be asked for: once a newer one is set, the earlier id gives 404.
  if (!job || job->id != r.query("id")) {
    writeError(w, 404, "no such scan");
    return;
  }
  if (job->finished())
    writeScanResult(w, r, *job);
  else
    writeScanning(w, *job, true);
}

void JobEndpoints::handleScanCancel(http::ResponseWriter& w, http::Request& r) {
  auto job = latest();
  std::string id = r.query("id");
  // Resets only the local pointer, so a cancel meant for an earlier job can't stop the current
  // one. Without an id the latest job is meant.
  if (job && !id.empty() && job->id != id) job.reset();
  if (!job || job->finished()) {
    writeError(w, 409, "no scan is running");
    return;
  }
  // This only signals the context. The job ends later in runScan, so the answer still says
  // scanning and the client has to ask again for the outcome.
  job->cancel();
  writeScanning(w, *job);
}

void JobEndpoints::handleDisconnect(http::ResponseWriter& w, http::Request& r) {
  if (!live_.notBusy(w)) return;
  base::Context ctx = base::Context::cleanup(std::chrono::seconds(10));
  SessionPtr was = live_.session();
  live_.close(ctx);
  reports_.unload();
  tell_(r.user(), edition::activity::kCloseScan, was ? was->serverName() : std::string());
  state_.write(w, r);
}

}  // namespace km::server
