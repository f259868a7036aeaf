#pragma once
// A gzip stream (one member) compressed in blocks on the shared pool and
// written out in order as soon as each is ready: the first bytes leave after
// the first block, memory stays at a few blocks per thread, and the bytes do
// not depend on how many threads there are (only on the input and on where
// flush() was called). Every gzip reader accepts it: the blocks join into
// one Deflate stream, each using the input before it as its dictionary.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/ordered.hpp"

namespace km::base {

class GzipStream {
 public:
  using Sink = std::function<Status(std::string_view)>;
  // Input bytes per block.
  static constexpr size_t kBlock = 512 * 1024;

  explicit GzipStream(Sink out, int level = 1, size_t block = kBlock);
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  Status write(std::string_view data);
  // Compresses everything written so far and hands it to the sink.
  Status flush();
  // The last block and the gzip trailer; the stream is complete afterwards.
  Status finish();
  // Stops: blocks not started are dropped and nothing more is written.
  void cancel();

 private:
  struct Block {
    std::string deflated;
    uint32_t crc = 0;
    uint64_t size = 0;
  };
  Status queue(bool last);
  bool put(Block&& b);

  Sink out_;
  int level_;
  size_t block_;
  std::string pending_;  // input of the block being filled
  std::string window_;   // the input just before it (the next dictionary)
  uint32_t crc_ = 0;
  uint64_t size_ = 0;
  bool started_ = false, finished_ = false;
  Status status_;
  Ordered<Block> blocks_;
};

}  // namespace km::base
