#pragma once
// A request whose body streams in from where it comes from: the connection, or
// memory for tests and internal callers.
#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace km::server::http {

using Fields = boost::beast::http::fields;
using SteadyTime = std::chrono::steady_clock::time_point;

// The body of the request ran past the limit its handler set.
extern const base::ErrorId errBodyTooLarge;  // "http: request body too large"
// Reading the body took longer than allowed.
extern const base::ErrorId errReadTimeout;  // "i/o timeout"

// Where a request's body comes from.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to n bytes; 0 at the end of the body.
  virtual base::Result<size_t> read(char* buf, size_t n) = 0;
  virtual void setReadDeadline(SteadyTime t) = 0;
  // True when the peer has closed its side (only meaningful once the body has
  // been read).
  virtual bool peerClosed() = 0;
  // A function that, called from any thread, makes a read waiting for the
  // body's bytes return at once with an error (and every later one). Asked
  // for before the reads it is to break off; empty when reads never wait.
  virtual std::function<void()> interrupter() { return {}; }
};

class Request {
 public:
  Request(std::string method, std::string target, unsigned version, Fields headers,
          std::unique_ptr<BodySource> body, bool hasBody, std::optional<uint64_t> contentLength);
  // A request with a body held in memory (tests and internal callers).
  static Request make(std::string method, std::string target, Fields headers = {}, std::string body = {});

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }  // as sent
  const std::string& path() const { return path_; }      // the target without its query, as sent
  const std::string& rawQuery() const { return rawQuery_; }
  // The authority of an absolute-form target ("127.0.0.1:8080"), or empty.
  const std::string& authority() const { return authority_; }
  unsigned version() const { return version_; }  // 10 or 11
  const Fields& headers() const { return headers_; }
  // The first value of a header, or empty.
  std::string_view header(std::string_view name) const;
  // Every value of a header, one per header line.
  std::vector<std::string_view> headerValues(std::string_view name) const;
  // The first value of a query parameter, decoded ("+" is a space), or empty.
  std::string query(std::string_view key) const;
  bool hasQuery(std::string_view key) const;

  // Path values set by the router ("{id}").
  std::string_view pathValue(std::string_view name) const;
  void setPathValue(std::string name, std::string value) { pathValues_[std::move(name)] = std::move(value); }

  // True when the request has a body (a length other than zero, an unknown
  // length included).
  bool hasBody() const { return hasBody_; }
  std::optional<uint64_t> contentLength() const { return contentLength_; }
  // Reads the body: up to n bytes, 0 at its end. With a limit set, reading past
  // it fails with errBodyTooLarge.
  base::Result<size_t> read(char* buf, size_t n);
  void limitBody(uint64_t limit) { limit_ = limit; }
  void setBodyDeadline(SteadyTime t);
  // See BodySource::interrupter.
  std::function<void()> bodyInterrupter();
  // True when the client has gone away (checked without blocking).
  bool clientGone();

  // Ends when the server is closed hard or the request's handler returns.
  const base::Context& ctx() const { return ctx_; }
  void setContext(base::Context c) { ctx_ = std::move(c); }
  const std::string& remoteAddr() const { return remote_; }
  void setRemoteAddr(std::string a) { remote_ = std::move(a); }
  // Called by the token check when the request presents a valid token: its
  // connection then keeps the longer limits and may use the slots kept for
  // token holders.
  void markTokenHolder() const {
    if (onTokenHolder_) onTokenHolder_();
  }
  void onTokenHolder(std::function<void()> fn) { onTokenHolder_ = std::move(fn); }
  // The signed-in user of this request (network mode), or empty.
  const std::string& user() const { return user_; }
  void setUser(std::string u) { user_ = std::move(u); }

 private:
  std::string method_, target_, path_, rawQuery_, authority_;
  unsigned version_ = 11;
  Fields headers_;
  std::unique_ptr<BodySource> body_;
  bool hasBody_ = false;
  std::optional<uint64_t> contentLength_;
  std::optional<uint64_t> limit_;
  uint64_t read_ = 0;
  std::map<std::string, std::string, std::less<>> pathValues_;
  base::Context ctx_;
  std::string remote_;
  std::string user_;
  std::function<void()> onTokenHolder_;
};

// Percent-decoding; with plusSpace "+" becomes a space. Invalid escapes are
// kept as written.
std::string unescape(std::string_view s, bool plusSpace);

}  // namespace km::server::http
