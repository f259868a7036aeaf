#include "plus/history/packed_scan.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "base/json.hpp"
#include "inventory/decode.hpp"
#include "inventory/scan_writer.hpp"
#include "plus/commands/gzip.hpp"

namespace km::plus::history {

namespace {

// SHA-256 of the scan file with the value of every "kind":"live", "demo" or
// "imported" member read as one word, so that the source kinds do not count.
// Only the writer's own key text can hold the needle: inside a JSON string
// every quote is escaped.
class NeutralDigest {
 public:
  NeutralDigest() { crypto_hash_sha256_init(&state_); }

  void update(std::string_view bytes) {
    while (!bytes.empty()) {
      if (inValue_) {
        size_t i = 0;
        while (i < bytes.size() && bytes[i] != '"' && value_.size() < kMaxValue) value_.push_back(bytes[i++]);
        bytes.remove_prefix(i);
        if (bytes.empty()) return;
        if (bytes.front() == '"' && isKind(value_)) {
          hash("*");
        } else {
          hash(value_);
        }
        value_.clear();
        inValue_ = false;
        continue;
      }
      if (pending_.empty()) {
        // Fast path: everything before the next quote is plain content.
        auto q = std::find(bytes.begin(), bytes.end(), '"');
        size_t n = static_cast<size_t>(q - bytes.begin());
        hash(bytes.substr(0, n));
        bytes.remove_prefix(n);
        if (bytes.empty()) return;
      }
      pending_.push_back(bytes.front());
      bytes.remove_prefix(1);
      // Keep the longest tail of the pending bytes that still starts the needle.
      while (!pending_.empty() && !kNeedle.starts_with(pending_)) {
        hash(std::string_view(pending_).substr(0, 1));
        pending_.erase(0, 1);
      }
      if (pending_.size() == kNeedle.size()) {
        hash(pending_);
        pending_.clear();
        inValue_ = true;
      }
    }
  }

  std::string finish() {
    hash(pending_);
    hash(value_);
    std::array<unsigned char, crypto_hash_sha256_BYTES> out{};
    crypto_hash_sha256_final(&state_, out.data());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : out) {
      hex.push_back(kHex[b >> 4]);
      hex.push_back(kHex[b & 15]);
    }
    return hex;
  }

 private:
  static constexpr std::string_view kNeedle = "\"kind\":\"";
  static constexpr size_t kMaxValue = 16;

  static bool isKind(std::string_view v) {
    return v == inventory::kSourceLive || v == inventory::kSourceDemo || v == inventory::kSourceImported;
  }
  void hash(std::string_view b) {
    if (!b.empty())
      crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(b.data()), b.size());
  }

  crypto_hash_sha256_state state_{};
  std::string pending_;
  std::string value_;
  bool inValue_ = false;
};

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
  if (sodium_init() < 0) return base::fail("libsodium cannot start");
  PackedScan out;
  commands::GzipSink gzip(exporter::stringSink(out.gzip));
  NeutralDigest digest;
  base::Status st;
  {
    base::JsonWriter w([&](std::string_view chunk) {
      out.plainBytes += static_cast<int64_t>(chunk.size());
      digest.update(chunk);
      if (st) st = gzip.write(chunk);
    });
    inventory::WriteScanFile(inv, w);
  }
  if (st) st = gzip.close();
  if (!st) return base::fail(st.error());
  out.digest = digest.finish();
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
