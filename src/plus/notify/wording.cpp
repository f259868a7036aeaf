#include "plus/notify/wording.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "report/findings.hpp"
#include "report/format.hpp"

namespace km::plus::notify {

namespace {

constexpr const char* kDash = " \u2014 ";

std::string countText(int64_t n, std::string_view one, std::string_view many, std::string_view none) {
  if (n == 0) return std::string(none);
  return report::plural(n, one, many);
}

void findingList(std::string& out, const std::vector<compare::FindingChange>& list) {
  size_t shown = 0;
  report::Tone tone = report::Tone::None;
  bool any = false;
  for (const compare::FindingChange& f : list) {
    if (shown == kMailListLimit) break;
    if (!any || f.severity != tone) {
      tone = f.severity;
      any = true;
      out += fmt::format("  {}\n", report::severityWord(tone));
    }
    out += fmt::format("    - {}: {}\n", f.object.empty() ? std::string("\u2014") : f.object, f.title);
    ++shown;
  }
  if (list.size() > shown) out += fmt::format("  and {} more\n", list.size() - shown);
}

void findingArray(base::JsonWriter& w, const std::vector<compare::FindingChange>& list) {
  w.beginArray();
  for (const compare::FindingChange& f : list) {
    w.beginObject();
    w.member("severity", report::severityWord(f.severity));
    w.member("title", f.title);
    w.member("object", f.object);
    w.endObject();
  }
  w.endArray();
}

std::string jsonText(const std::function<void(base::JsonWriter&)>& write) {
  std::string out;
  base::JsonWriter w(out);
  write(w);
  w.finish();
  return out;
}

}  // namespace

std::string shortLocalTime(const base::Time& t) {
  const base::Civil c = t.local().civil();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

std::string summaryLine(const RunNews& n) {
  if (n.test) return "test message for the scheduled scans of " + n.server;
  if (!n.error.empty()) return n.server + " could not be scanned";
  if (n.first)
    return n.server + kDash + "first scan, " +
           countText(static_cast<int64_t>(n.critical.size()), "critical finding", "critical findings",
                     "no critical findings");
  std::string since = n.since.isZero() ? std::string("the earlier scan") : shortLocalTime(n.since);
  return n.server + kDash +
         countText(n.newCritical, "new critical finding", "new critical findings",
                   "no new critical findings") +
         ", " + countText(n.changeCount(), "change", "changes", "no changes") + " since " + since;
}

std::string subjectLine(const RunNews& n) { return "Kestrelmark: " + summaryLine(n); }

std::string mailText(const RunNews& n) {
  if (n.test)
    return "This is a test message from Kestrelmark.\n\nAfter each scheduled scan of " + n.server +
           " its schedule's recipients get what changed, the new and resolved findings and, when asked, the "
           "report.\n";
  if (!n.error.empty())
    return fmt::format("{} could not be scanned: {}\n\nThe schedule runs again at its next time.\n", n.server,
                       n.error);
  std::string out = summaryLine(n) + "\n\n";
  out += fmt::format("Scan of {} collected {}: {}, {}.\n", n.server, report::fmtTime(n.collectedAt),
                     report::plural(n.vms, "VM", "VMs"), report::plural(n.hosts, "host", "hosts"));
  if (!n.link.empty()) out += "Open it: " + n.link + "\n";

  if (n.first) {
    out += "\nThis is the first scan of " + n.server +
           " kept in the history: later messages list what changed.\n";
  } else {
    std::string since = n.since.isZero() ? std::string("the earlier scan") : shortLocalTime(n.since);
    out += fmt::format("\nChanges since {}: {} added, {} removed, {} changed\n", since, n.counts.added,
                       n.counts.removed, n.counts.changed);
    for (const KindCounts& k : n.kinds)
      out += fmt::format("  {}: {} added, {} removed, {} changed\n", k.kind, k.added, k.removed, k.changed);
    out += fmt::format("\nNew findings: {}\n", n.newFindings.size());
    findingList(out, n.newFindings);
    out += fmt::format("\nResolved findings: {}\n", n.resolvedFindings.size());
    findingList(out, n.resolvedFindings);
  }
  if (n.first && !n.critical.empty()) {
    out += fmt::format("\nCritical findings: {}\n", n.critical.size());
    size_t shown = 0;
    for (const StandingFinding& f : n.critical) {
      if (shown == kMailListLimit) break;
      out += fmt::format("    - {}: {}\n", f.object.empty() ? std::string("\u2014") : f.object, f.title);
      ++shown;
    }
    if (n.critical.size() > shown) out += fmt::format("  and {} more\n", n.critical.size() - shown);
  }
  if (!n.capacity.empty()) {
    out += "\nCapacity\n";
    for (const CapacityCrossing& c : n.capacity) {
      std::string mark = c.now >= 90 ? "at or above 90%" : c.now >= 75 ? "at or above 75%" : "below 75%";
      if (c.before < 0)
        out += fmt::format("  {}: {} {}%, {}\n", c.cluster, c.resource, c.now, mark);
      else
        out += fmt::format("  {}: {} {}% (was {}%), {}\n", c.cluster, c.resource, c.now, c.before, mark);
    }
  }
  return out;
}

std::string webhookJson(const RunNews& n) {
  return jsonText([&](base::JsonWriter& w) {
    w.beginObject();
    w.member("server", n.server);
    w.key("collectedAt");
    if (n.collectedAt.isZero())
      w.null();
    else
      w.str(n.collectedAt.rfc3339());
    w.member("summary", n.error.empty() ? summaryLine(n) : n.server + " could not be scanned: " + n.error);
    w.key("changes");
    w.beginObject();
    w.member("added", n.counts.added);
    w.member("removed", n.counts.removed);
    w.member("changed", n.counts.changed);
    w.endObject();
    w.key("findings");
    w.beginObject();
    w.key("new");
    findingArray(w, n.newFindings);
    w.key("resolved");
    findingArray(w, n.resolvedFindings);
    w.endObject();
    w.key("critical");
    w.beginArray();
    for (const StandingFinding& f : n.critical) {
      w.beginObject();
      w.member("title", f.title);
      w.member("object", f.object);
      w.endObject();
    }
    w.endArray();
    w.endObject();
  });
}

std::string webhookTextBody(const RunNews& n) {
  return jsonText([&](base::JsonWriter& w) {
    w.beginObject();
    w.member("text", mailText(n));
    w.endObject();
  });
}

}  // namespace km::plus::notify
