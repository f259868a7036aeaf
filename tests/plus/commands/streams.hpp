#pragma once
// Standard streams for a command under test: input from a text, output and
// error output collected in memory.
#include <cstdio>
#include <string>

#include "support/memory_file.hpp"

namespace km::plus::testing {

class Streams {
 public:
  explicit Streams(const std::string& input = "") : input_(input) {
    in = input_.empty() ? std::fopen("/dev/null", "r") : fmemopen(input_.data(), input_.size(), "r");
  }
  ~Streams() { std::fclose(in); }
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;
  std::string outText() { return out_.text(); }
  std::string errText() { return err_.text(); }

 private:
  std::string input_;
  test_support::MemoryFile out_, err_;

 public:
  std::FILE* in;
  std::FILE* const out = out_.f;
  std::FILE* const err = err_.f;
};

}  // namespace km::plus::testing
