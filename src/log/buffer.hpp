#pragma once
// The log ring buffer: every record the program logs, at every level, kept in
// memory (newest last, at most 5,000) so the client can show a live log. The
// buffer's handler records each record and then passes it on to the next
// handler (the terminal's).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "log/logger.hpp"

namespace km::log {

struct Entry {
  uint64_t seq = 0;
  base::Time time;
  std::string level;
  std::string msg;
  std::string attrs;
};

// {"seq":…,"time":…,"level":…,"msg":…,"attrs":…}
void writeEntry(base::JsonWriter& w, const Entry& e);

class Buffer {
 public:
  static constexpr size_t kCapacity = 5000;

  struct Page {
    std::vector<Entry> entries;
    // The sequence number to ask from next time.
    uint64_t next = 0;
  };

  // Gives the entry the next sequence number and keeps it, overwriting the
  // oldest entry once the ring is full.
  void add(Entry e);
  // Entries numbered above `after`, oldest first, at most `max` of them.
  Page since(uint64_t after, size_t max) const;

 private:
  mutable std::mutex mu_;
  std::vector<Entry> ring_;
  size_t head_ = 0;
  uint64_t next_ = 1;
};

// Cuts `s` to at most 2,000 bytes without splitting a character and marks a
// cut with "…".
std::string cutText(std::string s);

// Builds the attributes text of a record: " key=value" per attribute, groups
// flattened as group.key, values quoted when empty or holding a space, a
// double quote, "=", a tab or a line feed. Leading space not yet trimmed.
void writeAttr(std::string& text, const std::string& groupPrefix, const Attr& a);

class BufferHandler final : public Handler {
 public:
  BufferHandler(std::shared_ptr<Buffer> buffer, std::shared_ptr<Handler> next)
      : buffer_(std::move(buffer)), next_(std::move(next)) {}

  bool enabled(Level) const override { return true; }
  void handle(const Record& record) override;

  const std::shared_ptr<Buffer>& buffer() const { return buffer_; }

 private:
  std::shared_ptr<Buffer> buffer_;
  std::shared_ptr<Handler> next_;
};

// The application's logger: every record goes into `buffer`, and text lines
// go to standard error at info and above (debug and above when `verbose`).
Logger appLogger(std::shared_ptr<Buffer> buffer, bool verbose);

}  // namespace km::log
