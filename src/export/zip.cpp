/*
 * Compresses entries with zlib and lays out the records of a ZIP archive byte by byte. An entry's
 * parts run through a Deflater, whose output, CRC-32 and length then go into a local header and
 * the entry data. The archive's bytes pass through emit(), whose running count supplies the
 * offsets that close() puts in the central directory. Entries come first and close() last, since
 * adding to a closed archive fails.
 */
#include "export/zip.hpp"

#include <zlib.h>

#include <limits>

#include "base/deflate.hpp"

namespace km::exporter {

namespace {

void le16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>(v >> 8));
}
void le32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void le64(std::string& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A 32-bit field with this value says that the real one is in a Zip64 field, so a value equal to
// it has to move there too; hence the tests with >=.
constexpr uint64_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kDeflate = 8;

}  // namespace

struct Deflater::State {
  z_stream zs{};
  bool ok = false;
};

Deflater::Deflater(int level) : z_(std::make_unique<State>()) {
  z_->ok = deflateInit2(&z_->zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  crc_ = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
}

Deflater::~Deflater() {
  if (z_->ok) deflateEnd(&z_->zs);
}

// Input goes in by pieces of at most 1 GiB because zlib counts in uInt. The outer loop runs once
// even for n == 0, which lets finish() end the stream without input.
base::Status Deflater::run(const char* in, size_t n, int flush) {
  z_stream& zs = z_->zs;
  do {
    uInt chunk = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    zs.avail_in = chunk;
    in += chunk;
    n -= chunk;
    // Only the last piece carries the caller's flush; an earlier Z_FINISH would end the stream
    // with input left over.
    int f = n == 0 ? flush : Z_NO_FLUSH;
    int rc;
    do {
      // have_ counts the bytes produced, out_.size() the room. The first call makes 256 KiB; once
      // have_ passes 196,608, less than 64 KiB is free and the room doubles to 512 KiB.
      if (out_.size() - have_ < 65536) out_.resize(std::max<size_t>(out_.size() * 2, 256 * 1024));
      size_t room = std::min<size_t>(out_.size() - have_, 1u << 30);
      zs.next_out = reinterpret_cast<Bytef*>(out_.data() + have_);
      zs.avail_out = static_cast<uInt>(room);
      rc = deflate(&zs, f);
      have_ += room - zs.avail_out;
      // Z_BUF_ERROR is no failure here: it comes back when the call before filled the room exactly
      // and nothing was left to write.
      if (rc == Z_STREAM_ERROR) return base::fail("deflate: stream error");
    } while (zs.avail_out == 0 || (f == Z_FINISH && rc != Z_STREAM_END));
  } while (n > 0);
  return {};
}

base::Status Deflater::write(std::string_view data) {
  if (!z_->ok) return base::fail("deflate: cannot initialise");
  if (finished_) return base::fail("deflate: write after the end");
  if (data.empty()) return {};
  crc_ = base::crcUpdate(crc_, data);
  size_ += data.size();
  return run(data.data(), data.size(), Z_NO_FLUSH);
}

base::Status Deflater::finish() {
  if (!z_->ok) return base::fail("deflate: cannot initialise");
  if (finished_) return {};
  finished_ = true;
  if (auto st = run(nullptr, 0, Z_FINISH); !st) return st;
  // Cuts off the unused room, which compressed() would otherwise return as data.
  out_.resize(have_);
  out_.shrink_to_fit();
  return {};
}

base::Result<std::string> deflateRaw(std::span<const std::string_view> parts, int level) {
  Deflater d(level);
  for (auto p : parts)
    if (auto st = d.write(p); !st) return base::fail(st.error());
  if (auto st = d.finish(); !st) return base::fail(st.error());
  return d.compressed();
}

uint32_t crc32Of(std::span<const std::string_view> parts) {
  uint32_t c = 0;
  for (auto part : parts) c = base::crcUpdate(c, part);
  return c;
}

base::Status ZipWriter::emit(std::string_view b) {
  written_ += b.size();
  return out_(b);
}

base::Status ZipWriter::add(std::string_view name, std::span<const std::string_view> parts) {
  if (closed_) return base::fail("zip: write to closed archive");
  Deflater d;
  for (auto p : parts)
    if (auto st = d.write(p); !st) return st;
  if (auto st = d.finish(); !st) return st;
  return addDeflated(name, d);
}

base::Status ZipWriter::addDeflated(std::string_view name, const Deflater& d) {
  return addCompressed(name, d.compressed(), d.crc(), d.size());
}

base::Status ZipWriter::addCompressed(std::string_view name, std::string_view deflated, uint32_t crc,
                                      uint64_t size) {
  if (closed_) return base::fail("zip: write to closed archive");
  Entry e{std::string(name), crc, deflated.size(), size, written_};
  bool z64 = e.compressed >= kMax32 || e.size >= kMax32;

  std::string h;
  le32(h, 0x04034b50);
  le16(h, z64 ? 45 : 20);  // version needed
  le16(h, 0);              // flags
  le16(h, kDeflate);
  le16(h, 0);  // modification time
  le16(h, 0);  // modification date
  le32(h, e.crc);
  le32(h, z64 ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(e.compressed));
  le32(h, z64 ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(e.size));
  le16(h, static_cast<uint16_t>(e.name.size()));
  // Length of the extra field below: 2 + 2 + 8 + 8 = 20.
  le16(h, z64 ? 20 : 0);
  h.append(e.name);
  if (z64) {
    le16(h, 0x0001);
    le16(h, 16);
    // Both sizes are given even if just one is too large, uncompressed first, the reverse of the
    // fixed header's order.
    le64(h, e.size);
    le64(h, e.compressed);
  }
  if (auto st = emit(h); !st) return st;
  if (auto st = emit(deflated); !st) return st;
  // Listed only after both writes succeeded, so close() writes no directory record for an entry
  // whose output failed.
  entries_.push_back(std::move(e));
  return {};
}

base::Status ZipWriter::close() {
  if (closed_) return {};
  // Set before anything is written: a second call writes nothing, and add() is refused even if
  // this call fails.
  closed_ = true;
  uint64_t cdStart = written_;
  std::string cd;
  for (const Entry& e : entries_) {
    bool needSize = e.compressed >= kMax32 || e.size >= kMax32;
    bool needOff = e.offset >= kMax32;
    std::string extra;
    // Holds just the values whose fixed fields are all ones. A small entry at 5 GiB gets an 8-byte
    // body with its offset, 12 bytes with tag and length, and keeps its sizes in the fixed fields.
    if (needSize || needOff) {
      std::string body;
      if (needSize) {
        le64(body, e.size);
        le64(body, e.compressed);
      }
      if (needOff) le64(body, e.offset);
      le16(extra, 0x0001);
      le16(extra, static_cast<uint16_t>(body.size()));
      extra.append(body);
    }
    le32(cd, 0x02014b50);
    le16(cd, (needSize || needOff) ? 45 : 20);  // made by
    le16(cd, (needSize || needOff) ? 45 : 20);  // needed
    le16(cd, 0);
    le16(cd, kDeflate);
    le16(cd, 0);
    le16(cd, 0);
    le32(cd, e.crc);
    le32(cd, needSize ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(e.compressed));
    le32(cd, needSize ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(e.size));
    le16(cd, static_cast<uint16_t>(e.name.size()));
    le16(cd, static_cast<uint16_t>(extra.size()));
    le16(cd, 0);  // comment
    le16(cd, 0);  // disk
    le16(cd, 0);  // internal attributes
    le32(cd, 0);  // external attributes
    le32(cd, needOff ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(e.offset));
    cd.append(e.name);
    cd.append(extra);
  }
  // Taken before the end records join the same buffer, as they are not part of the directory.
  uint64_t cdSize = cd.size();
  uint64_t count = entries_.size();
  // The entry count has 16 bits, so 65,535 entries need the Zip64 records even in a small archive.
  bool z64 = cdStart >= kMax32 || cdSize >= kMax32 || count >= 0xFFFF;
  if (z64) {
    uint64_t z64Start = cdStart + cdSize;
    le32(cd, 0x06064b50);
    // Bytes of this record after this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    le64(cd, 44);
    le16(cd, 45);
    le16(cd, 45);
    le32(cd, 0);
    le32(cd, 0);
    le64(cd, count);
    le64(cd, count);
    le64(cd, cdSize);
    le64(cd, cdStart);
    le32(cd, 0x07064b50);
    le32(cd, 0);
    le64(cd, z64Start);
    le32(cd, 1);
  }
  le32(cd, 0x06054b50);
  le16(cd, 0);
  le16(cd, 0);
  le16(cd, z64 ? 0xFFFF : static_cast<uint16_t>(count));
  le16(cd, z64 ? 0xFFFF : static_cast<uint16_t>(count));
  le32(cd, z64 ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(cdSize));
  le32(cd, z64 ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(cdStart));
  le16(cd, 0);
  return emit(cd);
}

}  // namespace km::exporter
