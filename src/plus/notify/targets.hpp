#pragma once
// Whom a schedule tells about its runs, and when: mail recipients, webhooks
// and the rule that decides whether a run is worth a message, with the
// attachments the mail carries. A webhook's shared secret is held in memory
// only, like the schedule's password: the stored form keeps only that the
// webhook is signed.
#include <boost/json/fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "plus/notify/webhook.hpp"

namespace km::plus::notify {

enum class SendWhen { EveryRun, Changed, NewCritical };
std::string_view sendWhenText(SendWhen w);  // "every", "changed", "critical"
std::optional<SendWhen> parseSendWhen(std::string_view s);

struct WebhookTarget {
  std::string url;
  WebhookFormat format = WebhookFormat::Json;
  std::string fingerprint;  // a pinned certificate, canonical form, or ""
  bool isSigned = false;    // a secret was given
  std::string secret;       // memory only; empty after a restart
  friend bool operator==(const WebhookTarget&, const WebhookTarget&) = default;
};

struct Targets {
  std::vector<std::string> recipients;
  std::vector<WebhookTarget> webhooks;
  SendWhen when = SendWhen::EveryRun;
  bool attachPdf = false;
  bool attachChanges = false;

  bool empty() const { return recipients.empty() && webhooks.empty(); }
  friend bool operator==(const Targets&, const Targets&) = default;
};

// What the schedule form sent: "recipients" (an array, or one text of
// addresses separated by commas, semicolons or blanks), "webhooks"
// ([{"url","format","fingerprint","secret"}]), "send", "attachPdf",
// "attachChanges". Errors say what to mend.
base::Result<Targets> readTargets(const boost::json::object& form);

// A webhook saved without a secret keeps the one held for its URL, unless
// the form cleared it ("secret": null is not a clear: "unsigned": true is).
void keepSecrets(Targets& saved, const Targets& held);

// The members of the schedule's JSON: "recipients", "webhooks" (without
// secrets: "signed" says whether one is set, "secretHeld" whether it is in
// memory), "send", "attachPdf", "attachChanges".
void writeTargets(base::JsonWriter& w, const Targets& t);

// The database's text of the targets (no secrets), and back; an empty or
// unreadable text reads as no targets.
std::string storedTargets(const Targets& t);
Targets parseStoredTargets(std::string_view text);

}  // namespace km::plus::notify
