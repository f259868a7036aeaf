#include "plus/history/packed_scan.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <span>

#include "base/gzip.hpp"
#include "base/json.hpp"
#include "inventory/decode.hpp"
#include "inventory/scan_writer.hpp"
#include "plus/commands/gzip.hpp"

namespace km::plus::history {

namespace {

// Kept scans are written once and read rarely: the smaller file is worth
// the compression time, which the shared pool spreads over the cores.
constexpr int kPackLevel = 6;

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
    const size_t at = all.find(kNeedle, from);
    if (at == std::string_view::npos) break;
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

base::Result<PackedScan> packScan(const inventory::Inventory& inv) {
  PackedScan out;
  // Blocks compressed on the shared pool while this task writes and hashes.
  base::GzipStream gzip(exporter::stringSink(out.gzip), kPackLevel);
  ScanDigest digest;
  base::Status st;
  {
    base::JsonWriter w([&](std::string_view chunk) {
      out.plainBytes += static_cast<int64_t>(chunk.size());
      digest.update(chunk);
      if (st) st = gzip.write(chunk);
    });
    inventory::WriteScanFile(inv, w);
  }
  if (st) st = gzip.finish();
  if (!st) return base::fail(st.error());
  out.digest = digest.finish();
  if (out.digest.empty()) return base::fail("the scan's digest cannot be computed");
  return out;
}

base::Result<inventory::Inventory> unpackScan(const base::Context& ctx, std::string_view gzip) {
  MemoryFile mem(gzip);
  if (!mem.file) return base::fail("the kept scan is empty");
  return inventory::Decode(ctx, bytesOf(mem));
}

base::Result<std::string> inflateScan(std::string_view gzip) {
  MemoryFile mem(gzip);
  if (!mem.file) return base::fail("the kept scan is empty");
  auto read = bytesOf(mem);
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
