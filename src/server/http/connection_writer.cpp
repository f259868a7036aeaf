/*
 * Collects an answer in a buffer and holds its head back until the first push, because only then
 * is it known whether the whole body is there and can be given a length. Writes, flushes and the
 * finish all go through push, which sends the head once and then the buffer, as a chunk or as
 * plain bytes. The first failed send is kept and returned by later calls. Finish must come last,
 * and once, since it ends the chunked body.
 */
#include "server/http/connection_writer.hpp"

#include <fmt/format.h>

namespace km::server::http {

namespace bhttp = boost::beast::http;

namespace {

bool bodyAllowedFor(int status) { return !(status < 200 || status == 204 || status == 304); }

}  // namespace

base::Status ConnectionWriter::write(std::string_view d) {
  writeHeader(200);
  if (failed_) return base::fail(*failed_);
  if (!bodyAllowedFor(status_) || head_) return {};
  buf_.append(d);
  // The check follows the append, so a chunk can exceed kBuffer: 60 KiB held plus 10 KiB written
  // goes out as 70 KiB.
  if (buf_.size() >= kBuffer) return push(false);
  return {};
}

base::Status ConnectionWriter::flush() {
  writeHeader(200);
  return push(false);
}

base::Status ConnectionWriter::finish() {
  writeHeader(200);
  auto st = push(true);
  if (!st) return st;
  if (chunked_) return send({"0\r\n\r\n"});
  return {};
}

base::Status ConnectionWriter::push(bool final) {
  if (failed_) return base::fail(*failed_);
  if (!sent_) {
    sent_ = true;
    auto st = sendHead(final);
    if (!st) return st;
  }
  // An empty buffer must not become a chunk, since a chunk of size 0 ends the body.
  if (buf_.empty() || head_ || !bodyAllowedFor(status_)) {
    buf_.clear();
    return {};
  }
  base::Status st;
  if (chunked_) {
    std::string size = fmt::format("{:x}\r\n", buf_.size());
    st = send({size, buf_, "\r\n"});
  } else {
    st = send({buf_});
  }
  buf_.clear();
  return st;
}

base::Status ConnectionWriter::sendHead(bool final) {
  if (hdr_[bhttp::field::connection] == "close") close_ = true;
  // Asked only now, as a decision to close has to be announced in the head.
  if (restIsSmall_ && !restIsSmall_()) close_ = true;
  bool hasLen = hdr_.find(bhttp::field::content_length) != hdr_.end();
  if (bodyAllowedFor(status_)) {
    // A HEAD answer's body was dropped in write, so its empty buffer says nothing about the length
    // and none is set.
    if (!hasLen && final && hdr_.find(bhttp::field::content_encoding) == hdr_.end() &&
        !(head_ && buf_.empty())) {
      hdr_.set(bhttp::field::content_length, std::to_string(buf_.size()));
    } else if (!hasLen && !head_) {
      if (version_ >= 11) {
        hdr_.set(bhttp::field::transfer_encoding, "chunked");
        chunked_ = true;
      } else {
        // HTTP/1.0 has no chunks, so closing the connection marks the end of the body.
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
    // Line breaks are dropped so that a value cannot start another header line: "a\r\nb" goes out
    // as "ab".
    for (char c : f.value())
      if (c != '\r' && c != '\n') h.push_back(c);
    h.append("\r\n");
  }
  h.append("\r\n");
  return send({h});
}

base::Status ConnectionWriter::send(std::initializer_list<std::string_view> pieces) {
  for (auto p : pieces) sentBytes_ += p.size();
  boost::system::error_code ec;
  if (!s_.writeAll(pieces, ec)) {
    failed_ = base::Error(fmt::format("write response: {}", ec.message()));
    return base::fail(*failed_);
  }
  return {};
}

}  // namespace km::server::http
