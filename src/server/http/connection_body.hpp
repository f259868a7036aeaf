#pragma once
// The body of a request on a connection, read through Beast's parser as the
// handler asks for it.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "server/http/deadline_stream.hpp"
#include "server/http/request.hpp"

namespace km::server::http {

using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(DeadlineStream& s, boost::beast::flat_buffer& buf, Parser& p, bool expectContinue)
      : s_(s), buf_(buf), p_(p), expectContinue_(expectContinue) {}
  ~ConnectionBody() override;
  ConnectionBody(const ConnectionBody&) = delete;
  ConnectionBody& operator=(const ConnectionBody&) = delete;

  base::Result<size_t> read(char* out, size_t n) override;
  void setReadDeadline(SteadyTime t) override { s_.readDeadline = t; }
  bool peerClosed() override;
  std::function<void()> interrupter() override;

 private:
  DeadlineStream& s_;
  boost::beast::flat_buffer& buf_;
  Parser& p_;
  bool expectContinue_;
  int interruptFd_ = -1;  // made when first asked for; lives as long as the body
};

}  // namespace km::server::http
