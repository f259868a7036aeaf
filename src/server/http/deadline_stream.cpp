#include "server/http/deadline_stream.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <cerrno>

namespace km::server::http {

namespace net = boost::asio;
using boost::system::error_code;

// Rounds up so that poll does not wake just before the deadline: 1.7 ms left is cut to 1 and
// returned as 2. Less than one whole millisecond counts as expired, and the cap keeps the result
// within an int.
int remainingMs(SteadyTime deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
          .count();
  if (left <= 0) return 0;
  if (left > 1000000000) return 1000000000;
  return static_cast<int>(left) + 1;
}

DeadlineStream::~DeadlineStream() {
  if (ssl_) SSL_free(ssl_);
}

bool DeadlineStream::acceptTls(SSL_CTX* ctx, SteadyTime deadline) {
  ssl_ = SSL_new(ctx);
  if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) return false;
  for (;;) {
    int rc = SSL_accept(ssl_);
    if (rc == 1) return true;
    error_code ec;
    if (!waitTls(rc, deadline, ec)) return false;
  }
}

bool DeadlineStream::plainHttpFirst(SteadyTime deadline) {
  error_code ec;
  if (!wait(POLLIN, deadline, ec)) return false;
  unsigned char first = 0;
  ssize_t n;
  do {
    n = ::recv(fd_, &first, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n == 1 && first >= 'A' && first <= 'Z';
}

void DeadlineStream::endTls() {
  // A plain connection never touches the TLS library (whose per-thread error
  // state would otherwise be made for every connection thread).
  if (!ssl_) return;
  (void)SSL_shutdown(ssl_);
  ERR_clear_error();
}

// True means the socket is ready and the same TLS call should be repeated. The direction comes
// from the TLS library, as a read may need to write first and the other way round.
bool DeadlineStream::waitTls(int result, SteadyTime deadline, error_code& ec) {
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return wait(POLLIN, deadline, ec);
    case SSL_ERROR_WANT_WRITE:
      return wait(POLLOUT, deadline, ec);
    case SSL_ERROR_ZERO_RETURN:
      ec = net::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      // An errno of 0 here means that the peer ended the connection without a TLS close message.
      ec = errno ? error_code(errno, boost::system::system_category()) : error_code(net::error::eof);
      break;
    default:
      ec = net::error::connection_reset;
      break;
  }
  ERR_clear_error();
  return false;
}

bool DeadlineStream::wait(short events, SteadyTime deadline, error_code& ec) {
  // Bytes TLS has already decrypted are there to read without the socket.
  if ((events & POLLIN) && ssl_ && SSL_pending(ssl_) > 0) return true;
  for (;;) {
    // Poll ignores negative descriptors, so stopFd_ counts only while idle and interruptFd only
    // once it is set.
    pollfd p[4] = {
        {fd_, events, 0}, {killFd_, POLLIN, 0}, {idle ? stopFd_ : -1, POLLIN, 0}, {interruptFd, POLLIN, 0}};
    int timeout = deadline == SteadyTime::max() ? -1 : remainingMs(deadline);
    if (timeout == 0 && deadline != SteadyTime::max()) {
      ec = net::error::timed_out;
      return false;
    }
    int n = ::poll(p, 4, timeout);
    if (n < 0) {
      // The timeout is worked out again from the deadline, so signals do not lengthen the wait.
      if (errno == EINTR) continue;
      ec = error_code(errno, boost::system::system_category());
      return false;
    }
    // Checked before the socket, so an abort wins even when data is ready.
    if (p[1].revents || p[2].revents || p[3].revents) {
      ec = net::error::operation_aborted;
      return false;
    }
    if (n == 0) {
      ec = net::error::timed_out;
      return false;
    }
    // A hang-up or socket error also counts as ready; the next read or write then reports it.
    if (p[0].revents) return true;
  }
}

size_t DeadlineStream::receive(void* data, size_t size, error_code& ec) {
  while (ssl_) {
    // SSL_get_error looks at this thread's error queue as well as the result, so leftovers of an
    // earlier call must be gone.
    ERR_clear_error();
    errno = 0;
    int n = SSL_read(ssl_, data, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    if (n > 0) return static_cast<size_t>(n);
    if (!waitTls(n, readDeadline, ec)) return 0;
  }
  for (;;) {
    ssize_t n = ::recv(fd_, data, size, 0);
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

bool DeadlineStream::writeAll(std::initializer_list<std::string_view> pieces, error_code& ec) {
  // Room for eight non-empty pieces, which callers must not exceed.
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
    // Steps over what was sent. With pieces of 7, 65536 and 2 bytes and 1007 sent, the first is
    // done and the second goes on at offset 1000 with 64536 bytes left.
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

size_t DeadlineStream::sendv(iovec* iov, int cnt, error_code& ec) {
  while (ssl_) {
    // TLS takes one buffer at a time; writeAll goes on with the rest.
    ERR_clear_error();
    errno = 0;
    // After a wait the loop passes the same buffer and length again, as OpenSSL expects of a
    // repeated write.
    int n = SSL_write(ssl_, iov[0].iov_base, static_cast<int>(std::min<size_t>(iov[0].iov_len, 1 << 30)));
    if (n > 0) return static_cast<size_t>(n);
    if (!waitTls(n, writeDeadline, ec)) return 0;
  }
  for (;;) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(cnt);
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process.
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

}  // namespace km::server::http
