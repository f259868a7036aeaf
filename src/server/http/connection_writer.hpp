#pragma once
// The writer of one answer on a connection. It keeps up to kBuffer bytes: an
// answer that ends within them goes out with a Content-Length (unless it is
// compressed); a longer one, or one that is flushed, goes out chunked.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include "server/http/deadline_stream.hpp"
#include "server/http/response_writer.hpp"

namespace km::server::http {

class ConnectionWriter final : public ResponseWriter {
 public:
  static constexpr size_t kBuffer = 64 * 1024;

  // restIsSmall tells, when the head goes out, whether the unread rest of the
  // request body is small enough to drop and keep the connection.
  ConnectionWriter(DeadlineStream& s, bool head, unsigned version, bool keepAlive,
                   std::function<bool()> restIsSmall)
      : s_(s),
        head_(head),
        version_(version),
        close_(!keepAlive || version < 11),
        restIsSmall_(std::move(restIsSmall)) {}

  Fields& header() override { return hdr_; }
  void writeHeader(int status) override {
    if (wrote_) return;
    wrote_ = true;
    status_ = status;
  }
  bool wroteHeader() const override { return wrote_; }
  base::Status write(std::string_view d) override;
  base::Status flush() override;
  // Sends what is left and ends the answer.
  base::Status finish();
  bool closeAfter() const { return close_ || failed_.has_value(); }
  bool failed() const { return failed_.has_value(); }
  // The bytes of the answer sent so far, head and framing included.
  uint64_t sentBytes() const { return sentBytes_; }

 private:
  base::Status push(bool final);
  base::Status sendHead(bool final);
  base::Status send(std::initializer_list<std::string_view> pieces);

  DeadlineStream& s_;
  bool head_;
  unsigned version_;
  bool close_;
  std::function<bool()> restIsSmall_;
  Fields hdr_;
  int status_ = 200;
  bool wrote_ = false, sent_ = false, chunked_ = false;
  std::string buf_;
  std::optional<base::Error> failed_;
  uint64_t sentBytes_ = 0;
};

}  // namespace km::server::http
