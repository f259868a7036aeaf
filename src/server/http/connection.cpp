#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <memory>

#include "base/memory.hpp"
#include "server/http/connection_body.hpp"
#include "server/http/connection_writer.hpp"
#include "server/http/deadline_stream.hpp"
#include "server/http/framing.hpp"
#include "server/http/http_server.hpp"

namespace km::server::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// The most of an unread request body that is read to keep the connection,
// and how long it may take to arrive.
constexpr uint64_t kDrainLimit = 256 * 1024;
constexpr auto kDrainWait = std::chrono::seconds(1);

// An answer this large is followed by handing freed memory back, at most once
// in kReturnInterval for the whole program.
constexpr uint64_t kLargeAnswer = 1 << 20;
constexpr auto kReturnInterval = std::chrono::seconds(30);

bool readable(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\nContent-Length: 15\r\n\r\n400 Bad Request";
constexpr std::string_view kNotImplemented =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\nContent-Length: 19\r\n\r\n501 Not Implemented";

void writeRaw(DeadlineStream& s, std::string_view text) {
  error_code ec;
  s.writeAll({text}, ec);
}

// A Host header that can go into the hint as it is: a name or address and a port.
bool plainHost(std::string_view host) {
  if (host.empty() || host.size() > 261) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == ':' || c == '[' || c == ']';
  });
}

// A browser sent plain HTTP to the TLS port: rather than a reset it cannot
// explain, an answer it shows, with the address to use instead.
void answerPlainHttp(DeadlineStream& s, std::chrono::steady_clock::time_point deadline,
                     const HttpServer::HttpsAddress& httpsAddress) {
  s.readDeadline = deadline;
  s.writeDeadline = deadline + std::chrono::seconds(10);
  beast::flat_buffer buf;
  bhttp::request_parser<bhttp::empty_body> parser;
  parser.header_limit(16 * 1024);
  error_code ec;
  bhttp::read_header(s, buf, parser, ec);
  std::string host = ec ? std::string() : std::string(parser.get()[bhttp::field::host]);
  // A Host the service does not go by would only be refused once more over
  // TLS: the addresses it answers at are named instead.
  std::string address = plainHost(host) && httpsAddress ? httpsAddress(host) : std::string();
  if (address.empty() && plainHost(host)) address = "https://" + host + "/";
  std::string body = !address.empty() ? "This is an HTTPS port: use " + address + "\n"
                                      : "This is an HTTPS port: use https:// in the address.\n";
  writeRaw(s,
           "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "X-Content-Type-Options: nosniff\r\nConnection: close\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
  // Closing with unread bytes would reset the connection and could take the
  // answer with it: say the end, and take what the browser still sends.
  ::shutdown(s.fd(), SHUT_WR);
  s.readDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  char sink[4096];
  while (!ec) s.read_some(net::buffer(sink), ec);
}

}  // namespace

void HttpServer::connection(uint64_t id, int fd, std::string remote, const TlsContext& tls) {
  DeadlineStream s(fd, stopFd_, killFd_);
  // A TLS handshake counts against the wait for the first request: a peer
  // that connects and never gets as far as its headers is not kept longer
  // over TLS than without.
  const auto firstBy = Clock::now() + limits_.readHeader;
  if (tls && s.plainHttpFirst(firstBy)) {
    answerPlainHttp(s, firstBy, httpsAddress_);
    releaseSlot(id);
    ::close(fd);
    return;
  }
  if (tls && !s.acceptTls(tls.get(), firstBy)) {
    releaseSlot(id);
    ::close(fd);
    return;
  }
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
      s.idle = true;
      error_code ec;
      auto idle = isTokenHolder(id) ? limits_.idle : limits_.idleBeforeToken;
      auto deadline = first ? firstBy : Clock::now() + idle;
      bool ok = s.wait(POLLIN, deadline, ec);
      s.idle = false;
      if (!ok) break;
    }
    if (stopping_ && !first && buf.size() == 0 && !readable(fd)) break;
    auto start = Clock::now();
    s.readDeadline = start + limits_.readHeader;
    s.writeDeadline = start + limits_.readHeader + limits_.writeResponse;
    Parser parser;
    parser.header_limit(static_cast<uint32_t>(limits_.maxHeaderBytes));
    parser.body_limit(boost::none);
    error_code ec;
    bhttp::read_header(s, buf, parser, ec);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        writeRaw(s,
                 "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                 "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
      } else if (ec != net::error::eof && ec != net::error::timed_out &&
                 ec != net::error::operation_aborted && ec != bhttp::error::end_of_stream &&
                 ec != net::error::connection_reset) {
        writeRaw(s, kBadRequest);
      }
      break;
    }
    if (auto f = checkFraming(parser.get().base(), parser.get().version(), parser.get().target());
        f != Framing::kOk) {
      writeRaw(s, f == Framing::kNotImplemented ? kNotImplemented : kBadRequest);
      break;
    }
    first = false;
    s.readDeadline = start + limits_.readRequest;
    s.writeDeadline = Clock::now() + limits_.writeResponse;
    auto& msg = parser.get();
    bool hasBody = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
    std::optional<uint64_t> length;
    if (!parser.chunked()) length = parser.content_length() ? *parser.content_length() : 0;
    bool expect = beast::iequals(msg[bhttp::field::expect], "100-continue") && hasBody;
    auto body = std::make_unique<ConnectionBody>(s, buf, parser, expect);
    ConnectionBody* bodyPtr = body.get();
    Request req(std::string(msg.method_string()), std::string(msg.target()), msg.version(),
                Fields(msg.base()), std::move(body), hasBody, length);
    req.setRemoteAddr(remote);
    req.onTokenHolder([this, id] { setTokenHolder(id); });
    base::Context ctx = base_.child();
    req.setContext(ctx);
    bool keepAlive = parser.keep_alive() && !stopping_;
    // What is left of a body the handler did not read is read and dropped
    // afterwards when it is small; a larger rest closes the connection.
    // A chunked rest has no size to judge by: it is read afterwards (within
    // the drain limits) when the client has sent it along with the header.
    auto restIsSmall = [&parser, &buf, fd] {
      if (parser.is_done()) return true;
      if (parser.chunked()) return buf.size() > 0 || readable(fd);
      auto left = parser.content_length_remaining();
      return left && *left <= kDrainLimit;
    };
    ConnectionWriter w(s, req.method() == "HEAD", msg.version(), keepAlive, restIsSmall);
    setBusy(id, true);
    try {
      handler_(w, req);
    } catch (const std::exception& e) {
      log_.error("http: handler failed", {{"err", std::string(e.what())}, {"path", req.path()}});
      if (!w.wroteHeader()) {
        w.header().clear();
        w.header().set(bhttp::field::content_type, "text/plain; charset=utf-8");
        w.writeHeader(500);
        // A failed write means the client has gone; the connection sees it and closes.
        (void)w.write("internal server error\n");
      }
    }
    ctx.cancel();
    bool finished = w.finish().has_value();
    setBusy(id, false);
    // A large answer leaves its buffers free in this thread's heap, which the
    // allocator keeps: hand such pages back now and then, so that a steady
    // stream of exports does not grow the process.
    if (w.sentBytes() >= kLargeAnswer) base::returnFreedMemoryAtMostEvery(kReturnInterval);
    if (!finished || w.closeAfter() || stopping_) break;
    if (!parser.is_done()) {
      // Only a rest that comes at once is waited for: a client that declares
      // a body and holds it back is not kept.
      s.readDeadline = std::min(s.readDeadline, Clock::now() + kDrainWait);
      char sink[16384];
      uint64_t dropped = 0;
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
  s.endTls();
  ::shutdown(fd, SHUT_WR);
  auto until = Clock::now() + std::chrono::milliseconds(500);
  char sink[4096];
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {killFd_, POLLIN, 0}};
    int ms = remainingMs(until);
    if (ms == 0 || ::poll(p, 2, ms) <= 0 || p[1].revents) break;
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
  }
  releaseSlot(id);
  ::close(fd);
}

}  // namespace km::server::http
