#include "plus/notify/notify_feature.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <charconv>

namespace km::plus::notify {

std::function<void(const Delivery&)> recordInto(activity::ActivityLog* log) {
  if (!log) return {};
  return [log](const Delivery& d) {
    std::string whom;
    if (d.channel == Channel::Mail) {
      whom = "mail to " + d.target;
    } else {
      auto u = boost::urls::parse_absolute_uri(d.target);
      whom = "the webhook at " + (u ? std::string(u->encoded_host_and_port()) : std::string("its URL"));
    }
    if (d.state == DeliveryState::Sent) return log->record("", activity::action::kMessageSent, whom);
    std::string why = fmt::format("{} (try {}{}): {}", whom, d.attempts,
                                  d.state == DeliveryState::Failed ? ", given up" : "", d.lastError);
    log->record("", activity::action::kMessageNotSent, why);
  };
}

base::Result<base::Duration> parseShortDuration(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  std::string_view unit(end, static_cast<size_t>(text.data() + text.size() - end));
  if (ec != std::errc() || n <= 0 || end == text.data()) return base::fail("a duration such as 30s or 5m");
  base::Duration u = 0;
  if (unit == "ms")
    u = base::kMillisecond;
  else if (unit == "s")
    u = base::kSecond;
  else if (unit == "m")
    u = base::kMinute;
  else if (unit == "h")
    u = base::kHour;
  else
    return base::fail("a duration such as 30s or 5m");
  if (n > 24 * base::kHour / u) return base::fail("at most a day");
  return n * u;
}

void NotifyFeature::flags(base::FlagSet& flags) {
  flags.stringFlag("smtp", flags_.smtp, "the mail server for messages after scheduled scans, HOST:PORT");
  flags.stringFlag("smtp-user", flags_.user, "the account on the mail server (with -smtp-password-file)");
  flags.stringFlag("smtp-password-file", flags_.passwordFile,
                   "a file only you may read whose first line is the mail account's password");
  flags.stringFlag("mail-from", flags_.from, "the sender address of messages after scheduled scans");
  flags.stringFlag("smtp-tls", flags_.tls,
                   "how the mail connection is secured: starttls (default), implicit (TLS from the start) or "
                   "none (only for a mail server on this computer)");
  flags.stringFlag(
      "smtp-fingerprint", flags_.fingerprint,
      "the SHA-256 fingerprint of the mail server's certificate, when this system does not trust it");
  flags.funcFlag(
      "delivery-retry",
      "the wait before a message that could not be sent is tried again, doubled each time up to an "
      "hour, for a day (default 1m)",
      [this](std::string_view v) -> base::Status {
        auto d = parseShortDuration(v);
        if (!d) return base::fail(d.error());
        options_.retryBase = *d;
        return {};
      });
}

base::Result<std::optional<edition::NetworkConfig>> NotifyFeature::networkMode(const log::Logger& logger) {
  auto settings = mailSettings(flags_);
  if (!settings) return base::fail(settings.error());
  mail_ = std::move(*settings);
  checked_ = true;
  if (mail_)
    logger.info("mail after scheduled scans", {{"server", fmt::format("{}:{}", mail_->host, mail_->port)},
                                               {"from", mail_->from},
                                               {"user", mail_->user},
                                               {"pinned", !mail_->fingerprint.empty()}});
  return std::nullopt;
}

void NotifyFeature::routes(edition::Router&, edition::Host& host) {
  if (!checked_) {
    // Started without the start-up check (tests): the flags are read here.
    auto settings = mailSettings(flags_);
    if (!settings) host.log().warn("mail is off", {{"err", settings.error().message()}});
    if (settings) mail_ = std::move(*settings);
  }
  history::Keeper* keeper = history_.keeper();
  std::string path;
  if (keeper && keeper->store()) path = keeper->path();
  auto queue = DeliveryQueue::open(path);
  if (!queue && !path.empty()) {
    host.log().warn("queued messages are not kept", {{"err", queue.error().message()}});
    queue = DeliveryQueue::open("");
  }
  if (!queue) {
    host.log().warn("no messages after scheduled scans", {{"err", queue.error().message()}});
    return;
  }
  auto courier = std::make_unique<Courier>(std::move(*queue), mail_, host.log(), options_);
  courier->start();
  notifier_ = std::make_unique<Notifier>(keeper, mail_, serviceUrl_, host.log(), std::move(courier));
}

void NotifyFeature::close(const base::Context&) {
  if (notifier_) notifier_->courier().stop();
}

}  // namespace km::plus::notify
