/*
 * Serves HTTP/1.x over plain sockets: one loop polls and accepts, and a detached thread per
 * connection reads requests, runs the handler and writes the answers in turn. Beast parses
 * requests from the non-blocking socket behind Stream, while ConnWriter frames the answers by
 * hand. A handler pulls the body through Request, which applies the size limit and asks its
 * BodySource for bytes. Two eventfds are written but not read back, so they stay readable and one
 * write wakes every waiting thread: stop ends idle connections, kill also those in mid-request.
 * active_, under mu_, counts connections, and close() waits for it to reach zero.
 */
#include "server/http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <thread>

namespace km::server::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The size error comes from Request::read and the time-out from ConnBody; errServerClosed is how
// serve() reports an ordinary stop.
const base::ErrorId errBodyTooLarge{"http: request body too large"};
const base::ErrorId errServerClosed{"http: Server closed"};
const base::ErrorId errReadTimeout{"i/o timeout"};

namespace {

// Takes the error number as an argument because callers save errno before a ::close() that could
// change it.
base::Error sysError(std::string_view what, int err) {
  return base::Error(fmt::format("{}: {}", what, std::strerror(err)));
}

// Gives 0 once less than a whole millisecond is left, otherwise one more than the truncated count:
// 1.7 ms becomes 2, so poll does not wake just short of the deadline. The cap keeps far deadlines
// within an int.
int remainingMs(SteadyTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  if (left > 1000000000) return 1000000000;
  return static_cast<int>(left) + 1;
}

// Looks without waiting. A hang-up or socket error counts as readable too, since poll reports
// those unasked.
bool readable(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// A socket with a read and a write deadline, usable as a Beast synchronous
// stream. Every wait also watches the server's kill signal and, while the
// connection is idle between requests, its stop signal.
class Stream {
 public:
  // Borrows all three descriptors: connection() closes the socket, HttpServer the two signals.
  Stream(int fd, int stopFd, int killFd) : fd_(fd), stopFd_(stopFd), killFd_(killFd) {}

  // Both deadlines are points in time, not spans per call, so a peer that trickles bytes does not
  // extend them; max() means none.
  SteadyTime readDeadline = SteadyTime::max();
  SteadyTime writeDeadline = SteadyTime::max();
  bool idle = false;

  int fd() const { return fd_; }

  // Waits for `events` on the socket; false with ec set on a time-out or stop.
  bool wait(short events, SteadyTime deadline, error_code& ec) {
    // The time left is worked out anew each round, so interrupted polls do not stretch the wait.
    for (;;) {
      // poll ignores a negative descriptor, which masks the stop signal while a request is under
      // way.
      pollfd p[3] = {{fd_, events, 0}, {killFd_, POLLIN, 0}, {idle ? stopFd_ : -1, POLLIN, 0}};
      int timeout = deadline == SteadyTime::max() ? -1 : remainingMs(deadline);
      if (timeout == 0 && deadline != SteadyTime::max()) {
        ec = net::error::timed_out;
        return false;
      }
      int n = ::poll(p, 3, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        ec = error_code(errno, boost::system::system_category());
        return false;
      }
      // The signals are looked at before the socket, so a stop or kill wins even when data arrived
      // at the same moment.
      if (p[1].revents || p[2].revents) {
        ec = net::error::operation_aborted;
        return false;
      }
      if (n == 0) {
        ec = net::error::timed_out;
        return false;
      }
      // Errors and hang-ups count as ready too: the recv or sendmsg that follows reports what
      // happened.
      if (p[0].revents) return true;
    }
  }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    // Returns what one recv puts into the first non-empty buffer. The socket is non-blocking, so
    // recv is tried first and wait() is called only when there is nothing to read yet.
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer mb = *it;
      if (mb.size() == 0) continue;
      for (;;) {
        ssize_t n = ::recv(fd_, mb.data(), mb.size(), 0);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) {
          ec = net::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (!wait(POLLIN, readDeadline, ec)) return 0;
          continue;
        }
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
    }
    return 0;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    // May send less than asked, as Beast expects of write_some; buffers past the sixteenth
    // non-empty one are left for its next call.
    ec = {};
    iovec iov[16];
    int cnt = 0;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers) && cnt < 16;
         ++it) {
      net::const_buffer cb = *it;
      if (cb.size() == 0) continue;
      iov[cnt].iov_base = const_cast<void*>(cb.data());
      iov[cnt].iov_len = cb.size();
      ++cnt;
    }
    if (cnt == 0) return 0;
    return sendv(iov, cnt, ec);
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Writes every piece in full.
  bool writeAll(std::initializer_list<std::string_view> pieces, error_code& ec) {
    // Takes at most eight non-empty pieces, the size of iov, and needs ec clear on entry, because
    // sendv() sets it only on failure.
    iovec iov[8];
    int cnt = 0;
    for (auto p : pieces) {
      if (p.empty()) continue;
      iov[cnt].iov_base = const_cast<char*>(p.data());
      iov[cnt].iov_len = p.size();
      ++cnt;
    }
    iovec* cur = iov;
    while (cnt > 0) {
      size_t n = sendv(cur, cnt, ec);
      if (ec) return false;
      // Steps over what was sent. With pieces of 5, 100 and 2 bytes and 30 sent, the first is
      // dropped, the second moves on by 25 and keeps 75, and the third is untouched.
      while (cnt > 0 && n >= cur->iov_len) {
        n -= cur->iov_len;
        ++cur;
        --cnt;
      }
      if (cnt > 0) {
        cur->iov_base = static_cast<char*>(cur->iov_base) + n;
        cur->iov_len -= n;
      }
    }
    return true;
  }

 private:
  size_t sendv(iovec* iov, int cnt, error_code& ec) {
    for (;;) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(cnt);
      // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; the SIGPIPE raised otherwise
      // would by default end the whole process.
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait(POLLOUT, writeDeadline, ec)) return 0;
        continue;
      }
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }

  int fd_, stopFd_, killFd_;
};

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// The body of a request on a connection, read through the Beast parser.
class ConnBody final : public BodySource {
 public:
  // Refers to the connection's stream, buffer and parser, so it must not outlive the round of
  // connection() that made the parser.
  ConnBody(Stream& s, beast::flat_buffer& buf, Parser& p, bool expectContinue)
      : s_(s), buf_(buf), p_(p), expectContinue_(expectContinue) {}

  base::Result<size_t> read(char* out, size_t n) override {
    if (n == 0) return size_t{0};
    if (p_.is_done()) return size_t{0};
    // The go-ahead is sent on the first read and not earlier, so a handler that refuses a request
    // by its headers does not invite the body.
    if (expectContinue_) {
      expectContinue_ = false;
      error_code ec;
      if (!s_.writeAll({"HTTP/1.1 100 Continue\r\n\r\n"}, ec)) return base::fail(ioError(ec));
    }
    for (;;) {
      auto& body = p_.get().body();
      body.data = out;
      body.size = n;
      error_code ec;
      // One step at a time, so that a slow sender's bytes are handed on as
      // they come rather than once the buffer is full.
      bhttp::read_some(s_, buf_, p_, ec);
      // need_buffer only says that `out` is full; the parser carries on with the next call.
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t got = n - body.size;
      body.data = nullptr;
      body.size = 0;
      if (ec) return base::fail(ioError(ec));
      // A step may consume nothing but chunk framing and yield no bytes. Looping then keeps a
      // result of 0 as the mark for the end of the body.
      if (got > 0 || p_.is_done()) return got;
    }
  }
  void setReadDeadline(SteadyTime t) override { s_.readDeadline = t; }
  bool peerClosed() override {
    // Until the body is fully read the answer is no. After that a one-byte peek tells an orderly
    // close (0) or a hard error from a quiet peer, and leaves the first byte of a pipelined
    // request in place.
    if (!p_.is_done()) return false;
    char c;
    ssize_t n = ::recv(s_.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
    return false;
  }
  bool done() const { return p_.is_done(); }

 private:
  // Only the time-out keeps an id of its own, so callers can tell a slow sender from a broken
  // connection.
  static base::Error ioError(const error_code& ec) {
    if (ec == net::error::timed_out) return base::Error(errReadTimeout);
    return base::Error(fmt::format("read request body: {}", ec.message()));
  }
  Stream& s_;
  beast::flat_buffer& buf_;
  Parser& p_;
  bool expectContinue_;
};

// The body behind Request::make. It is already in memory, so deadlines have no effect, and reads
// give 0 once pos_ reaches the end, the same end mark as ConnBody's.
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

// The most of an unread request body that is read to keep the connection.
constexpr uint64_t kDrainLimit = 256 * 1024;

// Answers with a 1xx, 204 or 304 status end at the blank line after the headers; bytes sent after
// it would be taken for the next answer.
bool bodyAllowedFor(int status) { return !(status < 200 || status == 204 || status == 304); }

// The writer of one answer on a connection. It keeps up to kBuffer bytes: an
// answer that ends within them goes out with a Content-Length (unless it is
// compressed); a longer one, or one that is flushed, goes out chunked.
class ConnWriter final : public ResponseWriter {
 public:
  static constexpr size_t kBuffer = 64 * 1024;

  // A client older than HTTP/1.1 has its connection closed after the answer, even if it asked to
  // keep it.
  ConnWriter(Stream& s, bool head, unsigned version, bool keepAlive, std::function<bool()> restIsSmall)
      : s_(s),
        head_(head),
        version_(version),
        close_(!keepAlive || version < 11),
        restIsSmall_(std::move(restIsSmall)) {}

  Fields& header() override { return hdr_; }
  void writeHeader(int status) override {
    // The first status wins: later calls, including the implicit 200 from write(), flush() and
    // finish(), change nothing.
    if (wrote_) return;
    wrote_ = true;
    status_ = status;
  }
  bool wroteHeader() const override { return wrote_; }
  base::Status write(std::string_view d) override {
    writeHeader(200);
    if (failed_) return base::fail(*failed_);
    // For HEAD and bodiless statuses the bytes are dropped and success is reported, so handlers
    // need not treat these cases apart.
    if (!bodyAllowedFor(status_) || head_) return {};
    buf_.append(d);
    // Reaching the threshold sends the head before the total length is known, so without a length
    // set by the handler even an answer of exactly 65536 bytes goes out chunked on HTTP/1.1.
    if (buf_.size() >= kBuffer) return push(false);
    return {};
  }
  base::Status flush() override {
    writeHeader(200);
    return push(false);
  }
  // To be called once, after the handler: sends what is still buffered and, for a chunked answer,
  // the zero-size chunk that marks its end.
  base::Status finish() {
    writeHeader(200);
    auto st = push(true);
    if (!st) return st;
    if (chunked_) return send({"0\r\n\r\n"});
    return {};
  }
  bool closeAfter() const { return close_ || failed_.has_value(); }
  bool failed() const { return failed_.has_value(); }

 private:
  // `final` says that the buffer holds the last of the body; if nothing has gone out yet,
  // sendHead() can then take the length from it.
  base::Status push(bool final) {
    if (failed_) return base::fail(*failed_);
    if (!sent_) {
      sent_ = true;
      auto st = sendHead(final);
      if (!st) return st;
    }
    // An empty buffer must not become a chunk: size 0 is the end mark, so a flush() with nothing
    // new would cut the answer short.
    if (buf_.empty() || head_ || !bodyAllowedFor(status_)) {
      buf_.clear();
      return {};
    }
    base::Status st;
    if (chunked_) {
      // Chunk sizes are hexadecimal: 65536 bytes are announced as 10000.
      std::string size = fmt::format("{:x}\r\n", buf_.size());
      st = send({size, buf_, "\r\n"});
    } else {
      st = send({buf_});
    }
    buf_.clear();
    return st;
  }

  base::Status sendHead(bool final) {
    // Whether to close has to be settled before the head leaves, because the head announces it.
    // That is why the unread rest of the request body is weighed here and not after the answer.
    if (hdr_[bhttp::field::connection] == "close") close_ = true;
    if (restIsSmall_ && !restIsSmall_()) close_ = true;
    bool hasLen = hdr_.find(bhttp::field::content_length) != hdr_.end();
    if (bodyAllowedFor(status_)) {
      // The end of a body is marked by a length when all of it is in the buffer, by chunks on
      // HTTP/1.1, or by closing the connection on older versions. A length set by the handler is
      // kept and the body sent as it is, so the two must match. For HEAD the buffer is always
      // empty and would give a false length of 0, so none is added.
      if (!hasLen && final && hdr_.find(bhttp::field::content_encoding) == hdr_.end() &&
          !(head_ && buf_.empty())) {
        hdr_.set(bhttp::field::content_length, std::to_string(buf_.size()));
      } else if (!hasLen && !head_) {
        if (version_ >= 11) {
          hdr_.set(bhttp::field::transfer_encoding, "chunked");
          chunked_ = true;
        } else {
          close_ = true;
        }
      }
    } else {
      hdr_.erase(bhttp::field::content_length);
      hdr_.erase(bhttp::field::transfer_encoding);
    }
    if (close_) hdr_.set(bhttp::field::connection, "close");
    std::string h = fmt::format("HTTP/1.1 {} {}\r\n", status_, statusText(status_));
    for (const auto& f : hdr_) {
      h.append(f.name_string());
      h.append(": ");
      // Line breaks are dropped from values, since one would end this header line and start
      // another.
      for (char c : f.value())
        if (c != '\r' && c != '\n') h.push_back(c);
      h.append("\r\n");
    }
    h.append("\r\n");
    return send({h});
  }

  base::Status send(std::initializer_list<std::string_view> pieces) {
    error_code ec;
    if (!s_.writeAll(pieces, ec)) {
      // Kept for good: after a partial write the framing is lost, so later writes return this same
      // error and closeAfter() ends the connection.
      failed_ = base::Error(fmt::format("write response: {}", ec.message()));
      return base::fail(*failed_);
    }
    return {};
  }

  Stream& s_;
  bool head_;
  unsigned version_;
  bool close_;
  std::function<bool()> restIsSmall_;
  Fields hdr_;
  int status_ = 200;
  bool wrote_ = false, sent_ = false, chunked_ = false;
  std::string buf_;
  std::optional<base::Error> failed_;
};

// IPv6 addresses get brackets so that their colons are not confused with the one before the port.
// IPv4 clients of the dual-stack wildcard show up here as v4-mapped IPv6 addresses.
std::string peerName(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
  return fmt::format("[{}]:{}", ip, ntohs(a->sin6_port));
}

// For answers given before a Request exists. A failed write is ignored because the connection is
// closed next in either case.
void writeRaw(Stream& s, std::string_view text) {
  error_code ec;
  s.writeAll({text}, ec);
}

}  // namespace

std::string_view statusText(int status) {
  auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return std::string_view(r.data(), r.size());
}

// Malformed escapes are copied as they stand: "%41" gives "A" (4 * 16 + 1 = 65), while "%zz" and a
// trailing "%4" stay. There is one pass only, so "%2541" gives "%41".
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
    if (c == '%' && i + 2 < s.size()) {
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusSpace && c == '+' ? ' ' : c);
  }
  return out;
}

// ---- Listener ----

Listener::Listener(Listener&& o) noexcept { *this = std::move(o); }
// Closes its own socket first, then takes the other's and leaves -1 behind, so that only one of
// the two closes it.
Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    ip_ = std::move(o.ip_);
    port_ = o.port_;
    o.fd_ = -1;
  }
  return *this;
}
Listener::~Listener() { close(); }
void Listener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Result<Listener> Listener::listen(const std::string& ip, uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (ip.empty()) {
    // Every interface: the dual-stack wildcard where IPv6 exists.
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(port);
    len = sizeof *a;
    family = AF_INET6;
  } else if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1) return base::fail("invalid IP address " + ip);
    a->sin6_port = htons(port);
    len = sizeof *a;
    family = AF_INET6;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    if (::inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) return base::fail("invalid IP address " + ip);
    a->sin_port = htons(port);
    len = sizeof *a;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && ip.empty()) {
    // No IPv6 on this machine: the IPv4 wildcard.
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    // Clears the IPv6 fields written above; `a` points into this same storage.
    ss = {};
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(port);
    len = sizeof *a;
    family = AF_INET;
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return base::fail(sysError("socket", errno));
  // SO_REUSEADDR only lets a port in TIME_WAIT be reused; on Linux it never
  // lets a second socket listen on a port that is already listened on.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The wildcard switches V6ONLY off to take IPv4 clients too, whatever the system default; a
  // given IPv6 address takes IPv6 only.
  if (family == AF_INET6 && ip.empty()) {
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  } else if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Saved first, as ::close() may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::fail(sysError("bind", e));
  }
  if (::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return base::fail(sysError("listen", e));
  }
  // Asks the kernel for the address actually bound, which gives the real port when 0 was passed
  // in.
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  Listener l;
  l.fd_ = fd;
  char text[INET6_ADDRSTRLEN] = {};
  if (bound.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&bound);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    l.port_ = ntohs(a->sin6_port);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&bound);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    l.port_ = ntohs(a->sin_port);
  }
  l.ip_ = text;
  return l;
}

// ---- Request ----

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
  // An absolute-form target ("http://host/path") is reduced to its path.
  if (path_.rfind("http://", 0) == 0 || path_.rfind("https://", 0) == 0) {
    auto slash = path_.find('/', path_.find("//") + 2);
    path_ = slash == std::string::npos ? "/" : path_.substr(slash);
  }
}

Request Request::make(std::string method, std::string target, Fields headers, std::string body) {
  // Both values are taken before `body` is moved from.
  bool has = !body.empty();
  uint64_t len = body.size();
  return Request(std::move(method), std::move(target), 11, std::move(headers),
                 std::make_unique<MemoryBody>(std::move(body)), has, len);
}

// The view points into this request's headers and lasts no longer than they do. A missing header
// and an empty one look the same.
std::string_view Request::header(std::string_view name) const {
  auto it = headers_.find(beast::string_view(name.data(), name.size()));
  if (it == headers_.end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

// One entry per header line; comma-separated lists within a line are not split.
std::vector<std::string_view> Request::headerValues(std::string_view name) const {
  std::vector<std::string_view> out;
  auto range = headers_.equal_range(beast::string_view(name.data(), name.size()));
  for (auto it = range.first; it != range.second; ++it)
    out.emplace_back(it->value().data(), it->value().size());
  return out;
}

namespace {
template <class Fn>
void eachParam(std::string_view q, Fn&& fn) {
  // Calls fn with the decoded key and the raw value until it returns true, so only a value that is
  // wanted gets decoded. "a=1&&b" gives a with "1" and b with an empty value; the gap is skipped.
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

// The first match wins. A missing key and one without a value both give an empty string;
// hasQuery() tells them apart.
std::string Request::query(std::string_view key) const {
  std::string out;
  eachParam(rawQuery_, [&](const std::string& k, std::string_view v) {
    if (k != key) return false;
    out = unescape(v, true);
    return true;
  });
  return out;
}

bool Request::hasQuery(std::string_view key) const {
  bool found = false;
  eachParam(rawQuery_, [&](const std::string& k, std::string_view) { return found = (k == key); });
  return found;
}

std::string_view Request::pathValue(std::string_view name) const {
  auto it = pathValues_.find(name);
  return it == pathValues_.end() ? std::string_view() : std::string_view(it->second);
}

// Gives 0 at the end of the body. read_ counts the bytes handed out so far; a chunked body has no
// declared length, so it is caught only when it runs past the limit.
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
    // Hands out no more than the limit: with a limit of 10 and 8 bytes read, a call for 4096 is
    // cut to 2.
    n = std::min<uint64_t>(n, *limit_ - read_);
  }
  auto got = body_->read(buf, n);
  if (got) read_ += *got;
  return got;
}

void Request::setBodyDeadline(SteadyTime t) {
  if (body_) body_->setReadDeadline(t);
}

// On a connection this turns true only after the body has been read to its end; without a body
// source it is false.
bool Request::clientGone() { return body_ && body_->peerClosed(); }

// ---- HttpServer ----

HttpServer::HttpServer(Handler handler, Limits limits, log::Logger logger)
    : handler_(std::move(handler)),
      limits_(limits),
      log_(std::move(logger)),
      base_(base::Context::background().child()) {
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  killFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

HttpServer::~HttpServer() {
  // Waits for the connection threads, which use this object and both descriptors, so it has to
  // come before the descriptors are closed.
  close();
  if (stopFd_ >= 0) ::close(stopFd_);
  if (killFd_ >= 0) ::close(killFd_);
}

void HttpServer::beginStop() {
  if (!stopping_.exchange(true)) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
  }
  // Taking the mutex closes the gap in serve() between testing the condition and going to sleep,
  // where the notification would otherwise be lost.
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

base::Status HttpServer::serve(Listener& listener) {
  for (;;) {
    {
      std::unique_lock lk(mu_);
      // At the limit nothing more is accepted; new clients queue in the kernel's backlog until a
      // connection ends.
      cv_.wait(lk, [&] { return active_ < limits_.maxConnections || stopping_; });
    }
    if (stopping_) {
      listener.close();
      return base::fail(errServerClosed);
    }
    pollfd p[2] = {{listener.fd(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(sysError("accept", errno));
    }
    // Back to the top, where stopping_ is already set and the listener gets closed.
    if (p[1].revents) continue;
    if (p[0].revents & (POLLERR | POLLNVAL)) return base::fail("accept: listener closed");
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        log_.warn("http: accept error; retrying", {{"err", std::string(std::strerror(e))}});
        // The pending connection keeps the listener readable while descriptors or memory are
        // short, so without a pause this loop would spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return base::fail(sysError("accept", e));
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard lk(mu_);
      // Counted before the thread starts, so that close() cannot see zero while one is on its way;
      // the catch below takes it back.
      ++active_;
    }
    std::string remote = peerName(ss);
    try {
      std::thread([this, fd, remote = std::move(remote)]() mutable {
        connection(fd, std::move(remote));
        std::lock_guard lk(mu_);
        --active_;
        // Notified with the mutex held: close() cannot see the zero, and let this object be
        // destroyed, before the call is done.
        cv_.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      ::close(fd);
      std::lock_guard lk(mu_);
      --active_;
      log_.warn("http: could not start a connection thread", {{"err", std::string(e.what())}});
    }
  }
}

base::Status HttpServer::shutdown(const base::Context& ctx) {
  beginStop();
  std::unique_lock lk(mu_);
  while (active_ > 0) {
    // When ctx ends first, socket waits are broken off and the request contexts cancelled, but the
    // threads are not waited for; close() does that.
    if (ctx.done()) {
      lk.unlock();
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(killFd_, &one, sizeof one);
      base_.cancel();
      return base::fail(ctx.err().value_or(base::Error(base::errDeadlineExceeded)));
    }
    // Wakes at least every 20 ms because the end of ctx does not signal cv_.
    cv_.wait_for(lk, std::chrono::milliseconds(20));
  }
  return {};
}

void HttpServer::close() {
  beginStop();
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(killFd_, &one, sizeof one);
  base_.cancel();
  std::unique_lock lk(mu_);
  // There is no time limit: a handler that ignores its cancelled context holds this up, and a call
  // from inside a handler would wait for itself.
  cv_.wait(lk, [&] { return active_ == 0; });
}

// Runs one connection from accept to close, one request at a time. Each break out of the request
// loop leads to the half-close at the end.
void HttpServer::connection(int fd, std::string remote) {
  Stream s(fd, stopFd_, killFd_);
  beast::flat_buffer buf;
  // Beast asks the socket for no more than the buffer's free capacity (at
  // least 512 bytes); room for 64 KiB keeps a 2 GiB upload from taking
  // millions of receive calls.
  buf.reserve(64 * 1024);
  bool first = true;
  for (;;) {
    // Wait for the next request: the first gets the header limit, later ones
    // the keep-alive idle time. Stopping ends an idle connection.
    if (buf.size() == 0) {
      // Skipped when bytes of a pipelined request are already buffered: the socket may stay
      // silent, and the wait would time out with a request in hand.
      s.idle = true;
      error_code ec;
      auto deadline = Clock::now() + (first ? limits_.readHeader : limits_.idle);
      bool ok = s.wait(POLLIN, deadline, ec);
      s.idle = false;
      if (!ok) break;
    }
    if (stopping_ && !first && buf.size() == 0 && !readable(fd)) break;
    auto start = Clock::now();
    s.readDeadline = start + limits_.readHeader;
    // Covers the error answers below; a request that parses gets a fresh write deadline.
    s.writeDeadline = start + limits_.readHeader + limits_.writeResponse;
    Parser parser;
    parser.header_limit(static_cast<uint32_t>(limits_.maxHeaderBytes));
    // Beast would otherwise apply its own default limit; the body size is checked in Request::read
    // instead.
    parser.body_limit(boost::none);
    error_code ec;
    bhttp::read_header(s, buf, parser, ec);
    if (ec) {
      // Only an oversized or malformed header is answered; a peer that left, was too slow or is
      // cut off by a stop gets nothing.
      if (ec == bhttp::error::header_limit) {
        writeRaw(s,
                 "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                 "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
      } else if (ec != net::error::eof && ec != net::error::timed_out &&
                 ec != net::error::operation_aborted && ec != bhttp::error::end_of_stream &&
                 ec != net::error::connection_reset) {
        writeRaw(s,
                 "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
                 "close\r\n\r\n400 Bad Request");
      }
      break;
    }
    first = false;
    // The time to read runs from the start of the request, header included; the time to answer
    // runs from here.
    s.readDeadline = start + limits_.readRequest;
    s.writeDeadline = Clock::now() + limits_.writeResponse;
    auto& msg = parser.get();
    bool hasBody = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
    std::optional<uint64_t> length;
    // Stays empty for a chunked body, whose size is not known ahead; with neither chunks nor a
    // Content-Length it is 0.
    if (!parser.chunked()) length = parser.content_length() ? *parser.content_length() : 0;
    bool expect = beast::iequals(msg[bhttp::field::expect], "100-continue") && hasBody;
    auto body = std::make_unique<ConnBody>(s, buf, parser, expect);
    // The Request takes ownership below; this pointer stays good for the drain, as req lives until
    // the end of the round.
    ConnBody* bodyPtr = body.get();
    Request req(std::string(msg.method_string()), std::string(msg.target()), msg.version(),
                Fields(msg.base()), std::move(body), hasBody, length);
    req.setRemoteAddr(remote);
    // A child of the server's context, so base_.cancel() reaches it. It is also cancelled once the
    // handler returns, which tells work still bound to it to end.
    base::Context ctx = base_.child();
    req.setContext(ctx);
    bool keepAlive = parser.keep_alive() && !stopping_;
    // What is left of a body the handler did not read is read and dropped
    // afterwards when it is small; a larger rest closes the connection.
    auto restIsSmall = [&parser] {
      // With 200 KiB left the connection can be kept, with 300 KiB it closes. An unfinished
      // chunked body counts as large, since its rest is unknown.
      if (parser.is_done()) return true;
      auto left = parser.content_length_remaining();
      return !parser.chunked() && left && *left <= kDrainLimit;
    };
    ConnWriter w(s, req.method() == "HEAD", msg.version(), keepAlive, restIsSmall);
    try {
      handler_(w, req);
    } catch (const std::exception& e) {
      log_.error("http: handler failed", {{"err", std::string(e.what())}, {"path", req.path()}});
      // Once a status is set the head may be on the wire, so only an untouched answer becomes a
      // 500. The handler's headers are cleared because they described another body.
      if (!w.wroteHeader()) {
        w.header().clear();
        w.header().set(bhttp::field::content_type, "text/plain; charset=utf-8");
        w.writeHeader(500);
        (void)w.write("internal server error\n");
      }
    }
    ctx.cancel();
    // The answer goes out before the drain, so the client need not finish its upload to get it.
    bool finished = w.finish().has_value();
    if (!finished || w.closeAfter() || stopping_) break;
    if (!parser.is_done()) {
      char sink[16384];
      uint64_t dropped = 0;
      // The rest of the body has to leave the stream, or its bytes would be parsed as the next
      // request. The count bounds the work should more arrive than expected.
      while (!parser.is_done() && dropped <= kDrainLimit) {
        auto n = bodyPtr->read(sink, sizeof sink);
        if (!n || *n == 0) break;
        dropped += *n;
      }
      if (!parser.is_done()) break;
    }
  }
  // Half-close and give the client a moment to read the answer before the
  // socket goes away, so that an unread request body does not turn the
  // answer into a reset.
  ::shutdown(fd, SHUT_WR);
  // One fixed end time for the whole loop, so a client that keeps sending cannot hold the thread
  // beyond 500 ms; its close, an error or a kill ends it sooner.
  auto until = Clock::now() + std::chrono::milliseconds(500);
  char sink[4096];
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {killFd_, POLLIN, 0}};
    int ms = remainingMs(until);
    if (ms == 0 || ::poll(p, 2, ms) <= 0 || p[1].revents) break;
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
  }
  ::close(fd);
}

}  // namespace km::server::http
