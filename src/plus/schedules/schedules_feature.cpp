#include "plus/schedules/schedules_feature.hpp"

#include <boost/json.hpp>

#include "edition/request_body.hpp"
#include "plus/history/listing.hpp"

namespace km::plus::schedules {

using history::timeMember;

namespace {

constexpr uint64_t kMaxBody = 64 * 1024;

// A missing member and one that is not a string both read as empty text, so callers test for empty
// only.
std::string textOf(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = edition::member(o, key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
// A missing or non-integer value takes the fallback. A number beyond 1000 either way becomes -1
// before the narrowing cast, so it cannot wrap into a plausible one: 4294967303 would otherwise
// turn into 7. Smaller numbers pass unchanged, so 99 for an hour is still 99 here.
int intOf(const boost::json::object& o, std::string_view key, int fallback) {
  const boost::json::value* m = edition::member(o, key);
  if (!m || !m->is_int64()) return fallback;
  int64_t v = m->as_int64();
  return v < -1000 || v > 1000 ? -1 : static_cast<int>(v);
}
bool boolOf(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = edition::member(o, key);
  return v && v->is_bool() && v->as_bool();
}

void writeDeliveries(base::JsonWriter& w, const std::vector<notify::Delivery>& list) {
  w.key("deliveries");
  w.beginArray();
  for (const notify::Delivery& d : list) {
    w.beginObject();
    w.member("channel", notify::channelText(d.channel));
    w.member("target", d.target);
    w.member("state", notify::stateText(d.state));
    w.member("attempts", d.attempts);
    w.member("error", d.lastError);
    timeMember(w, "lastAttempt", d.lastAttempt);
    timeMember(w, "nextAttempt", d.state == notify::DeliveryState::Waiting ? d.nextAt : base::Time());
    w.key("tries");
    w.beginArray();
    for (const notify::Try& t : d.tries) {
      w.beginObject();
      timeMember(w, "at", t.at);
      w.member("error", t.error);
      w.endObject();
    }
    w.endArray();
    w.endObject();
  }
  w.endArray();
}

// The schedule as `viewer` sees it: whether it holds a password is the
// owner's to know.
void writeEntry(base::JsonWriter& w, const Entry& e, const std::string& viewer,
                const std::vector<notify::Delivery>& deliveries = {}) {
  const Schedule& s = e.schedule;
  const bool mine = s.owner == viewer;
  w.beginObject();
  w.member("id", s.id);
  w.member("server", s.server);
  w.member("username", s.username);
  w.member("fingerprint", s.fingerprint);
  w.key("sources");
  w.beginArray();
  for (const ScheduleSource& src : s.sources) {
    w.beginObject();
    w.member("server", src.server);
    w.member("username", src.username);
    w.member("fingerprint", src.fingerprint);
    w.endObject();
  }
  w.endArray();
  w.member("every", everyText(s.every));
  w.member("hour", s.hour);
  w.member("minute", s.minute);
  w.member("weekday", s.weekday);
  w.member("paused", s.paused);
  w.member("workbook", s.workbook);
  w.member("scanFile", s.scanFile);
  w.member("folder", s.folder);
  w.member("owner", s.owner);
  w.member("mine", mine);
  w.member("hasPassword", mine && e.hasPassword);
  w.member("running", e.running);
  timeMember(w, "next", e.next);
  timeMember(w, "lastRun", s.lastRun);
  w.member("lastError", s.lastError);
  w.member("lastVms", s.lastVms);
  w.member("lastHosts", s.lastHosts);
  w.member("lastScan", s.lastScan);
  notify::writeTargets(w, s.notify);
  writeDeliveries(w, deliveries);
  w.endObject();
}

// 404 for a schedule that is not there, 403 for another account's.
int statusOf(const base::Error& err, int otherwise) {
  if (base::is(err, errNoSchedule)) return 404;
  if (base::is(err, errNotOwner)) return 403;
  return otherwise;
}

}  // namespace

// Covers a feature destroyed without close(). After a close() this is a second stop(), so stop()
// must accept being called twice.
SchedulesFeature::~SchedulesFeature() {
  if (scheduler_) scheduler_->stop();
}

void SchedulesFeature::routes(edition::Router& router, edition::Host& host) {
  host_ = &host;
  history::Keeper* keeper = history_.keeper();
  std::unique_ptr<ScheduleStore> store;
  if (keeper && keeper->store()) {
    auto opened = ScheduleStore::open(keeper->path());
    if (opened)
      store = std::move(*opened);
    else
      host.log().warn("schedules are not kept", {{"err", opened.error().message()}});
  }
  Scheduler::Deps deps;
  deps.log = host.log();
  if (clock_) deps.clock = clock_;
  if (outputRoot_) deps.outputRoot = outputRoot_();
  deps.tryBusy = [&host] { return host.tryBusy(); };
  deps.scan = [&host](const base::Context& ctx,
                      const edition::Credentials& creds) -> base::Result<edition::InventoryPtr> {
    auto session = host.connect(ctx, creds);
    if (!session) return base::fail(session.error());
    auto scanned = (*session)->scan(ctx);
    base::Result<edition::InventoryPtr> out =
        scanned ? (scanned->finish ? scanned->finish(ctx, scanned->inventory)
                                   : base::Result<edition::InventoryPtr>(scanned->inventory))
                : base::Result<edition::InventoryPtr>(base::fail(scanned.error()));
    // Logging out is a courtesy: the vCenter ends an idle session itself.
    (void)(*session)->logout(base::Context::cleanup());
    return out;
  };
  if (notify::Notifier* n = notifier())
    deps.ran = [n](const Schedule& s, const std::shared_ptr<const report::Report>& report) {
      n->afterRun(s.notify, notify::RunResult{s.id, s.server, s.lastRun, s.lastError, s.lastScan, report});
    };
  deps.keepFor = [keeper](const report::Index& ix, const std::string& owner) -> int64_t {
    if (!keeper) return 0;
    auto kept = keeper->keepNow(ix, owner);
    return kept ? kept->id : 0;
  };
  scheduler_ = std::make_unique<Scheduler>(std::move(deps), std::move(store));
  scheduler_->start();

  router.schema("Schedule",
                R"json({"type":"object","required":["id","server","username","fingerprint","every","hour",
      "minute","weekday","paused","workbook","scanFile","folder","owner","mine","hasPassword","running","next","lastRun","lastError",
      "lastVms","lastHosts","lastScan"],"properties":{"id":{"type":"integer","minimum":1},"server":{"type":"string"},
      "username":{"type":"string"},"fingerprint":{"type":"string"},
      "sources":{"type":"array","description":"the other vCenters it scans, each on its own",
        "items":{"type":"object","required":["server","username","fingerprint"],"properties":{
        "server":{"type":"string"},"username":{"type":"string"},"fingerprint":{"type":"string"}}}},
      "every":{"enum":["hourly","daily","weekly"]},
      "hour":{"type":"integer","minimum":0,"maximum":23},"minute":{"type":"integer","minimum":0,"maximum":59},
      "weekday":{"type":"integer","minimum":0,"maximum":6,"description":"0 is Sunday"},
      "paused":{"type":"boolean"},"workbook":{"type":"boolean"},"scanFile":{"type":"boolean"},
      "folder":{"type":"string","description":"where a run writes its files"},
      "owner":{"type":"string","description":"the account that made it; only it runs, changes or deletes it"},
      "mine":{"type":"boolean","description":"made by the account asking"},
      "hasPassword":{"type":"boolean","description":"false after a restart, until the password is entered again, and for another account's schedule"},
      "running":{"type":"boolean"},"next":{"type":["string","null"],"format":"date-time"},
      "lastRun":{"type":["string","null"],"format":"date-time"},"lastError":{"type":"string"},
      "lastVms":{"type":"integer"},"lastHosts":{"type":"integer"},
      "lastScan":{"type":"integer","description":"the kept scan of the last run, 0 for none"},
      "recipients":{"type":"array","items":{"type":"string"}},
      "webhooks":{"type":"array","items":{"type":"object","required":["url","format","fingerprint","signed","secretHeld"],
        "properties":{"url":{"type":"string"},"format":{"enum":["json","text"]},"fingerprint":{"type":"string"},
        "signed":{"type":"boolean"},"secretHeld":{"type":"boolean"}}}},
      "send":{"type":"string"},"attachPdf":{"type":"boolean"},"attachChanges":{"type":"boolean"},
      "deliveries":{"type":"array","items":{"type":"object","required":["channel","target","state","attempts","error"],
        "properties":{"channel":{"enum":["mail","webhook"]},"target":{"type":"string"},"state":{"type":"string"},
        "attempts":{"type":"integer"},"error":{"type":"string"},
        "lastAttempt":{"type":["string","null"],"format":"date-time"},
        "nextAttempt":{"type":["string","null"],"format":"date-time"},
        "tries":{"type":"array","description":"every attempt, oldest first; error is empty for the one that went out",
          "items":{"type":"object","required":["at","error"],"properties":{
            "at":{"type":["string","null"],"format":"date-time"},"error":{"type":"string"}}}}}}}}})json");
  const std::string scheduleBody =
      R"json({"type":"object","required":["server","username","every"],"properties":{
      "server":{"type":"string"},"username":{"type":"string"},
      "password":{"type":"string","description":"kept in memory only; needed for a new schedule"},
      "fingerprint":{"type":"string"},
      "sources":{"type":"array","description":"the other vCenters to scan, as the report's sources",
        "items":{"type":"object","required":["server","username"],"properties":{
        "server":{"type":"string"},"username":{"type":"string"},
        "password":{"type":"string","description":"kept in memory only; needed for a vCenter new to the schedule"},
        "fingerprint":{"type":"string"}}}},
      "every":{"enum":["hourly","daily","weekly"]},
      "hour":{"type":"integer"},"minute":{"type":"integer"},"weekday":{"type":"integer"},
      "paused":{"type":"boolean"},"workbook":{"type":"boolean"},"scanFile":{"type":"boolean"},
      "folder":{"type":"string"}}})json";
  const edition::Parameter id{"id", "the schedule's id", R"json({"type":"string","pattern":"^[0-9]+$"})json"};
  const edition::Answer noSuch = edition::errorAnswer(404, "No such schedule.");
  router.handle(
      "GET /api/plus/schedules",
      {.summary = "The schedules, with their next and last runs",
       .answers = {{200, "the schedules", R"json({"type":"object","required":["persistent","schedules"],
                              "properties":{"persistent":{"type":"boolean","description":"kept in the history database"},
                              "schedules":{"type":"array","items":{"$ref":"#/components/schemas/Schedule"}}}})json"}}},
      [this](edition::ResponseWriter& w, edition::Request& r) { list(w, r); });
  router.handle("POST /api/plus/schedules",
                {.summary = "Makes a schedule",
                 .body = {{"the schedule", scheduleBody, "application/json", true}},
                 .answers = {{200, "the schedule made", edition::schemaRef("Schedule")},
                             edition::errorAnswer(400, "the schedule cannot be used (the reason follows)")}},
                [this](edition::ResponseWriter& w, edition::Request& r) { save(w, r, 0); });
  router.handle(
      "POST /api/plus/schedules/test",
      {.summary = "Sends a test message to a schedule form's recipients and webhooks",
       .description = "With the \"id\" of a schedule, the secrets it holds stand in for those the form "
                      "leaves out; only the schedule's owner may name it.",
       .body = {{"the form's recipients and webhooks", R"json({"type":"object","properties":{
                            "id":{"type":"integer"},"server":{"type":"string"},
                            "recipients":{"type":"array","items":{"type":"string"}},
                            "webhooks":{"type":"array","items":{"type":"object","required":["url"]}}}})json",
                 "application/json", true}},
       .answers = {{200, "how each test went", R"json({"type":"object","required":["results"],"properties":{
                              "results":{"type":"array","items":{"type":"object","required":["channel","target","ok","error"],
                              "properties":{"channel":{"enum":["mail","webhook"]},"target":{"type":"string"},
                              "ok":{"type":"boolean"},"error":{"type":"string"}}}}}})json"},
                   edition::errorAnswer(400, "the recipients or webhooks cannot be used"),
                   edition::errorAnswer(403, "the schedule named is another account's"),
                   edition::errorAnswer(409,
                                        "messages cannot be sent: the delivery queue could not be opened")}},
      [this](edition::ResponseWriter& w, edition::Request& r) { sendTest(w, r); });
  router.handle("POST /api/plus/schedules/{id}",
                {.summary = "Changes a schedule; without a password the stored one stays",
                 .params = {id},
                 .body = {{"the schedule", scheduleBody, "application/json", true}},
                 .answers = {{200, "the schedule now", edition::schemaRef("Schedule")},
                             edition::errorAnswer(400, "the schedule cannot be used (the reason follows)"),
                             noSuch}},
                [this](edition::ResponseWriter& w, edition::Request& r) {
                  auto id = history::pathId(r);
                  if (!id) return host_->writeError(w, 404, "No such schedule.");
                  save(w, r, *id);
                });
  router.handle("DELETE /api/plus/schedules/{id}",
                {.summary = "Deletes a schedule",
                 .params = {id},
                 .answers = {{204, "deleted"},
                             noSuch,
                             edition::errorAnswer(500, "the schedules could not be changed")}},
                [this](edition::ResponseWriter& w, edition::Request& r) { act(w, r, "delete"); });
  for (std::string_view what : {"pause", "resume", "run"})
    router.handle("POST /api/plus/schedules/{id}/" + std::string(what),
                  {.summary = what == "run"     ? "Runs a schedule now (once more after a run in progress)"
                              : what == "pause" ? "Pauses a schedule"
                                                : "Resumes a paused schedule",
                   .params = {id},
                   .answers = {{204, "done"},
                               noSuch,
                               edition::errorAnswer(409, "it cannot be done now (the reason follows)")}},
                  [this, what](edition::ResponseWriter& w, edition::Request& r) { act(w, r, what); });
}

edition::JsonValue SchedulesFeature::state() {
  if (!scheduler_) return {};
  bool active = scheduler_->active();
  // The newest run that ended, so the page can offer to open its scan.
  base::Time last;
  // Starts from a zero time with a strict comparison, so schedules that never ran are passed over.
  // Runs ended at 10:00 with scan 4 and at 09:00 with scan 7 give scan 4.
  int64_t lastScan = 0;
  for (const Entry& e : scheduler_->list())
    if (e.schedule.lastRun > last) last = e.schedule.lastRun, lastScan = e.schedule.lastScan;
  // Captures copies, so the writer can be called later without asking the scheduler again.
  return [=](base::JsonWriter& w) {
    w.beginObject();
    w.member("active", active);
    timeMember(w, "lastRun", last);
    w.member("lastScan", lastScan);
    w.endObject();
  };
}

bool SchedulesFeature::keepRunning() { return scheduler_ && scheduler_->active(); }

void SchedulesFeature::close(const base::Context&) {
  if (scheduler_) scheduler_->stop();
}

void SchedulesFeature::record(const edition::Request& r, std::string_view action, const Schedule& s) {
  if (!activity_) return;
  std::string detail = s.server + " as " + s.username;
  for (const ScheduleSource& src : s.sources) detail += ", " + src.server + " as " + src.username;
  activity_->record(r.user(), action, detail);
}

void SchedulesFeature::list(edition::ResponseWriter& w, edition::Request& r) {
  auto entries = scheduler_->list();
  bool persistent = scheduler_->persistent();
  host_->writeJSON(w, 200, [&](base::JsonWriter& j) {
    j.beginObject();
    j.member("persistent", persistent);
    j.key("schedules");
    j.beginArray();
    for (const Entry& e : entries)
      writeEntry(j, e, r.user(),
                 notifier() ? notifier()->deliveries(e.schedule.id) : std::vector<notify::Delivery>());
    j.endArray();
    j.endObject();
  });
}

void SchedulesFeature::save(edition::ResponseWriter& w, edition::Request& r, int64_t id) {
  auto value = edition::decodeJSON(w, r, kMaxBody);
  if (!value) return;
  const boost::json::object* body = value->if_object();
  if (!body) return host_->writeError(w, 400, "invalid JSON body");
  Schedule s;
  s.id = id;
  s.server = textOf(*body, "server");
  s.username = textOf(*body, "username");
  s.fingerprint = textOf(*body, "fingerprint");
  auto every = parseEvery(textOf(*body, "every"));
  if (!every) return host_->writeError(w, 400, "every must be hourly, daily or weekly");
  s.every = *every;
  s.hour = intOf(*body, "hour", 0);
  s.minute = intOf(*body, "minute", 0);
  s.weekday = intOf(*body, "weekday", 1);
  s.paused = boolOf(*body, "paused");
  s.workbook = boolOf(*body, "workbook");
  s.scanFile = boolOf(*body, "scanFile");
  s.folder = textOf(*body, "folder");
  auto targets = notify::readTargets(*body);
  if (!targets) return host_->writeError(w, 400, targets.error().message());
  if (std::string problem = notifier() ? notifier()->targetsProblem(*targets) : std::string();
      !problem.empty())
    return host_->writeError(w, 400, problem);
  s.notify = std::move(*targets);
  std::vector<std::string> sourcePasswords;
  if (const boost::json::value* list = edition::member(*body, "sources"); list && !list->is_null()) {
    if (!list->is_array()) return host_->writeError(w, 400, "sources must be a list of vCenters");
    for (const boost::json::value& v : list->as_array()) {
      const boost::json::object* o = v.if_object();
      if (!o) return host_->writeError(w, 400, "sources must be a list of vCenters");
      s.sources.push_back({textOf(*o, "server"), textOf(*o, "username"), textOf(*o, "fingerprint")});
      sourcePasswords.push_back(textOf(*o, "password"));
      if (id == 0 && sourcePasswords.back().empty())
        return host_->writeError(w, 400, "password is required for " + s.sources.back().server);
    }
  }
  std::string password = textOf(*body, "password");
  if (id == 0 && password.empty()) return host_->writeError(w, 400, "password is required");
  auto saved = scheduler_->save(std::move(s), password, r.user(), sourcePasswords);
  if (!saved) return host_->writeError(w, statusOf(saved.error(), 400), saved.error().message());
  record(r, id == 0 ? activity::action::kCreateSchedule : activity::action::kChangeSchedule, saved->schedule);
  host_->writeJSON(w, 200, [&](base::JsonWriter& j) {
    writeEntry(j, *saved, r.user(),
               notifier() ? notifier()->deliveries(saved->schedule.id) : std::vector<notify::Delivery>());
  });
}

// "Send a test message": the form's recipients and webhooks, with the
// secrets held for the schedule of "id" when the form leaves them out.
void SchedulesFeature::sendTest(edition::ResponseWriter& w, edition::Request& r) {
  auto value = edition::decodeJSON(w, r, kMaxBody);
  if (!value) return;
  const boost::json::object* body = value->if_object();
  if (!body) return host_->writeError(w, 400, "invalid JSON body");
  // The secrets a schedule holds are its owner's to use, as its password is.
  std::optional<Schedule> named;
  const boost::json::value* idValue = edition::member(*body, "id");
  if (int64_t id = idValue && idValue->is_int64() ? idValue->as_int64() : 0; id > 0) {
    auto owned = scheduler_->owned(id, r.user());
    if (owned)
      named = std::move(*owned);
    else if (!base::is(owned.error(), errNoSchedule))
      return host_->writeError(w, statusOf(owned.error(), 403), owned.error().message());
  }
  auto targets = notify::readTargets(*body);
  if (!targets) return host_->writeError(w, 400, targets.error().message());
  if (targets->empty()) return host_->writeError(w, 400, "name a recipient or a webhook first");
  notify::Notifier* n = notifier();
  if (!n) return host_->writeError(w, 409, "messages cannot be sent: the delivery queue could not be opened");
  std::string server = textOf(*body, "server");
  if (named) notify::keepSecrets(*targets, named->notify);
  auto outcomes = n->sendTest(*targets, server.empty() ? std::string("your vCenter") : server);
  host_->writeJSON(w, 200, [&](base::JsonWriter& j) {
    j.beginObject();
    j.key("results");
    j.beginArray();
    for (const notify::TestOutcome& o : outcomes) {
      j.beginObject();
      j.member("channel", notify::channelText(o.channel));
      j.member("target", o.target);
      j.member("ok", o.error.empty());
      j.member("error", o.error);
      j.endObject();
    }
    j.endArray();
    j.endObject();
  });
}

void SchedulesFeature::act(edition::ResponseWriter& w, edition::Request& r, std::string_view what) {
  auto id = history::pathId(r);
  if (!id) return host_->writeError(w, 404, "No such schedule.");
  std::optional<Schedule> was;
  for (const Entry& e : scheduler_->list())
    if (e.schedule.id == *id) was = e.schedule;
  base::Status st;
  std::string_view action;
  if (what == "delete") {
    auto removed = scheduler_->remove(*id, r.user());
    if (!removed) return host_->writeError(w, statusOf(removed.error(), 500), removed.error().message());
    if (!*removed) return host_->writeError(w, 404, "No such schedule.");
    action = activity::action::kDeleteSchedule;
  } else if (what == "run") {
    st = scheduler_->runNow(*id, r.user());
    action = activity::action::kRunSchedule;
  } else {
    st = scheduler_->setPaused(*id, what == "pause", r.user());
    action = what == "pause" ? activity::action::kPauseSchedule : activity::action::kResumeSchedule;
  }
  if (!st) return host_->writeError(w, statusOf(st.error(), 409), st.error().message());
  if (was) record(r, action, *was);
  w.writeHeader(204);
}

}  // namespace km::plus::schedules
