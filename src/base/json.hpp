#pragma once
// The program's one JSON writer, for API answers and scan files: compact,
// "<", ">" and "&" as \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid
// UTF-8 as U+FFFD, numbers in their shortest exact form. The writer places
// commas itself; callers emit keys and values in order. Output either grows a
// string or is handed to a flush function in chunks, for streamed answers.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"

namespace km::base {

// Appends `s` as a quoted JSON string.
void appendJsonString(std::string& out, std::string_view s);
// Appends the shortest text that reads back as exactly `v` (the 'f' form for
// 1e-6 <= |v| < 1e21, else the 'e' form without a leading exponent zero).
// NaN and infinities, which JSON cannot hold, are written as null.
void appendJsonNumber(std::string& out, double v);
std::string jsonNumber(double v);

class JsonWriter {
 public:
  using Flush = std::function<void(std::string_view)>;

  explicit JsonWriter(std::string& out) : out_(&out) {}
  explicit JsonWriter(Flush flush, size_t chunk = 64 * 1024)
      : out_(&own_), flush_(std::move(flush)), chunk_(chunk) {}
  ~JsonWriter() { flush(); }
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);

  void str(std::string_view v);
  void i64(int64_t v);
  void u64(uint64_t v);
  void f64(double v);
  void boolean(bool v);
  void null();
  void time(const Time& t);
  // A value already in JSON form.
  void raw(std::string_view json);

  // Member helpers.
  void member(std::string_view k, std::string_view v) {
    key(k);
    str(v);
  }
  void member(std::string_view k, const char* v) {
    key(k);
    str(v);
  }
  void member(std::string_view k, const std::string& v) {
    key(k);
    str(v);
  }
  void member(std::string_view k, int64_t v) {
    key(k);
    i64(v);
  }
  void member(std::string_view k, int v) {
    key(k);
    i64(v);
  }
  void member(std::string_view k, double v) {
    key(k);
    f64(v);
  }
  void member(std::string_view k, bool v) {
    key(k);
    boolean(v);
  }
  void member(std::string_view k, const Time& v) {
    key(k);
    time(v);
  }

  // Ends the document with its one line break and flushes.
  void finish();
  // Hands buffered output to the flush function (no-op for string output).
  void flush();
  // The reader went away: nothing more reaches the flush function, and
  // writers of long lists check stopped() to end early.
  void stop() { stopped_ = true; }
  bool stopped() const { return stopped_; }

 private:
  void comma();
  void maybeFlush() {
    if (flush_ && own_.size() >= chunk_) flush();
  }
  std::string* out_;
  std::string own_;
  Flush flush_;
  size_t chunk_ = 0;
  std::vector<bool> first_;  // per open container: no member written yet
  bool afterKey_ = false;
  bool stopped_ = false;
};

}  // namespace km::base
