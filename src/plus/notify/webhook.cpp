#include "plus/notify/webhook.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/url/parse.hpp>

#include "base/text.hpp"
#include "plus/notify/transfer.hpp"

namespace km::plus::notify {

namespace {

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

struct Headers {
  curl_slist* list = nullptr;
  ~Headers() { curl_slist_free_all(list); }
};

}  // namespace

std::string_view formatText(WebhookFormat f) { return f == WebhookFormat::Text ? "text" : "json"; }

std::optional<WebhookFormat> parseWebhookFormat(std::string_view s) {
  if (s == "json") return WebhookFormat::Json;
  if (s == "text") return WebhookFormat::Text;
  return std::nullopt;
}

std::string webhookUrlProblem(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return "a webhook must be an https:// URL";
  if (!base::equalFold(u->scheme(), "https")) return "a webhook must be an https:// URL";
  if (u->encoded_host().empty()) return "a webhook URL needs a host";
  if (u->has_userinfo()) return "a webhook URL may not hold a user name or password";
  if (url.find_first_of(" \r\n\t") != std::string_view::npos) return "a webhook URL may not hold blanks";
  return {};
}

std::string signBody(std::string_view secret, std::string_view body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  std::string out = "sha256=";
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", mac[i]);
  return out;
}

base::Status postWebhook(const std::string& url, const std::string& pin, const std::string& body,
                         const std::string& signature, base::Duration timeout) {
  // The URL's path and query may carry a token of the receiver's: only the host is named.
  auto u = boost::urls::parse_absolute_uri(url);
  const std::string what =
      "post to " + (u ? std::string(u->encoded_host_and_port()) : std::string("webhook"));
  if (std::string problem = webhookUrlProblem(url); !problem.empty())
    return base::fail(what + ": " + problem);
  Transfer t("https", pin, timeout);
  CURL* c = t.handle();
  if (!c) return t.perform(what);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  Headers h;
  h.list = curl_slist_append(h.list, "Content-Type: application/json");
  h.list = curl_slist_append(h.list, "User-Agent: Kestrelmark");
  h.list = curl_slist_append(h.list, "Expect:");
  if (!signature.empty())
    h.list = curl_slist_append(h.list, fmt::format("{}: {}", kSignatureHeader, signature).c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.list);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  if (auto st = t.perform(what); !st) return st;
  long code = t.responseCode();
  if (code < 200 || code > 299) return base::fail(fmt::format("{}: the server answered {}", what, code));
  return {};
}

}  // namespace km::plus::notify
