#pragma once
// A minimal streaming ZIP writer: every entry is compressed with raw Deflate
// in memory first, so its sizes and CRC-32 are known before its local header
// is written and no data descriptors are needed. Entries carry no
// modification time. Large archives switch to Zip64 records when an offset or
// size no longer fits 32 bits.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "export/sink.hpp"

namespace km::exporter {

// Raw Deflate fed piece by piece, keeping only the compressed bytes, with the
// CRC-32 and size of everything fed.
class Deflater {
 public:
  explicit Deflater(int level = 6);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  base::Status write(std::string_view data);
  // Ends the stream; the compressed bytes are complete afterwards.
  base::Status finish();
  const std::string& compressed() const { return out_; }
  uint32_t crc() const { return crc_; }
  uint64_t size() const { return size_; }

 private:
  base::Status run(const char* in, size_t n, int flush);
  struct State;
  std::unique_ptr<State> z_;
  std::string out_;
  size_t have_ = 0;
  uint32_t crc_ = 0;
  uint64_t size_ = 0;
  bool finished_ = false;
};

class ZipWriter {
 public:
  explicit ZipWriter(Sink out) : out_(std::move(out)) {}

  // Compresses `data` and writes it as the entry `name`.
  base::Status add(std::string_view name, std::string_view data) { return add(name, {&data, 1}); }
  // The same for an entry whose bytes are the concatenation of `parts`.
  base::Status add(std::string_view name, std::span<const std::string_view> parts);
  // Writes an entry whose data a Deflater has already compressed (finished).
  base::Status addDeflated(std::string_view name, const Deflater& d);
  // Writes an entry from its raw Deflate bytes and the CRC-32 and size of
  // what they hold.
  base::Status addCompressed(std::string_view name, std::string_view deflated, uint32_t crc, uint64_t size);
  // Writes the central directory; the archive is complete afterwards.
  base::Status close();

 private:
  struct Entry {
    std::string name;
    uint32_t crc;
    uint64_t compressed, size, offset;
  };
  base::Status emit(std::string_view b);

  Sink out_;
  uint64_t written_ = 0;
  std::vector<Entry> entries_;
  bool closed_ = false;
};

// Raw Deflate (no zlib or gzip wrapper) of `data`.
base::Result<std::string> deflateRaw(std::span<const std::string_view> parts, int level = 6);
uint32_t crc32Of(std::span<const std::string_view> parts);

}  // namespace km::exporter
