#include "plus/network/service_feature.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "base/json.hpp"
#include "plus/accounts/access.hpp"
#include "plus/accounts/accounts.hpp"
#include "plus/accounts/token_command.hpp"
#include "plus/accounts/tokens.hpp"
#include "plus/accounts/unlocks.hpp"
#include "plus/accounts/user_command.hpp"
#include "plus/accounts/users_file.hpp"
#include "plus/network/certificate.hpp"
#include "plus/network/service_address.hpp"
#include "plus/network/trust_command.hpp"
#include "plus/network/trust_list.hpp"
#include "stores/files.hpp"

namespace km::plus::network {
namespace {

// The activity of an API token: its name and how many requests it made
// since it was last counted (at most a minute before), never the token.
constexpr std::string_view kUseApiToken = "use-api-token";

// 403 {"error": ...}, as the server's own refusals are written.
void writeRefusal(edition::ResponseWriter& w) {
  std::string body;
  {
    base::JsonWriter j(body);
    j.beginObject();
    j.member("error", accounts::kReadOnlyRefusal);
    j.endObject();
    j.finish();
  }
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(403);
  // A failed write means the client has gone; the connection sees it and closes.
  (void)w.write(body);
}

}  // namespace

std::optional<edition::TokenCheck> checkToken(accounts::Tokens& tokens, std::string_view token,
                                              const edition::Request& r) {
  if (!token.starts_with(accounts::kTokenPrefix)) return std::nullopt;
  auto holder = tokens.use(token, base::Time::now());
  if (!holder) {
    bool expired = holder.error() == accounts::TokenRefusal::kExpired;
    return edition::TokenCheck{{},
                               401,
                               expired ? "this API token has expired"
                                       : "this API token is not valid: it was removed, or its account was"};
  }
  if (holder->readOnly && accounts::changesState(r.method(), r.path()))
    return edition::TokenCheck{{}, 403, "this token may only read"};
  return edition::TokenCheck{holder->account, 0, {}};
}

void ServiceFeature::close(const base::Context&) {
  if (tokens_) tokens_->flush();
}

void ServiceFeature::flags(base::FlagSet& flags) {
  flags.boolFlag("network", network_,
                 "serve to several people over HTTPS, who sign in with their accounts, instead of the "
                 "private-link desktop mode");
  flags.stringFlag("listen", listen_, "where to listen in network mode, host:port (default :7443)");
  flags.stringFlag("host", host_,
                   "the names users reach the service under, comma-separated (default: this machine's host "
                   "name)");
  flags.stringFlag("users", users_,
                   "the accounts of network mode (default: the file users in the configuration folder; see "
                   "the user command)");
  flags.stringFlag("tls-cert", tlsCert_,
                   "PEM certificate chain for network mode (default: a self-signed certificate for the -host "
                   "names)");
  flags.stringFlag("tls-key", tlsKey_, "PEM private key of -tls-cert");
  flags.stringFlag("schedule-dir", scheduleDir_,
                   "network mode: the one folder schedules write their files into, each under a relative "
                   "path (default: schedules in the program's data folder)");
  flags.stringFlag("servers", servers_,
                   "the only vCenter servers users may connect to in network mode, comma-separated (default: "
                   "any)");
}

std::string ServiceFeature::networkSummary() {
  return "with -network: serves several people over HTTPS, who sign in with their accounts";
}

std::vector<edition::Command> ServiceFeature::commands() {
  return {{"user", accounts::kUserSummary,
           [](const base::Context&, edition::Tools&, const std::vector<std::string>& args, std::FILE* out,
              std::FILE* err) { return accounts::runUser(args, stdin, out, err); }},
          {"trust", kTrustSummary,
           [](const base::Context&, edition::Tools& tools, const std::vector<std::string>& args,
              std::FILE* out, std::FILE* err) { return runTrust(tools, args, out, err); }},
          {"token", accounts::kTokenSummary,
           [](const base::Context&, edition::Tools&, const std::vector<std::string>& args, std::FILE* out,
              std::FILE* err) { return accounts::runToken(args, out, err); }}};
}

base::Result<std::optional<edition::NetworkConfig>> ServiceFeature::networkMode(const log::Logger& logger) {
  if (!network_) {
    std::pair<const char*, const std::string*> only[] = {
        {"listen", &listen_},           {"host", &host_},      {"users", &users_},
        {"tls-cert", &tlsCert_},        {"tls-key", &tlsKey_}, {"servers", &servers_},
        {"schedule-dir", &scheduleDir_}};
    for (auto [name, value] : only)
      if (!value->empty())
        return base::fail(
            base::usageError(fmt::format("-{} only applies to network mode: add -network", name)));
    return std::nullopt;
  }
  // A -listen or -host that cannot be read is a mistake on the command line.
  auto listen = parseListen(listen_.empty() ? kDefaultListen : listen_);
  if (!listen) return base::fail(base::usageError(listen.error().message()));
  auto names = serviceNames(host_, *listen);
  if (!names) return base::fail(host_.empty() ? names.error() : base::usageError(names.error().message()));

  std::string usersPath = users_;
  if (usersPath.empty()) {
    auto p = accounts::defaultUsersPath();
    if (!p)
      return base::fail(
          base::Error::wrap("no configuration folder for the users file (pass -users)", p.error()));
    usersPath = *p;
  }
  if (scheduleDir_.empty()) {
    auto data = stores::userDataDir();
    if (!data)
      return base::fail(
          base::Error::wrap("no data folder for the schedules' files (pass -schedule-dir)", data.error()));
    scheduleRoot_ = *data + "/kestrelmark/schedules";
  } else {
    scheduleRoot_ = scheduleDir_;
  }
  auto accounts = accounts::Accounts::open(usersPath, logger);
  if (!accounts) return base::fail(accounts.error());
  auto trusted = TrustList::open(trustPathFor(usersPath), logger);
  if (!trusted) return base::fail(trusted.error());
  accounts::Tokens::Counted counted;
  if (activity_)
    counted = [log = activity_](const accounts::TokenHolder& h, int64_t uses) {
      log->record(h.account, kUseApiToken,
                  fmt::format("{} ({} {})", h.name, uses, uses == 1 ? "request" : "requests"));
    };
  auto tokens =
      accounts::Tokens::open(accounts::tokensPathFor(usersPath), *accounts, logger, std::move(counted));
  if (!tokens) return base::fail(tokens.error());

  base::Result<Certificate> cert = base::fail("no certificate");
  if (!tlsCert_.empty() || !tlsKey_.empty()) {
    if (tlsCert_.empty() || tlsKey_.empty())
      return base::fail(base::usageError("-tls-cert and -tls-key go together"));
    cert = loadCertificate(tlsCert_, tlsKey_);
  } else {
    auto folder = stores::userConfigDir();
    if (!folder)
      return base::fail(base::Error::wrap(
          "no configuration folder for the service's certificate (pass -tls-cert and -tls-key)",
          folder.error()));
    cert = selfSignedCertificate(*folder + "/kestrelmark", *names, logger);
  }
  if (!cert) return base::fail(cert.error());
  auto tls = edition::tlsServerContext(cert->chainPem, cert->keyPem);
  if (!tls) return base::fail(tls.error());

  auto listener = edition::Listener::listen(listen->ip, listen->port);
  if (!listener)
    return base::fail(base::Error::wrap(
        fmt::format("listen on {}", listen_.empty() ? kDefaultListen : listen_), listener.error()));
  listener->useTls(*tls);

  if (cert->selfSigned) {
    fmt::print("Certificate fingerprint (SHA-256): {}\n", cert->fingerprint);
    std::fflush(stdout);
  }
  logger.info("service certificate", {{"fingerprint", cert->fingerprint}, {"selfSigned", cert->selfSigned}});

  edition::NetworkConfig cfg;
  cfg.listener = std::move(*listener);
  cfg.url = serviceUrl(*names, listen->port);
  url_ = cfg.url;
  cfg.hosts = acceptedHosts(*names, listen->port);
  std::shared_ptr<accounts::Accounts> acc = *accounts;
  cfg.authenticate = [acc](const base::Context& ctx, const std::string& user, const std::string& password) {
    return acc->authenticate(ctx, user, password);
  };
  cfg.stamp = [acc](const std::string& user) { return acc->stamp(user); };
  auto unlocks = std::make_shared<accounts::UnlockWatch>(usersPath);
  cfg.unlocks = [unlocks] { return unlocks->take(); };
  tokens_ = *tokens;
  cfg.apiToken = [tokens = tokens_](std::string_view token, const edition::Request& r) {
    return checkToken(*tokens, token, r);
  };
  cfg.guard = [acc](server::http::Handler next) -> server::http::Handler {
    return [acc, next = std::move(next)](edition::ResponseWriter& w, edition::Request& r) {
      if (accounts::changesState(r.method(), r.path()) && acc->readOnly(r.user())) {
        writeRefusal(w);
        return;
      }
      next(w, r);
    };
  };
  cfg.selfSigned = cert->selfSigned;
  cfg.servers = commaList(servers_);
  std::shared_ptr<TrustList> list = *trusted;
  cfg.trusted = [list](const std::string& key) { return list->fingerprint(key); };
  return cfg;
}

}  // namespace km::plus::network
