/*
 * Holds a parsed request and gives access to its headers, query parameters and streamed body. The
 * constructor splits the target into authority, path and raw query without decoding them; query
 * values are decoded only when asked for. Body reads go through a BodySource, either the one
 * passed in or the MemoryBody that make supplies, and read enforces the limit set by limitBody on
 * the way. Views returned by the accessors point into the request and must not outlive it.
 */
#include "server/http/request.hpp"

#include <cstring>

#include "server/http/framing.hpp"

namespace km::server::http {

namespace beast = boost::beast;

const base::ErrorId errBodyTooLarge{"http: request body too large"};
const base::ErrorId errReadTimeout{"i/o timeout"};

namespace {

// A body that is already complete, so reads never wait and the deadline has nothing to limit. Once
// pos_ reaches the end, read returns 0.
class MemoryBody final : public BodySource {
 public:
  explicit MemoryBody(std::string b) : b_(std::move(b)) {}
  base::Result<size_t> read(char* out, size_t n) override {
    size_t k = std::min(n, b_.size() - pos_);
    std::memcpy(out, b_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  void setReadDeadline(SteadyTime) override {}
  bool peerClosed() override { return false; }

 private:
  std::string b_;
  size_t pos_ = 0;
};

// Calls fn with each parameter's decoded key and its still encoded value until fn returns true.
// Splitting comes before decoding, so an escaped "&" or "=" stays part of its key or value.
// "a=1&&b" gives ("a", "1") and ("b", "").
template <class Fn>
void eachParam(std::string_view q, Fn&& fn) {
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view item = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    std::string key = unescape(item.substr(0, eq), true);
    std::string_view val = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    if (fn(key, val)) return;
  }
}

}  // namespace

std::string unescape(std::string_view s, bool plusSpace) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Needs two characters after the "%", so a cut-off "%4" at the end is copied as it is.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, which is "/". The result is not scanned again: "%2541"
        // becomes "%41", not "A".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusSpace && c == '+' ? ' ' : c);
  }
  return out;
}

Request::Request(std::string method, std::string target, unsigned version, Fields headers,
                 std::unique_ptr<BodySource> body, bool hasBody, std::optional<uint64_t> contentLength)
    : method_(std::move(method)),
      target_(std::move(target)),
      version_(version),
      headers_(std::move(headers)),
      body_(std::move(body)),
      hasBody_(hasBody),
      contentLength_(contentLength) {
  auto q = target_.find('?');
  path_ = target_.substr(0, q);
  if (q != std::string::npos) rawQuery_ = target_.substr(q + 1);
  // An absolute-form target ("http://host/path") is reduced to its path; its
  // authority is kept for the Host check.
  std::string_view authority, rest;
  if (splitAbsoluteForm(path_, authority, rest)) {
    // Both views point into path_, so the authority is copied before path_ is replaced.
    authority_ = std::string(authority);
    path_ = rest.empty() ? std::string("/") : std::string(rest);
  }
}

Request Request::make(std::string method, std::string target, Fields headers, std::string body) {
  // Both facts are taken before the body is moved away. An empty body still gets a source and a
  // known length of 0.
  bool has = !body.empty();
  uint64_t len = body.size();
  return Request(std::move(method), std::move(target), 11, std::move(headers),
                 std::make_unique<MemoryBody>(std::move(body)), has, len);
}

std::string_view Request::header(std::string_view name) const {
  auto it = headers_.find(beast::string_view(name.data(), name.size()));
  // A missing header and one with an empty value look the same to the caller.
  if (it == headers_.end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

std::vector<std::string_view> Request::headerValues(std::string_view name) const {
  std::vector<std::string_view> out;
  auto range = headers_.equal_range(beast::string_view(name.data(), name.size()));
  for (auto it = range.first; it != range.second; ++it)
    out.emplace_back(it->value().data(), it->value().size());
  return out;
}

std::string Request::query(std::string_view key) const {
  std::string out;
  eachParam(rawQuery_, [&](const std::string& k, std::string_view v) {
    // The first match wins: "a=1&a=2" gives "1". An absent parameter gives the same empty string
    // as "a=", and hasQuery tells them apart.
    if (k != key) return false;
    out = unescape(v, true);
    return true;
  });
  return out;
}

bool Request::hasQuery(std::string_view key) const {
  bool found = false;
  // The assignment's value is also the answer to eachParam, so the walk stops at the first match.
  eachParam(rawQuery_, [&](const std::string& k, std::string_view) { return found = (k == key); });
  return found;
}

std::string_view Request::pathValue(std::string_view name) const {
  auto it = pathValues_.find(name);
  return it == pathValues_.end() ? std::string_view() : std::string_view(it->second);
}

// Callers should pass n above 0, since a result of 0 otherwise cannot be told from the end of the
// body.
base::Result<size_t> Request::read(char* buf, size_t n) {
  if (!body_) return size_t{0};
  if (limit_) {
    // A declared length over the limit fails at once: no point reading it.
    if (contentLength_ && *contentLength_ > *limit_) return base::fail(errBodyTooLarge);
    if (read_ >= *limit_) {
      // One byte more tells a body that ends exactly at the limit from a longer one.
      char extra;
      auto got = body_->read(&extra, 1);
      if (!got) return got;
      if (*got == 0) return size_t{0};
      return base::fail(errBodyTooLarge);
    }
    // Keeps read_ from passing the limit: with a limit of 10 and 8 bytes read, a request for 4096
    // is cut to 2.
    n = std::min<uint64_t>(n, *limit_ - read_);
  }
  auto got = body_->read(buf, n);
  if (got) read_ += *got;
  return got;
}

void Request::setBodyDeadline(SteadyTime t) {
  if (body_) body_->setReadDeadline(t);
}

// Without a body source the returned function is empty, so it must be tested before it is called.
std::function<void()> Request::bodyInterrupter() { return body_ ? body_->interrupter() : nullptr; }

bool Request::clientGone() { return body_ && body_->peerClosed(); }

}  // namespace km::server::http
