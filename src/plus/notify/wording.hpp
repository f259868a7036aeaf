#pragma once
// A run's news in words: the subject line, the mail's text, the webhook's
// JSON body and the one text that chat services take.
#include <string>

#include "plus/notify/run_news.hpp"

namespace km::plus::notify {

// Lists in the mail are cut after this many entries with "and N more".
inline constexpr size_t kMailListLimit = 20;

// "vc1 — 2 new critical findings, 14 changes since 2027-01-03 06:00",
// "vc1 — first scan, 3 critical findings", "vc1 could not be scanned".
std::string summaryLine(const RunNews& n);
// "Kestrelmark: " and the summary line.
std::string subjectLine(const RunNews& n);
std::string mailText(const RunNews& n);
// {"server","collectedAt","summary","changes":{"added","removed","changed"},
//  "findings":{"new":[…],"resolved":[…]},"critical":[…]}
std::string webhookJson(const RunNews& n);
// {"text": "…"}
std::string webhookTextBody(const RunNews& n);

// "2027-01-03 06:00" in the computer's zone.
std::string shortLocalTime(const base::Time& t);

}  // namespace km::plus::notify
