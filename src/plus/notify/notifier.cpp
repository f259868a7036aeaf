#include "plus/notify/notifier.hpp"

#include <fmt/format.h>

#include "export/file_name.hpp"
#include "export/sink.hpp"
#include "plus/compare/output.hpp"
#include "plus/compare/views.hpp"
#include "plus/history/packed_scan.hpp"
#include "plus/notify/mime_message.hpp"
#include "plus/notify/run_news.hpp"
#include "plus/notify/wording.hpp"
#include "plus/pdf/comparison_changes.hpp"
#include "plus/pdf/report_pdf.hpp"
#include "report/index.hpp"

namespace km::plus::notify {

namespace {

std::string joinAddresses(const std::vector<std::string>& to) {
  std::string out;
  for (const std::string& a : to) out += (out.empty() ? "" : ", ") + a;
  return out;
}

}  // namespace

Notifier::Notifier(history::Keeper* keeper, std::optional<MailSettings> mail,
                   std::function<std::string()> serviceUrl, log::Logger log, std::unique_ptr<Courier> courier)
    : keeper_(keeper),
      mail_(std::move(mail)),
      serviceUrl_(std::move(serviceUrl)),
      log_(std::move(log)),
      courier_(std::move(courier)) {}

Notifier::~Notifier() {
  if (courier_) courier_->stop();
}

std::string Notifier::targetsProblem(const Targets& t) const {
  if (!t.recipients.empty() && !mail_)
    return "mail is not set up on this service: the administrator starts it with -smtp and -mail-from";
  return {};
}

std::vector<Delivery> Notifier::deliveries(int64_t scheduleId) const {
  return courier_ ? courier_->latestRun(scheduleId) : std::vector<Delivery>();
}

std::shared_ptr<const inventory::Inventory> Notifier::earlierScan(int64_t scanId) const {
  std::shared_ptr<history::Store> store = keeper_ ? keeper_->store() : nullptr;
  if (!store || scanId == 0) return nullptr;
  auto now = store->find(scanId);
  auto all = store->list();
  if (!now || !*now || !all) return nullptr;
  // The newest scan of the same server taken before this one.
  for (const history::ScanInfo& s : *all) {
    if (s.id == scanId || s.server != (*now)->server || s.takenAt() >= (*now)->takenAt()) continue;
    auto gz = store->file(s.id);
    if (!gz || !*gz) return nullptr;
    auto inv = history::unpackScan(base::Context::background(), **gz);
    if (!inv) {
      log_.warn("the earlier scan cannot be read", {{"err", inv.error().message()}});
      return nullptr;
    }
    return std::make_shared<const inventory::Inventory>(std::move(*inv));
  }
  return nullptr;
}

std::vector<Delivery> Notifier::compose(const Targets& t, const RunResult& run) {
  compare::Comparison comparison;
  RunNews news;
  if (!run.error.empty() || !run.report || !run.report->index) {
    news = failureNews(run.server, run.error);
  } else {
    news = scanNews(run.server, *run.report, earlierScan(run.scanId), &comparison);
    std::string url = serviceUrl_ ? serviceUrl_() : std::string();
    if (!url.empty() && run.scanId > 0) news.link = fmt::format("{}#/history/{}", url, run.scanId);
  }
  if (!worthSending(news, t.when)) return {};

  std::vector<Delivery> out;
  auto delivery = [&](Channel c, std::string target) {
    Delivery d;
    d.scheduleId = run.scheduleId;
    d.runAt = run.ended;
    d.channel = c;
    d.target = std::move(target);
    return d;
  };
  if (!t.recipients.empty()) {
    Delivery d = delivery(Channel::Mail, joinAddresses(t.recipients));
    if (!mail_) {
      d.state = DeliveryState::Failed;
      d.lastError = targetsProblem(t);
    } else {
      MailMessage m;
      m.from = mail_->from;
      m.to = t.recipients;
      m.subject = subjectLine(news);
      m.text = mailText(news);
      if (news.error.empty()) {
        const inventory::Inventory& inv = run.report->index->inventory();
        if (t.attachPdf) {
          // The PDF shows the changes as the report's own comparison section does.
          report::Report views;
          pdf::ReportOptions options;
          std::optional<pdf::Changes> changes;
          if (!news.first) {
            compare::addViews(views, comparison);
            changes = pdf::changesIn(views, news.since);
            if (changes) options.changes = &*changes;
          }
          auto file = pdf::reportPdf(*run.report, options);
          if (file)
            m.attachments.push_back(
                {exporter::fileName(inv, "report", "pdf"), "application/pdf", std::move(*file)});
          else
            log_.warn("pdf report for mail", {{"err", file.error().message()}});
        }
        if (t.attachChanges && !news.first) {
          std::string csv;
          if (auto st = compare::writeOutput(exporter::stringSink(csv), compare::OutputForm::Csv, comparison);
              st)
            m.attachments.push_back(
                {exporter::fileName(inv, "changes", "csv"), "text/csv; charset=UTF-8", std::move(csv)});
        }
      }
      d.body = composeMime(m, base::Time::nowLocal(), newMessageId(mail_->from));
    }
    out.push_back(std::move(d));
  }
  for (const WebhookTarget& h : t.webhooks) {
    Delivery d = delivery(Channel::Webhook, h.url);
    d.pin = h.fingerprint;
    d.body = h.format == WebhookFormat::Text ? webhookTextBody(news) : webhookJson(news);
    if (h.isSigned && h.secret.empty()) {
      d.state = DeliveryState::Failed;
      d.lastError = "the webhook's secret is held in memory only: enter it again in the schedule";
    } else if (!h.secret.empty()) {
      d.signature = signBody(h.secret, d.body);
    }
    out.push_back(std::move(d));
  }
  return out;
}

void Notifier::afterRun(const Targets& targets, const RunResult& run) {
  if (targets.empty() || !courier_) return;
  for (Delivery& d : compose(targets, run)) {
    base::Status st = d.state == DeliveryState::Failed ? courier_->enqueueFailed(std::move(d))
                                                       : courier_->enqueue(std::move(d));
    if (!st) log_.warn("message not queued", {{"err", st.error().message()}});
  }
}

std::vector<TestOutcome> Notifier::sendTest(const Targets& t, const std::string& server) {
  RunNews news;
  news.server = server;
  news.test = true;
  auto send = [this](const Delivery& d) -> std::string {
    if (!courier_) return "messages cannot be sent: the delivery queue could not be opened";
    auto st = courier_->sendNow(d);
    return st ? std::string() : st.error().message();
  };
  std::vector<TestOutcome> out;
  if (!t.recipients.empty()) {
    TestOutcome o{Channel::Mail, joinAddresses(t.recipients), {}};
    if (!mail_) {
      o.error = targetsProblem(t);
    } else {
      MailMessage m{mail_->from, t.recipients, subjectLine(news), mailText(news), {}};
      Delivery d;
      d.channel = Channel::Mail;
      d.target = o.target;
      d.body = composeMime(m, base::Time::nowLocal(), newMessageId(mail_->from));
      o.error = send(d);
    }
    out.push_back(std::move(o));
  }
  for (const WebhookTarget& h : t.webhooks) {
    TestOutcome o{Channel::Webhook, h.url, {}};
    Delivery d;
    d.channel = Channel::Webhook;
    d.target = h.url;
    d.pin = h.fingerprint;
    d.body = h.format == WebhookFormat::Text ? webhookTextBody(news) : webhookJson(news);
    if (h.isSigned && h.secret.empty())
      o.error = "the webhook's secret is held in memory only: enter it again";
    else if (!h.secret.empty())
      d.signature = signBody(h.secret, d.body);
    if (o.error.empty()) o.error = send(d);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace km::plus::notify
