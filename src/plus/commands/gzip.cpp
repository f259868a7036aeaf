/*
 * Compresses what is written on its way to a sink and, in the other direction, gives out the bytes
 * of a file, inflating them when needed. GzipSink pushes: write and close go through Impl::pump,
 * which hands each piece of output to the next sink; close has to be called, as the destructor
 * writes nothing. Reader pulls: the first call of next looks for the gzip magic, and every call
 * copies or inflates and counts what it gives out against the limit.
 */
#include "plus/commands/gzip.hpp"

#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace km::plus::commands {

struct GzipSink::Impl {
  exporter::Sink next;
  z_stream zs{};
  bool ok = false;
  bool closed = false;
  std::vector<unsigned char> out = std::vector<unsigned char>(1 << 16);

  // Calls deflate until it leaves room in out, since a full buffer of 65536 bytes may mean that
  // more output is waiting. The extra call may find nothing to do and return Z_BUF_ERROR, which is
  // harmless, so only Z_STREAM_ERROR counts as a failure.
  base::Status pump(const char* data, size_t n, int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs.avail_in = static_cast<uInt>(n);
    do {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) return base::fail("gzip: compression failed");
      size_t have = out.size() - zs.avail_out;
      if (have)
        if (auto st = next(std::string_view(reinterpret_cast<char*>(out.data()), have)); !st) return st;
    } while (zs.avail_out == 0 || zs.avail_in > 0);
    return {};
  }
};

GzipSink::GzipSink(exporter::Sink next) : impl_(std::make_unique<Impl>()) {
  impl_->next = std::move(next);
  // 15 asks for a 32 KiB window, and the added 16 for a gzip header and trailer in place of
  // zlib's.
  impl_->ok =
      deflateInit2(&impl_->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipSink::~GzipSink() {
  if (impl_->ok) deflateEnd(&impl_->zs);
}

base::Status GzipSink::write(std::string_view bytes) {
  if (!impl_->ok || impl_->closed) return base::fail("gzip: the stream is not open");
  constexpr size_t kStep = 1 << 30;  // avail_in is 32 bits wide
  while (!bytes.empty()) {
    size_t n = std::min(bytes.size(), kStep);
    if (auto st = impl_->pump(bytes.data(), n, Z_NO_FLUSH); !st) return st;
    bytes.remove_prefix(n);
  }
  return {};
}

base::Status GzipSink::close() {
  if (!impl_->ok || impl_->closed) return base::fail("gzip: the stream is not open");
  // Set before the last pump, so a close that failed cannot be tried again and a later write is
  // refused.
  impl_->closed = true;
  return impl_->pump(nullptr, 0, Z_FINISH);
}

namespace {

struct Reader {
  std::FILE* file;
  int64_t limit;
  base::Error tooLarge;
  int64_t given = 0;
  bool sniffed = false, gzip = false, ended = false;
  z_stream zs{};
  std::vector<char> in = std::vector<char>(1 << 16);
  size_t pending = 0;  // sniffed bytes of a plain file not given out yet

  ~Reader() {
    if (gzip) inflateEnd(&zs);
  }

  base::Result<size_t> readFile(char* buf, size_t cap) {
    size_t n = std::fread(buf, 1, cap, file);
    if (n == 0 && std::ferror(file)) return base::fail(std::string("read: ") + std::strerror(errno));
    return n;
  }

  base::Result<size_t> count(size_t n) {
    given += static_cast<int64_t>(n);
    // With a limit of 10, ten bytes pass and the call that reaches 11 fails.
    if (given > limit) return base::fail(tooLarge);
    return n;
  }

  base::Result<size_t> next(char* buf, size_t cap) {
    if (!sniffed) {
      sniffed = true;
      auto n = readFile(in.data(), 2);
      if (!n) return n;
      pending = *n;
      gzip = pending == 2 && static_cast<unsigned char>(in[0]) == 0x1f &&
             static_cast<unsigned char>(in[1]) == 0x8b;
      if (gzip) {
        // 15 + 32 lets zlib detect the header. inflate must see that header from its start, so the
        // two sniffed bytes become its first input.
        if (inflateInit2(&zs, 15 + 32) != Z_OK) return base::fail("gzip: cannot start inflating");
        zs.next_in = reinterpret_cast<Bytef*>(in.data());
        zs.avail_in = 2;
        pending = 0;
      }
    }
    if (!gzip) {
      // With a cap of 1 the two sniffed bytes go out in two calls, the memmove shifting the second
      // to the front.
      if (pending > 0) {
        size_t n = std::min(pending, cap);
        std::memcpy(buf, in.data(), n);
        std::memmove(in.data(), in.data() + n, pending - n);
        pending -= n;
        return count(n);
      }
      auto n = readFile(buf, cap);
      if (!n) return n;
      return count(*n);
    }
    while (!ended) {
      if (zs.avail_in == 0) {
        auto n = readFile(in.data(), in.size());
        if (!n) return n;
        if (*n == 0) return base::fail("gzip: the file ends before its compressed data does");
        zs.next_in = reinterpret_cast<Bytef*>(in.data());
        zs.avail_in = static_cast<uInt>(*n);
      }
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = static_cast<uInt>(std::min<size_t>(cap, 1u << 30));
      int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc == Z_STREAM_END)
        ended = true;
      else if (rc != Z_OK && rc != Z_BUF_ERROR)
        return base::fail(std::string("gzip: ") + (zs.msg ? zs.msg : "damaged data"));
      size_t got = std::min<size_t>(cap, 1u << 30) - zs.avail_out;
      // A round without output, such as one that read only the header, must loop on: returning 0
      // would look like the end of the data.
      if (got > 0) return count(got);
    }
    return size_t{0};
  }
};

}  // namespace

inventory::ByteSource scanBytes(std::FILE* file, int64_t limit, base::Error tooLarge) {
  auto r = std::make_shared<Reader>(file, limit, std::move(tooLarge));
  return [r](char* buf, size_t cap) { return r->next(buf, cap); };
}

}  // namespace km::plus::commands
