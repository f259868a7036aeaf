#pragma once
// gzip for scan files: a compressing sink for writing "*.json.gz", and a
// reader that passes plain bytes through and inflates gzip ones, whichever
// the file holds.
#include <cstdio>
#include <memory>

#include "base/error.hpp"
#include "export/sink.hpp"
#include "inventory/decode.hpp"

namespace km::plus::commands {

class GzipSink {
 public:
  explicit GzipSink(exporter::Sink next);
  ~GzipSink();
  GzipSink(const GzipSink&) = delete;
  GzipSink& operator=(const GzipSink&) = delete;

  base::Status write(std::string_view bytes);
  // Writes the end of the stream.
  base::Status close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The bytes of an open file as the scan reader pulls them: inflated when the
// file begins with the gzip magic, as they are otherwise. At most `limit`
// bytes are given out (after inflating); more fails with `tooLarge`.
inventory::ByteSource scanBytes(std::FILE* file, int64_t limit, base::Error tooLarge);

}  // namespace km::plus::commands
