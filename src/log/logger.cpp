#include "log/logger.hpp"

namespace km::log {

namespace {
class Discard final : public Handler {
 public:
  bool enabled(Level) const override { return false; }
  void handle(const Record&) override {}
};
}  // namespace

Logger::Logger() : handler_(std::make_shared<Discard>()) {}
Logger::Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

void Logger::log(Level level, std::string_view message, std::initializer_list<Attr> attrs) const {
  log(level, message, std::vector<Attr>(attrs));
}

void Logger::log(Level level, std::string_view message, std::vector<Attr> attrs) const {
  if (!handler_->enabled(level)) return;
  Record r;
  r.time = base::Time::nowLocal();
  r.level = level;
  r.message = std::string(message);
  r.attrs = std::move(attrs);
  handler_->handle(r);
}

namespace {
// Formats v (a count of `unit`-sized pieces) with up to `prec` fractional
// digits, trailing zeros dropped.
void fraction(std::string& out, uint64_t v, int prec) {
  char buf[32];
  int n = 0;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[n++] = static_cast<char>('0' + digit);
    v /= 10;
  }
  std::string frac;
  if (print) {
    frac.push_back('.');
    while (n) frac.push_back(buf[--n]);
  }
  out = std::to_string(v) + frac + out;
}
}  // namespace

std::string durationText(base::Duration d) {
  if (d == 0) return "0s";
  bool neg = d < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(d + 1)) + 1 : static_cast<uint64_t>(d);
  std::string out;
  if (u < 1000000000ULL) {
    // Sub-second: ns, µs or ms with a fraction.
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = "\xC2\xB5s";
      fraction(out, u, 3);
    } else {
      out = "ms";
      fraction(out, u, 6);
    }
  } else {
    out = "s";
    uint64_t secs = u / 1000000000ULL;
    fraction(out, u, 9);
    // fraction() printed the whole seconds; redo with minutes and hours split off.
    if (secs >= 60) {
      uint64_t ns = u % 1000000000ULL;
      uint64_t s = secs % 60, m = secs / 60 % 60, h = secs / 3600;
      std::string sec = "s";
      fraction(sec, s * 1000000000ULL + ns, 9);
      out = (h ? std::to_string(h) + "h" : std::string()) + std::to_string(m) + "m" + sec;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace km::log
