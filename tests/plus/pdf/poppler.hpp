#pragma once
// Running the poppler-utils readers (pdfinfo, pdffonts, pdftotext, pdftoppm)
// on a PDF under test.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace km::plus::testing {

// What `cmd` printed (standard output and error); the test fails when it
// does not end with status 0.
inline std::string poppler(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd << "\n" << out;
  }
  return out;
}

}  // namespace km::plus::testing
