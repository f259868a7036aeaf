#include "server/connect_rules.hpp"

#include <fmt/format.h>

#include "base/input_error.hpp"
#include "base/text.hpp"
#include "server/certificate_trust.hpp"
#include "server/jobs.hpp"
#include "server/respond.hpp"
#include "vsphere/trust.hpp"

namespace km::server {

namespace {

std::string dateUTC(const base::Time& t) {
  base::Civil c = t.utc().civil();
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

}  // namespace

ConnectRules::ConnectRules(const log::Logger& log, std::function<base::Time()> now, bool network,
                           const std::vector<std::string>& servers)
    : log_(log), now_(std::move(now)), network_(network) {
  if (servers.empty()) return;
  // Created before any entry is read: if none gives a key, the set stays empty and every server is
  // refused, whereas an unset one allows any.
  allowed_.emplace();
  for (const auto& entry : servers) {
    auto key = serverKey(entry);
    if (!key) continue;
    allowed_->insert(*key);
    allowedList_.emplace_back(base::trimSpace(entry));
  }
}

base::Status ConnectRules::serverAllowed(std::string_view name) const {
  if (!allowed_) return {};
  auto key = serverKey(name);
  // While restricted, a name that gives no key is refused too.
  if (key && allowed_->contains(*key)) return {};
  return base::fail(serverNotAllowed(allowedList_));
}

bool ConnectRules::writeCertificate(base::JsonWriter& j, const base::Error& err) const {
  auto* u = base::as<vsphere::UntrustedCertError>(err);
  if (!u) return false;
  j.beginObject();
  j.member("host", u->Host);
  j.member("fingerprint", u->Fingerprint);
  j.member("subject", u->Subject);
  j.member("issuer", u->Issuer);
  j.member("notAfter", dateUTC(u->NotAfter));
  j.member("expired", now_() > u->NotAfter);
  j.member("changed", u->Changed);
  // The certificate trusted before, and whether the administrator's list
  // holds it (then no user may replace it).
  if (u->Changed) j.member("trusted", u->Pinned);
  if (base::is(err, errListedCertificate)) j.member("listed", true);
  j.endObject();
  return true;
}

void ConnectRules::writeConnectError(http::ResponseWriter& w, const base::Error& err) const {
  log_.info("vSphere connect failed", {{"err", err.message()}});
  if (base::isInputError(err)) {
    writeError(w, 400, err.message());
    return;
  }
  if (base::as<ServerNotAllowedError>(err)) {
    writeError(w, 403, err.message());
    return;
  }
  if (auto* u = base::as<vsphere::UntrustedCertError>(err)) {
    bool listed = base::is(err, errListedCertificate);
    std::string text = listed ? "The certificate of " + u->Host +
                                    " is not the one this service's administrator trusts. If nobody replaced "
                                    "it, someone may be "
                                    "intercepting the connection; ask the administrator to check it."
                       : u->Changed
                           ? "The certificate of " + u->Host +
                                 " is not the one you trusted before. If nobody replaced it, someone may be "
                                 "intercepting the connection."
                           : "This computer does not trust the certificate of " + u->Host +
                                 ". Check its fingerprint before you trust it.";
    writeJSON(w, 502, [&](base::JsonWriter& j) {
      j.beginObject();
      j.member("error", text);
      j.key("certificate");
      writeCertificate(j, err);
      j.endObject();
    });
    return;
  }
  if (network_ && !base::is(err, base::errDeadlineExceeded) && !base::is(err, base::errCanceled)) {
    writeError(
        w, 502,
        "Could not connect or sign in. Check the server's name and port, and the username and password; "
        "this Kestrelmark server's log has the details.");
    return;
  }
  writeError(w, 502, friendlyError(err));
}

}  // namespace km::server
