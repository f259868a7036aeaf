/*
 * Hands a request body to its reader step by step, with Beast's parser writing straight into the
 * caller's buffer. The stream, the buffered bytes and the parser belong to the connection, which
 * goes on using them after the handler returns. A read of nonzero size that yields 0 means the
 * body has ended.
 */
#include "server/http/connection_body.hpp"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>

namespace km::server::http {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

base::Error ioError(const error_code& ec) {
  if (ec == boost::asio::error::timed_out) return base::Error(errReadTimeout);
  return base::Error(fmt::format("read request body: {}", ec.message()));
}

}  // namespace

base::Result<size_t> ConnectionBody::read(char* out, size_t n) {
  if (n == 0) return size_t{0};
  if (p_.is_done()) return size_t{0};
  if (expectContinue_) {
    expectContinue_ = false;
    error_code ec;
    if (!s_.writeAll({"HTTP/1.1 100 Continue\r\n\r\n"}, ec)) return base::fail(ioError(ec));
  }
  // A step may consume only chunk framing and yield no body bytes; returning 0 then would look
  // like the end, so the loop goes on.
  for (;;) {
    auto& body = p_.get().body();
    body.data = out;
    body.size = n;
    error_code ec;
    // One step at a time, so that a slow sender's bytes are handed on as
    // they come rather than once the buffer is full.
    bhttp::read_some(s_, buf_, p_, ec);
    // A full caller's buffer is a normal stop, not a failure.
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t got = n - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec) return base::fail(ioError(ec));
    if (got > 0 || p_.is_done()) return got;
  }
}

ConnectionBody::~ConnectionBody() {
  if (interruptFd_ < 0) return;
  // The connection's next request is not broken off.
  s_.interruptFd = -1;
  ::close(interruptFd_);
}

// The counter is never read back, so one call aborts each later poll of the stream until the body
// is destroyed. The function holds only the descriptor number and must not outlive the body; it is
// empty when no eventfd could be made.
std::function<void()> ConnectionBody::interrupter() {
  if (interruptFd_ < 0) {
    interruptFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (interruptFd_ < 0) return {};
    s_.interruptFd = interruptFd_;
  }
  return [fd = interruptFd_] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  };
}

bool ConnectionBody::peerClosed() {
  if (!p_.is_done()) return false;
  char c;
  // Peeking leaves the first byte of a following request in the socket.
  ssize_t n = ::recv(s_.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  return false;
}

}  // namespace km::server::http
