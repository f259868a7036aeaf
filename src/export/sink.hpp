#pragma once
// Where the writers put their bytes: the HTTP answer in the server, a string in
// tests. A write error stops the export and is returned to the caller.
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace km::exporter {

using Sink = std::function<base::Status(std::string_view)>;

// Collects everything in a string (tests, small answers).
inline Sink stringSink(std::string& out) {
  return [&out](std::string_view b) -> base::Status {
    out.append(b);
    return {};
  };
}

// A buffer of `size` bytes in front of a sink: small writes are gathered, a
// write larger than the buffer goes straight through. The first error sticks.
class BufferedSink {
 public:
  explicit BufferedSink(Sink next, size_t size = 4096) : next_(std::move(next)), size_(size) {
    buf_.reserve(size);
  }
  BufferedSink(const BufferedSink&) = delete;
  BufferedSink& operator=(const BufferedSink&) = delete;

  base::Status write(std::string_view b) {
    if (!status_) return status_;
    if (buf_.size() + b.size() > size_) {
      if (auto st = flush(); !st) return st;
      if (b.size() >= size_) return status_ = next_(b);
    }
    buf_.append(b);
    return {};
  }
  base::Status flush() {
    if (!status_) return status_;
    if (!buf_.empty()) {
      status_ = next_(buf_);
      buf_.clear();
    }
    return status_;
  }
  const base::Status& status() const { return status_; }

 private:
  Sink next_;
  size_t size_;
  std::string buf_;
  base::Status status_;
};

}  // namespace km::exporter
