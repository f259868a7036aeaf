#pragma once
// Reading a byte stream on a thread of its own, a little ahead of the one
// that uses the bytes, so that receiving them (system calls, copies, the
// network stack's own work) overlaps with what is done with them. The
// consumer sees the stream exactly as the source gives it: the same bytes in
// the same order, then the end or the source's error once every byte before
// it has been taken.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace km::base {

class ReadAhead {
 public:
  // Fills `buf` with up to `cap` bytes and returns how many; 0 at the end.
  using Source = std::function<Result<size_t>(char* buf, size_t cap)>;
  // Makes a read the source is waiting in return (with an error) at once.
  using Interrupt = std::function<void()>;
  static constexpr size_t kWindow = size_t{4} << 20;

  // Starts reading `src` into a window of `window` bytes. The source is
  // called on the reading thread only, until its end, its first error, or
  // the destructor.
  explicit ReadAhead(Source src, size_t window = kWindow, Interrupt interrupt = {});
  // Stops the reading thread and waits for it. A read it is in is broken off
  // with `interrupt` when one was given, and otherwise waited for.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Like the source: up to `cap` bytes, waiting for some; 0 at the end.
  Result<size_t> read(char* buf, size_t cap);

 private:
  void run();

  Source src_;
  Interrupt interrupt_;
  std::vector<char> ring_;
  std::mutex mu_;
  std::condition_variable changed_;
  size_t head_ = 0;  // next byte to hand out (position in the stream)
  size_t tail_ = 0;  // next byte to read into
  bool ended_ = false;
  bool stop_ = false;
  std::optional<Error> err_;
  std::thread reader_;
};

}  // namespace km::base
