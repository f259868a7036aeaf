#pragma once
// Standard streams for a command under test: input from a text, output and
// error output collected in memory.
#include <cstdio>
#include <string>

namespace km::plus::testing {

class Streams {
 public:
  explicit Streams(const std::string& input = "") : input_(input) {
    in = input_.empty() ? std::fopen("/dev/null", "r") : fmemopen(input_.data(), input_.size(), "r");
    out = open_memstream(&outBuf_, &outLen_);
    err = open_memstream(&errBuf_, &errLen_);
  }
  ~Streams() {
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);
    std::free(outBuf_);
    std::free(errBuf_);
  }
  std::string outText() {
    std::fflush(out);
    return std::string(outBuf_, outLen_);
  }
  std::string errText() {
    std::fflush(err);
    return std::string(errBuf_, errLen_);
  }

  std::FILE* in;
  std::FILE* out;
  std::FILE* err;

 private:
  std::string input_;
  char* outBuf_ = nullptr;
  char* errBuf_ = nullptr;
  size_t outLen_ = 0, errLen_ = 0;
};

}  // namespace km::plus::testing
