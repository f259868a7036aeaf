/*
 * Compresses one block to raw Deflate in a single call and computes checksums that can be joined
 * afterwards. Each call sets up and tears down its own zlib state, so calls share nothing and can
 * run on different threads. Input goes to zlib at most 1 GiB at a time, because its counters are
 * narrower than size_t.
 */
#include "base/deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <new>

namespace km::base {

std::string deflateBlock(std::string_view in, std::string_view dict, int level, bool last) {
  z_stream zs{};
  // Negative window bits select raw Deflate without header or trailer, which is what lets blocks
  // be joined.
  if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  if (dict.size() > kDeflateWindow) dict = dict.substr(dict.size() - kDeflateWindow);
  if (!dict.empty())
    deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size()));
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())) + 16);
  size_t have = 0;
  const char* p = in.data();
  size_t left = in.size();
  for (;;) {
    uInt chunk = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    zs.avail_in = chunk;
    p += chunk;
    left -= chunk;
    // Only the last piece gets the closing flush: 3 GiB go in as three pieces, the first two with
    // Z_NO_FLUSH.
    int flush = left > 0 ? Z_NO_FLUSH : (last ? Z_FINISH : Z_SYNC_FLUSH);
    int rc;
    do {
      // A sync flush resumed with only a few bytes of room can repeat its marker, so some space is
      // kept free.
      if (out.size() - have < 64) out.resize(out.size() * 2);
      size_t room = std::min<size_t>(out.size() - have, 1u << 30);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + have);
      zs.avail_out = static_cast<uInt>(room);
      rc = deflate(&zs, flush);
      have += room - zs.avail_out;
    } while (rc != Z_STREAM_ERROR && (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END)));
    if (rc == Z_STREAM_ERROR) {
      deflateEnd(&zs);
      throw std::bad_alloc();
    }
    if (left == 0) break;
  }
  deflateEnd(&zs);
  out.resize(have);
  return out;
}

uint32_t crcUpdate(uint32_t crc, std::string_view data) {
  uLong c = crc;
  while (!data.empty()) {
    uInt chunk = static_cast<uInt>(std::min<size_t>(data.size(), 1u << 30));
    c = crc32(c, reinterpret_cast<const Bytef*>(data.data()), chunk);
    data.remove_prefix(chunk);
  }
  return static_cast<uint32_t>(c);
}

uint32_t crcCombine(uint32_t crcA, uint32_t crcB, uint64_t lengthB) {
  return static_cast<uint32_t>(crc32_combine64(crcA, crcB, static_cast<z_off64_t>(lengthB)));
}

}  // namespace km::base
