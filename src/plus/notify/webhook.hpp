#pragma once
// Webhooks: a JSON body posted over HTTPS to a URL that the schedule names,
// the server's certificate verified or pinned, and with a shared secret an
// HMAC-SHA256 signature of the exact body in a header, so the receiver can
// tell the message came from this service and was not changed.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace km::plus::notify {

// The signature header: "X-Kestrelmark-Signature: sha256=<hex of HMAC-SHA256(secret, body)>".
inline constexpr std::string_view kSignatureHeader = "X-Kestrelmark-Signature";

enum class WebhookFormat { Json, Text };       // the full JSON, or {"text": "…"} for chat services
std::string_view formatText(WebhookFormat f);  // "json", "text"
std::optional<WebhookFormat> parseWebhookFormat(std::string_view s);

// Why `url` cannot be a webhook ("" when it can): an absolute https URL with
// a host, without user information or a fragment.
std::string webhookUrlProblem(std::string_view url);

// "sha256=" and the lower-case hex HMAC-SHA256 of `body` under `secret`.
std::string signBody(std::string_view secret, std::string_view body);

// Posts `body` as application/json; a reply other than 2xx fails. `signature`
// is the header's value, or "" for none.
base::Status postWebhook(const std::string& url, const std::string& pin, const std::string& body,
                         const std::string& signature, base::Duration timeout = base::kMinute);

}  // namespace km::plus::notify
