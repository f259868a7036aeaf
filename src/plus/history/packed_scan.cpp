#include "plus/history/packed_scan.hpp"

#include <openssl/evp.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include "base/json.hpp"
#include "inventory/decode.hpp"
#include "inventory/scan_writer.hpp"
#include "plus/commands/gzip.hpp"

namespace km::plus::history {

namespace {

// Kept scans are written once and read rarely. On the large estate's scan
// file level 3 keeps 5.5% (about gzip's 6), 6 keeps 4.2% for three times
// the CPU, spread over the cores; long-distance matching costs more and
// packs less (bench_history measures it).
constexpr int kPackLevel = 6;
// Input gathered before it is handed to the compressor.
constexpr size_t kPackChunk = 1 << 20;

constexpr std::string_view kNeedle = "\"kind\":\"";
// Longer values are no source kind.
constexpr size_t kMaxValue = 16;
// Bytes gathered before they are searched and hashed.
constexpr size_t kStage = 1 << 16;

bool isKind(std::string_view v) {
  return v == inventory::kSourceLive || v == inventory::kSourceDemo || v == inventory::kSourceImported;
}

}  // namespace

ScanDigest::ScanDigest() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
  stage_.reserve(kStage + kStage / 2);
}

ScanDigest::~ScanDigest() { EVP_MD_CTX_free(ctx_); }

void ScanDigest::update(std::string_view bytes) {
  stage_.append(bytes);
  if (stage_.size() >= kStage) digestStage(false);
}

std::string ScanDigest::finish() {
  digestStage(true);
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int n = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_, out.data(), &n) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : std::span(out.data(), n)) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}

void ScanDigest::hash(std::string_view bytes) {
  if (!bytes.empty()) ok_ = ok_ && EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1;
}

// Hashes the staged bytes, each source kind as "*". Unless this is the last
// piece, a needle and its value that may go on in the next piece stay staged.
// Only the writer's own key text can hold the needle: inside a JSON string
// every quote is escaped.
void ScanDigest::digestStage(bool last) {
  const std::string_view all(stage_);
  const size_t keep = last ? 0 : kNeedle.size() + kMaxValue;
  size_t from = 0;
  size_t until = all.size() > keep ? all.size() - keep : 0;  // hashed at most up to here
  for (;;) {
    // memmem: JSON is full of quotes, which a search by the first byte
    // stops at all the time.
    const void* hit = ::memmem(all.data() + from, all.size() - from, kNeedle.data(), kNeedle.size());
    if (!hit) break;
    const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - all.data());
    if (at + keep > all.size()) {
      until = std::min(until, at);
      break;
    }
    const size_t value = at + kNeedle.size();
    const size_t quote = all.find('"', value);
    hash(all.substr(from, value - from));
    if (quote != std::string_view::npos && quote - value <= kMaxValue &&
        isKind(all.substr(value, quote - value))) {
      hash("*");
      from = quote;
    } else {
      from = value;
    }
  }
  until = std::max(until, from);
  hash(all.substr(from, until - from));
  stage_.erase(0, until);
}

namespace {

// The blob as a file, for the scan reader's gzip source.
struct MemoryFile {
  std::FILE* file;
  explicit MemoryFile(std::string_view bytes)
      : file(bytes.empty() ? nullptr : fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb")) {}
  ~MemoryFile() {
    if (file) std::fclose(file);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
};

inventory::ByteSource bytesOf(const MemoryFile& mem) {
  return commands::scanBytes(mem.file, inventory::kMaxScanBytes, base::Error(inventory::errScanTooLarge));
}

}  // namespace

namespace {

// zstd of a stream, its blocks compressed by zstd's own workers (one per
// core) while the writer goes on.
class ZstdPack {
 public:
  ZstdPack(std::string& out, int level) : out_(out), ctx_(ZSTD_createCCtx()) {
    ok_ = ctx_ != nullptr && !ZSTD_isError(ZSTD_CCtx_setParameter(ctx_, ZSTD_c_compressionLevel, level));
    // Without multithreading support the library packs on this thread.
    const int workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    if (ok_) (void)ZSTD_CCtx_setParameter(ctx_, ZSTD_c_nbWorkers, workers);
    stage_.reserve(kPackChunk);
  }
  ~ZstdPack() { ZSTD_freeCCtx(ctx_); }
  ZstdPack(const ZstdPack&) = delete;
  ZstdPack& operator=(const ZstdPack&) = delete;

  base::Status write(std::string_view bytes) {
    stage_.append(bytes);
    return stage_.size() >= kPackChunk ? push(ZSTD_e_continue) : base::Status{};
  }
  base::Status finish() { return push(ZSTD_e_end); }

 private:
  base::Status push(ZSTD_EndDirective mode) {
    if (!ok_) return base::fail("the scan cannot be compressed");
    ZSTD_inBuffer in{stage_.data(), stage_.size(), 0};
    for (;;) {
      const size_t at = out_.size();
      out_.resize(at + ZSTD_CStreamOutSize());
      ZSTD_outBuffer out{out_.data() + at, ZSTD_CStreamOutSize(), 0};
      const size_t left = ZSTD_compressStream2(ctx_, &out, &in, mode);
      out_.resize(at + out.pos);
      if (ZSTD_isError(left)) return base::fail(std::string("zstd: ") + ZSTD_getErrorName(left));
      const bool done = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
      if (done) break;
    }
    stage_.clear();
    return {};
  }

  std::string& out_;
  ZSTD_CCtx* ctx_;
  bool ok_ = false;
  std::string stage_;
};

// The zstd frame's magic number, as it starts the blob.
bool isZstd(std::string_view blob) {
  return blob.size() >= 4 && static_cast<unsigned char>(blob[0]) == 0x28 &&
         static_cast<unsigned char>(blob[1]) == 0xb5 && static_cast<unsigned char>(blob[2]) == 0x2f &&
         static_cast<unsigned char>(blob[3]) == 0xfd;
}

// The bytes of a zstd blob as the scan reader pulls them, at most `limit`.
inventory::ByteSource zstdBytes(std::string_view blob, int64_t limit) {
  struct State {
    std::shared_ptr<ZSTD_DCtx> ctx{ZSTD_createDCtx(), ZSTD_freeDCtx};
    ZSTD_inBuffer in{};
    int64_t given = 0;
    bool ended = false;
  };
  auto st = std::make_shared<State>();
  st->in = ZSTD_inBuffer{blob.data(), blob.size(), 0};
  return [st, limit](char* buf, size_t cap) -> base::Result<size_t> {
    if (!st->ctx) return base::fail("the kept scan cannot be read");
    if (st->ended || cap == 0) return size_t{0};
    ZSTD_outBuffer out{buf, cap, 0};
    while (out.pos == 0) {
      const size_t left = ZSTD_decompressStream(st->ctx.get(), &out, &st->in);
      if (ZSTD_isError(left))
        return base::fail(std::string("the kept scan is damaged: ") + ZSTD_getErrorName(left));
      if (left == 0 && st->in.pos == st->in.size) {
        st->ended = true;
        break;
      }
      if (st->in.pos == st->in.size && out.pos == 0) return base::fail("the kept scan is cut short");
    }
    st->given += static_cast<int64_t>(out.pos);
    if (st->given > limit) return base::fail(base::Error(inventory::errScanTooLarge));
    return out.pos;
  };
}

// Writes the scan file of `inv` to `sink`, piece by piece.
template <class F>
void writeScan(const inventory::Inventory& inv, F&& sink) {
  base::JsonWriter w(std::forward<F>(sink));
  inventory::WriteScanFile(inv, w);
}

}  // namespace

base::Result<ScanHash> hashScan(const inventory::Inventory& inv) {
  ScanHash out;
  ScanDigest digest;
  writeScan(inv, [&](std::string_view chunk) {
    out.plainBytes += static_cast<int64_t>(chunk.size());
    digest.update(chunk);
  });
  out.digest = digest.finish();
  if (out.digest.empty()) return base::fail("the scan's digest cannot be computed");
  return out;
}

base::Result<PackedScan> packScan(const inventory::Inventory& inv, const ScanHash* known) {
  PackedScan out;
  out.encoding = "zstd";
  ZstdPack pack(out.data, kPackLevel);
  std::optional<ScanDigest> digest;
  if (!known) digest.emplace();
  base::Status st;
  writeScan(inv, [&](std::string_view chunk) {
    out.plainBytes += static_cast<int64_t>(chunk.size());
    if (digest) digest->update(chunk);
    if (st) st = pack.write(chunk);
  });
  if (st) st = pack.finish();
  if (!st) return base::fail(st.error());
  out.digest = known ? known->digest : digest->finish();
  if (out.digest.empty()) return base::fail("the scan's digest cannot be computed");
  return out;
}

base::Result<inventory::Inventory> unpackScan(const base::Context& ctx, std::string_view packed) {
  if (isZstd(packed)) return inventory::Decode(ctx, zstdBytes(packed, inventory::kMaxScanBytes));
  MemoryFile mem(packed);
  if (!mem.file) return base::fail("the kept scan is empty");
  return inventory::Decode(ctx, bytesOf(mem));
}

base::Result<std::string> inflateScan(std::string_view packed) {
  MemoryFile mem(packed);
  if (!isZstd(packed) && !mem.file) return base::fail("the kept scan is empty");
  auto read = isZstd(packed) ? zstdBytes(packed, inventory::kMaxScanBytes) : bytesOf(mem);
  std::string out;
  std::array<char, 1 << 16> buf{};
  for (;;) {
    auto n = read(buf.data(), buf.size());
    if (!n) return base::fail(n.error());
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

}  // namespace km::plus::history
