#include "plus/notify/targets.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/text.hpp"
#include "edition/request_body.hpp"
#include "plus/notify/mail_settings.hpp"
#include "vsphere/trust.hpp"

namespace km::plus::notify {

namespace {

constexpr size_t kMaxRecipients = 50;
constexpr size_t kMaxWebhooks = 10;
constexpr size_t kMaxSecret = 1024;

std::string textOf(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = edition::member(o, key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
bool boolOf(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = edition::member(o, key);
  return v && v->is_bool() && v->as_bool();
}

void splitAddresses(std::string_view text, std::vector<std::string>& out) {
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find_first_of(",; \t\r\n", i);
    if (end == std::string_view::npos) end = text.size();
    if (end > i) out.emplace_back(text.substr(i, end - i));
    i = end + 1;
  }
}

}  // namespace

std::string_view sendWhenText(SendWhen w) {
  switch (w) {
    case SendWhen::Changed:
      return "changed";
    case SendWhen::NewCritical:
      return "critical";
    case SendWhen::EveryRun:
      break;
  }
  return "every";
}

std::optional<SendWhen> parseSendWhen(std::string_view s) {
  if (s == "every") return SendWhen::EveryRun;
  if (s == "changed") return SendWhen::Changed;
  if (s == "critical") return SendWhen::NewCritical;
  return std::nullopt;
}

base::Result<Targets> readTargets(const boost::json::object& form) {
  Targets t;
  if (const boost::json::value* r = edition::member(form, "recipients")) {
    if (r->is_string()) {
      splitAddresses(r->as_string(), t.recipients);
    } else if (r->is_array()) {
      for (const auto& v : r->as_array())
        if (v.is_string()) splitAddresses(v.as_string(), t.recipients);
    }
  }
  for (const std::string& a : t.recipients)
    if (!validAddress(a)) return base::fail(fmt::format("{} is not a mail address", base::quoted(a)));
  if (t.recipients.size() > kMaxRecipients)
    return base::fail(fmt::format("at most {} recipients", kMaxRecipients));
  if (const boost::json::value* list = edition::member(form, "webhooks"); list && list->is_array()) {
    for (const auto& v : list->as_array()) {
      if (!v.is_object()) return base::fail("each webhook must be an object with a url");
      const auto& o = v.as_object();
      WebhookTarget h;
      h.url = std::string(base::trimSpace(textOf(o, "url")));
      if (h.url.empty()) continue;  // a blank row of the form
      if (std::string problem = webhookUrlProblem(h.url); !problem.empty()) return base::fail(problem);
      std::string format = textOf(o, "format");
      auto f = parseWebhookFormat(format.empty() ? "json" : format);
      if (!f) return base::fail("a webhook's format must be json or text");
      h.format = *f;
      if (std::string fp = textOf(o, "fingerprint"); !fp.empty()) {
        auto parsed = vsphere::parseFingerprint(fp);
        if (!parsed) return base::fail(base::Error::wrap("webhook fingerprint", parsed.error()));
        h.fingerprint = *parsed;
      }
      h.secret = textOf(o, "secret");
      if (h.secret.size() > kMaxSecret) return base::fail("a webhook secret may hold at most 1024 bytes");
      // Kept signed unless the form says otherwise; the held secret is merged in keepSecrets.
      h.isSigned = !h.secret.empty() || (boolOf(o, "signed") && !boolOf(o, "unsigned"));
      t.webhooks.push_back(std::move(h));
    }
  }
  if (t.webhooks.size() > kMaxWebhooks) return base::fail(fmt::format("at most {} webhooks", kMaxWebhooks));
  std::string when = textOf(form, "send");
  auto w = parseSendWhen(when.empty() ? "every" : when);
  if (!w) return base::fail("send must be every, changed or critical");
  t.when = *w;
  t.attachPdf = boolOf(form, "attachPdf");
  t.attachChanges = boolOf(form, "attachChanges");
  return t;
}

void keepSecrets(Targets& saved, const Targets& held) {
  for (WebhookTarget& h : saved.webhooks) {
    if (!h.secret.empty() || !h.isSigned) continue;
    for (const WebhookTarget& old : held.webhooks)
      if (old.url == h.url && !old.secret.empty()) h.secret = old.secret;
  }
}

void writeTargets(base::JsonWriter& w, const Targets& t) {
  w.key("recipients");
  w.beginArray();
  for (const std::string& r : t.recipients) w.str(r);
  w.endArray();
  w.key("webhooks");
  w.beginArray();
  for (const WebhookTarget& h : t.webhooks) {
    w.beginObject();
    w.member("url", h.url);
    w.member("format", formatText(h.format));
    w.member("fingerprint", h.fingerprint);
    w.member("signed", h.isSigned);
    w.member("secretHeld", !h.secret.empty());
    w.endObject();
  }
  w.endArray();
  w.member("send", sendWhenText(t.when));
  w.member("attachPdf", t.attachPdf);
  w.member("attachChanges", t.attachChanges);
}

std::string storedTargets(const Targets& t) {
  if (t.empty() && t.when == SendWhen::EveryRun && !t.attachPdf && !t.attachChanges) return {};
  std::string out;
  base::JsonWriter w(out);
  w.beginObject();
  writeTargets(w, t);
  w.endObject();
  w.finish();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

Targets parseStoredTargets(std::string_view text) {
  Targets t;
  if (text.empty()) return t;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return t;
  const auto& o = v.as_object();
  if (auto r = o.find("recipients"); r != o.end() && r->value().is_array())
    for (const auto& a : r->value().as_array())
      if (a.is_string()) t.recipients.emplace_back(a.as_string());
  if (auto h = o.find("webhooks"); h != o.end() && h->value().is_array())
    for (const auto& x : h->value().as_array()) {
      if (!x.is_object()) continue;
      const auto& ho = x.as_object();
      WebhookTarget wt;
      wt.url = textOf(ho, "url");
      wt.format = parseWebhookFormat(textOf(ho, "format")).value_or(WebhookFormat::Json);
      wt.fingerprint = textOf(ho, "fingerprint");
      wt.isSigned = boolOf(ho, "signed");
      if (!wt.url.empty()) t.webhooks.push_back(std::move(wt));
    }
  t.when = parseSendWhen(textOf(o, "send")).value_or(SendWhen::EveryRun);
  t.attachPdf = boolOf(o, "attachPdf");
  t.attachChanges = boolOf(o, "attachChanges");
  return t;
}

}  // namespace km::plus::notify
