/*
 * Writes archives in memory with ZipWriter and has Python read them back, so that names, method,
 * date and content are judged by a reader that shares no code with the writer. A second test swaps
 * in a failing sink and follows its error out of add.
 */
#include "export/zip.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace km::exporter {
namespace {

// Reads the archive back with Python's zipfile module, an independent reader.
std::string readBack(const std::string& zip) {
  char path[] = "/tmp/km_zip_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, zip.data(), zip.size()), static_cast<ssize_t>(zip.size()));
  close(fd);
  // The line breaks inside the script are needed: a Python for statement cannot follow other
  // statements after a semicolon.
  std::string cmd =
      std::string("python3 -c \"import zipfile,sys\nz=zipfile.ZipFile('") + path +
      "')\nassert z.testzip() is None\nfor i in z.infolist(): "
      "print(i.filename, i.compress_type, i.date_time[0], len(z.read(i)), z.read(i)[:12].decode())\"";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    // pclose waits for Python to exit, so the file is removed only after it has been read.
    pclose(p);
  }
  unlink(path);
  return out;
}

TEST(Zip, EntriesReadBackWithDeflateAndNoTime) {
  std::string zip;
  ZipWriter w(stringSink(zip));
  std::string big(300000, 'x');
  // Each seventh byte becomes a letter chosen by its position, 'a' at 0 and 'h' at 7, hence the
  // expected axxxxxxhxxxx.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(w.add("[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>"));
  ASSERT_TRUE(w.add("xl/worksheets/sheet1.xml", big));
  ASSERT_TRUE(w.add("empty", ""));
  ASSERT_TRUE(w.close());
  EXPECT_LT(zip.size(), big.size() / 2);
  // Deflate is method 8; a zero DOS date reads back as 1980 in zipfile.
  EXPECT_EQ(readBack(zip),
            "[Content_Types].xml 8 1980 29 <?xml versio\n"
            "xl/worksheets/sheet1.xml 8 1980 300000 axxxxxxhxxxx\n"
            "empty 8 1980 0 \n");
}

TEST(Zip, WriteErrorsStopTheArchive) {
  int calls = 0;
  ZipWriter w([&](std::string_view) -> base::Status {
    ++calls;
    return base::fail("broken pipe");
  });
  auto st = w.add("a", "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "broken pipe");
  // The sink is not called again within add once it has failed.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace km::exporter
