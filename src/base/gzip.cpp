#include "base/gzip.hpp"

#include <memory>

#include "base/deflate.hpp"

namespace km::base {

GzipStream::GzipStream(Sink out, int level, size_t block)
    : out_(std::move(out)), level_(level), block_(std::max<size_t>(block, 1)) {
  pending_.reserve(block_);
}

bool GzipStream::put(Block&& b) {
  if (!status_) return false;
  // Relies on blocks arriving in input order: the total so far is A and this block is B.
  crc_ = crcCombine(crc_, b.crc, b.size);
  size_ += b.size;
  if (!b.deflated.empty()) status_ = out_(b.deflated);
  return static_cast<bool>(status_);
}

Status GzipStream::queue(bool last) {
  if (!started_) {
    started_ = true;
    // Magic, Deflate, no flags, no time, no extra flags, OS unknown.
    static constexpr char kHeader[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
    if (!status_) return status_;
    status_ = out_(std::string_view(kHeader, sizeof kHeader));
    if (!status_) return status_;
  }
  // The task shares ownership of its input and gets a copy of the window, because both members
  // change before it may run.
  auto in = std::make_shared<std::string>(std::move(pending_));
  auto dict = std::make_shared<std::string>(window_);
  // The next block's dictionary: the last 32 KiB of input so far.
  if (in->size() >= kDeflateWindow) {
    window_.assign(*in, in->size() - kDeflateWindow);
  } else {
    window_.append(*in);
    // Short blocks after a flush() add up: a 30 KiB window plus a 10 KiB block loses 8 KiB at the
    // front.
    if (window_.size() > kDeflateWindow) window_.erase(0, window_.size() - kDeflateWindow);
  }
  pending_ = std::string();
  pending_.reserve(block_);
  int level = level_;
  bool ok = blocks_.push(
      [in, dict, level, last] {
        Block b;
        b.deflated = deflateBlock(*in, *dict, level, last);
        b.crc = crcUpdate(0, *in);
        b.size = in->size();
        return b;
      },
      [this](Block&& b) { return put(std::move(b)); });
  // If the sink failed, put() has already stored its error, which is kept.
  if (!ok && status_) status_ = fail("gzip: compression stopped");
  return status_;
}

Status GzipStream::write(std::string_view data) {
  if (finished_) return fail("gzip: write after the end");
  while (status_ && !data.empty()) {
    size_t take = std::min(block_ - pending_.size(), data.size());
    pending_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (pending_.size() == block_ && !queue(false)) break;
  }
  return status_;
}

Status GzipStream::flush() {
  if (finished_ || !status_) return status_;
  if (!pending_.empty() && !queue(false)) return status_;
  if (status_ && !blocks_.drain([this](Block&& b) { return put(std::move(b)); }) && status_)
    status_ = fail("gzip: compression stopped");
  return status_;
}

Status GzipStream::finish() {
  if (finished_) return status_;
  finished_ = true;
  if (!status_) return status_;
  if (!queue(true)) return status_;
  if (status_ && !blocks_.drain([this](Block&& b) { return put(std::move(b)); }) && status_)
    status_ = fail("gzip: compression stopped");
  if (!status_) return status_;
  char trailer[8];
  uint32_t isize = static_cast<uint32_t>(size_);
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<char>((crc_ >> (8 * i)) & 0xFF);
    trailer[4 + i] = static_cast<char>((isize >> (8 * i)) & 0xFF);
  }
  status_ = out_(std::string_view(trailer, sizeof trailer));
  return status_;
}

void GzipStream::cancel() {
  blocks_.cancel();
  if (status_) status_ = fail("gzip: cancelled");
}

}  // namespace km::base
