#include "base/gzip.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <random>

#include "base/pool.hpp"

namespace km::base {
namespace {

std::string gunzip(const std::string& gz) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the member";
  inflateEnd(&zs);
  return out;
}

// Text with repeats (as JSON answers are) and stretches of noise.
std::string sample(size_t n) {
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < n) {
    if (rng() % 4 == 0)
      for (int i = 0; i < 300; ++i) s.push_back(static_cast<char>(rng()));
    else
      s += "{\"name\":\"vm-" + std::to_string(rng() % 5000) + "\",\"power\":\"poweredOn\",\"tone\":\"ok\"},";
  }
  s.resize(n);
  return s;
}

// Writes `in` in pieces of `piece` bytes, flushing after the byte offsets in
// `flushes`.
std::string gzipOf(const std::string& in, size_t piece, size_t block, std::vector<size_t> flushes = {}) {
  std::string out;
  GzipStream gz(
      [&](std::string_view b) -> Status {
        out.append(b);
        return {};
      },
      1, block);
  size_t next = 0;
  for (size_t at = 0; at < in.size(); at += piece) {
    EXPECT_TRUE(gz.write(std::string_view(in).substr(at, piece)));
    if (next < flushes.size() && at + piece >= flushes[next]) {
      EXPECT_TRUE(gz.flush());
      ++next;
    }
  }
  EXPECT_TRUE(gz.finish());
  return out;
}

// One member that inflates to the input, the same bytes on one thread and
// on many, whatever the sizes and flush points.
TEST(GzipStream, OneMemberSameOnAnyThreadCount) {
  struct Case {
    size_t size, piece, block;
    std::vector<size_t> flushes;
  } cases[] = {
      {0, 1, 1024, {}},
      {5, 1, 1024, {}},
      {1024, 1024, 1024, {}},                           // exactly one block
      {200000, 4096, 8192, {}},                         // many blocks, dictionaries across them
      {200000, 777, 10000, {1, 5000, 5001, 150000}},    // flushes mid-block
      {3 << 20, 65536, GzipStream::kBlock, {1 << 20}},  // the answer's own block size
  };
  Pool& pool = Pool::shared();
  for (const Case& c : cases) {
    std::string in = sample(c.size);
    pool.setParallelism(1);
    std::string one = gzipOf(in, c.piece, c.block, c.flushes);
    pool.setParallelism(pool.size());
    std::string many = gzipOf(in, c.piece, c.block, c.flushes);
    EXPECT_EQ(gunzip(many), in) << c.size;
    EXPECT_EQ(one, many) << c.size;
  }
  pool.setParallelism(pool.size());
}

// The gzip program accepts a stream of many blocks.
TEST(GzipStream, AcceptedByGzip) {
  if (std::system("command -v gzip >/dev/null 2>&1") != 0) GTEST_SKIP() << "gzip is not installed";
  std::string in = sample(5 << 20);
  std::string gz = gzipOf(in, 65536, 256 * 1024);
  char path[] = "/tmp/km_gzip_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, gz.data(), gz.size()), static_cast<ssize_t>(gz.size()));
  close(fd);
  EXPECT_EQ(std::system(("gzip -t < " + std::string(path)).c_str()), 0);
  unlink(path);
}

// A sink that fails (the client went away) stops the stream: nothing more
// is queued or written, and later writes return the error at once.
TEST(GzipStream, FailedSinkStopsTheWork) {
  int calls = 0;
  GzipStream gz(
      [&](std::string_view) -> Status {
        if (++calls >= 2) return fail("broken pipe");
        return {};
      },
      1, 64 * 1024);
  std::string in = sample(40 << 20);
  Status st;
  size_t at = 0;
  for (; at < in.size() && st; at += 65536) st = gz.write(std::string_view(in).substr(at, 65536));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "broken pipe");
  EXPECT_LT(at, in.size() / 4) << "the writes went on after the failure";
  EXPECT_FALSE(gz.write("more"));
  EXPECT_FALSE(gz.finish());
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace km::base
