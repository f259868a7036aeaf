#include "base/read_ahead.hpp"

#include <algorithm>
#include <cstring>

namespace km::base {

namespace {

// The reader waits for at least this much room before its next read, so
// that each read can take a full piece of the stream.
constexpr size_t kMinRead = 64 * 1024;

}  // namespace

ReadAhead::ReadAhead(Source src, size_t window, Interrupt interrupt)
    : src_(std::move(src)),
      interrupt_(std::move(interrupt)),
      ring_(std::max(window, 2 * kMinRead)),
      reader_([this] { run(); }) {}

ReadAhead::~ReadAhead() {
  bool reading;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    reading = !ended_ && !err_;
  }
  changed_.notify_all();
  // A user that stopped before the end does not wait for bytes that may be
  // slow to come, or never come.
  if (reading && interrupt_) interrupt_();
  reader_.join();
}

void ReadAhead::run() {
  const size_t size = ring_.size();
  for (;;) {
    size_t at, room;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return stop_ || size - (tail_ - head_) >= kMinRead; });
      if (stop_) return;
      at = tail_ % size;
      room = std::min(size - (tail_ - head_), size - at);
    }
    // Only this thread writes the free part of the ring.
    Result<size_t> got = src_(ring_.data() + at, room);
    {
      std::lock_guard lock(mu_);
      if (!got)
        err_ = got.error();
      else if (*got == 0)
        ended_ = true;
      else
        tail_ += std::min(*got, room);
    }
    changed_.notify_all();
    if (!got || *got == 0) return;
  }
}

Result<size_t> ReadAhead::read(char* buf, size_t cap) {
  if (cap == 0) return size_t{0};
  const size_t size = ring_.size();
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return tail_ > head_ || ended_ || err_; });
  if (tail_ == head_) {
    if (err_) return fail(*err_);
    return size_t{0};
  }
  size_t at = head_ % size;
  size_t n = std::min({cap, tail_ - head_, size - at});
  lock.unlock();
  // Only this thread reads the filled part of the ring.
  std::memcpy(buf, ring_.data() + at, n);
  lock.lock();
  head_ += n;
  lock.unlock();
  changed_.notify_all();
  return n;
}

}  // namespace km::base
