#pragma once
// The HTTP plumbing of the local web server: a listening socket, requests whose
// bodies stream in, response writers that stream out (fixed length when the
// whole answer fits the buffer, chunked otherwise), and a server that runs one
// thread per connection with synchronous I/O and a time limit for every phase.
#include <atomic>
#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "log/logger.hpp"

namespace km::server::http {

using Fields = boost::beast::http::fields;
using SteadyTime = std::chrono::steady_clock::time_point;

// The body of the request ran past the limit its handler set.
extern const base::ErrorId errBodyTooLarge;  // "http: request body too large"
// serve() ended because shutdown() or close() was called.
extern const base::ErrorId errServerClosed;  // "http: Server closed"
// Reading the body took longer than allowed.
extern const base::ErrorId errReadTimeout;  // "i/o timeout"

// A listening TCP socket. Movable, closes on destruction.
class Listener {
 public:
  Listener() = default;
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // Listens on an IP address given as text ("127.0.0.1", "::1", "" for every
  // interface) and a port (0: the system picks one). The error text is the
  // system's ("bind: Address already in use").
  static base::Result<Listener> listen(const std::string& ip, uint16_t port);

  int fd() const { return fd_; }
  const std::string& ip() const { return ip_; }  // "127.0.0.1", "::1"
  uint16_t port() const { return port_; }
  void close();

 private:
  int fd_ = -1;
  std::string ip_;
  uint16_t port_ = 0;
};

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
  // True when the client has gone away (checked without blocking).
  bool clientGone();

  // Ends when the server is closed hard or the request's handler returns.
  const base::Context& ctx() const { return ctx_; }
  void setContext(base::Context c) { ctx_ = std::move(c); }
  const std::string& remoteAddr() const { return remote_; }
  void setRemoteAddr(std::string a) { remote_ = std::move(a); }
  // The signed-in user of this request (network mode), or empty.
  const std::string& user() const { return user_; }
  void setUser(std::string u) { user_ = std::move(u); }

 private:
  std::string method_, target_, path_, rawQuery_;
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
};

// The answer being written. The status and headers go out with the first body
// bytes that leave the buffer, or at the end.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Fields& header() = 0;
  // Sets the status; only the first call counts.
  virtual void writeHeader(int status) = 0;
  // Appends body bytes (sending the status 200 first if none was set).
  virtual base::Status write(std::string_view data) = 0;
  // Pushes everything written so far to the client.
  virtual base::Status flush() = 0;
  virtual bool wroteHeader() const = 0;
  // The writer this one wraps, or nullptr.
  virtual ResponseWriter* unwrap() { return nullptr; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// An answer kept in memory: for tests and for recording an answer to replay.
class Recorder : public ResponseWriter {
 public:
  Fields& header() override { return header_; }
  void writeHeader(int status) override {
    if (!wrote_) status_ = status, wrote_ = true;
  }
  base::Status write(std::string_view data) override {
    writeHeader(200);
    body_.append(data);
    return {};
  }
  base::Status flush() override {
    writeHeader(200);
    return {};
  }
  bool wroteHeader() const override { return wrote_; }
  int status() const { return status_; }
  const std::string& body() const { return body_; }
  const Fields& fields() const { return header_; }

 private:
  Fields header_;
  int status_ = 200;
  bool wrote_ = false;
  std::string body_;
};

struct Limits {
  std::chrono::milliseconds readHeader{std::chrono::seconds(10)};
  std::chrono::milliseconds readRequest{std::chrono::seconds(300)};
  std::chrono::milliseconds writeResponse{std::chrono::seconds(1200)};
  std::chrono::milliseconds idle{std::chrono::seconds(120)};
  size_t maxHeaderBytes = 65536;
  size_t maxConnections = 256;
};

class HttpServer {
 public:
  HttpServer(Handler handler, Limits limits, log::Logger logger);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts connections until shutdown() or close(); then fails with
  // errServerClosed. Any other failure of the listener ends it too.
  base::Status serve(Listener& listener);
  // Stops accepting, closes idle connections and waits for the open requests
  // to finish, or until ctx ends (then the rest are cut off and ctx's error is
  // returned).
  base::Status shutdown(const base::Context& ctx);
  // Cuts every connection off at once and waits for their threads to end.
  void close();

 private:
  void connection(int fd, std::string remote);
  void beginStop();

  Handler handler_;
  Limits limits_;
  log::Logger log_;
  int stopFd_ = -1;  // readable once stopping: idle connections end
  int killFd_ = -1;  // readable once closing: every connection ends
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  size_t active_ = 0;
  base::Context base_;
};

// "Not Found", "OK", ...
std::string_view statusText(int status);

// Percent-decoding; with plusSpace "+" becomes a space. Invalid escapes are
// kept as written.
std::string unescape(std::string_view s, bool plusSpace);

}  // namespace km::server::http
