#pragma once
// A socket with a read and a write deadline, usable as a Beast synchronous
// stream. Synchronous Asio has no time limits, hence this stream of our own.
// Every wait also watches the server's kill signal and, while the connection
// is idle between requests, its stop signal.
#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <initializer_list>
#include <string_view>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace km::server::http {

using SteadyTime = std::chrono::steady_clock::time_point;

// Milliseconds left until the deadline for poll(): 0 once it has passed.
int remainingMs(SteadyTime deadline);

class DeadlineStream {
 public:
  DeadlineStream(int fd, int stopFd, int killFd) : fd_(fd), stopFd_(stopFd), killFd_(killFd) {}
  ~DeadlineStream();
  DeadlineStream(const DeadlineStream&) = delete;
  DeadlineStream& operator=(const DeadlineStream&) = delete;

  // Runs the server side of a TLS handshake; from then on every read and
  // write goes through TLS. False when the peer failed it or took too long.
  bool acceptTls(SSL_CTX* ctx, SteadyTime deadline);
  // Waits for the peer's first byte and tells, without taking it, whether it
  // opens a plain HTTP request (a method name's capital letter) where a TLS
  // handshake (which begins with 0x16) was due.
  bool plainHttpFirst(SteadyTime deadline);
  // Sends TLS's close notice (without waiting for the peer's).
  void endTls();

  SteadyTime readDeadline = SteadyTime::max();
  SteadyTime writeDeadline = SteadyTime::max();
  bool idle = false;
  // While set (>= 0), this descriptor becoming readable breaks off every wait
  // with operation_aborted.
  int interruptFd = -1;

  int fd() const { return fd_; }

  // Waits for `events` on the socket; false with ec set on a time-out or stop.
  bool wait(short events, SteadyTime deadline, boost::system::error_code& ec);

  // The Beast SyncReadStream and SyncWriteStream requirements.
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer mb = *it;
      if (mb.size() == 0) continue;
      return receive(mb.data(), mb.size(), ec);
    }
    return 0;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    iovec iov[16];
    int cnt = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && cnt < 16; ++it) {
      boost::asio::const_buffer cb = *it;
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
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Writes every piece in full.
  bool writeAll(std::initializer_list<std::string_view> pieces, boost::system::error_code& ec);

 private:
  size_t receive(void* data, size_t size, boost::system::error_code& ec);
  size_t sendv(iovec* iov, int cnt, boost::system::error_code& ec);

  // Waits as TLS asks after a call that could not go on; false with ec set.
  bool waitTls(int result, SteadyTime deadline, boost::system::error_code& ec);

  int fd_, stopFd_, killFd_;
  SSL* ssl_ = nullptr;
};

}  // namespace km::server::http
