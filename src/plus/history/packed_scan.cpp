#include "plus/history/packed_scan.hpp"

#include <sodium.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/json.hpp"
#include "inventory/decode.hpp"
#include "inventory/scan_writer.hpp"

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

// A gzip stream into a string.
class Deflater {
 public:
  Deflater() { ok_ = deflateInit2(&zs_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool ok() const { return ok_; }
  bool write(std::string_view b, int flush = Z_NO_FLUSH) {
    if (!ok_) return false;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.data()));
    zs_.avail_in = static_cast<uInt>(b.size());
    do {
      zs_.next_out = buf_.data();
      zs_.avail_out = static_cast<uInt>(buf_.size());
      if (deflate(&zs_, flush) == Z_STREAM_ERROR) return ok_ = false;
      out_.append(reinterpret_cast<const char*>(buf_.data()), buf_.size() - zs_.avail_out);
    } while (zs_.avail_out == 0 || zs_.avail_in > 0);
    return true;
  }
  std::string take() { return std::move(out_); }

 private:
  z_stream zs_{};
  bool ok_ = false;
  std::array<unsigned char, 1 << 16> buf_{};
  std::string out_;
};

// Inflates a gzip blob in steps, as the scan reader pulls bytes.
class Inflater {
 public:
  explicit Inflater(std::string_view gzip) {
    ok_ = inflateInit2(&zs_, 15 + 16) == Z_OK;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
    zs_.avail_in = static_cast<uInt>(gzip.size());
  }
  ~Inflater() {
    if (ok_) inflateEnd(&zs_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  base::Result<size_t> read(char* buf, size_t cap) {
    if (!ok_) return base::fail("the kept scan cannot be inflated");
    if (ended_ || cap == 0) return size_t{0};
    zs_.next_out = reinterpret_cast<Bytef*>(buf);
    zs_.avail_out = static_cast<uInt>(std::min<size_t>(cap, 1u << 30));
    size_t before = zs_.avail_out;
    while (zs_.avail_out == before) {
      int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (rc == Z_BUF_ERROR && zs_.avail_in == 0) return base::fail("the kept scan is cut short (gzip)");
      if (rc != Z_OK) return base::fail("the kept scan is damaged (gzip)");
    }
    return before - zs_.avail_out;
  }

 private:
  z_stream zs_{};
  bool ok_ = false;
  bool ended_ = false;
};

}  // namespace

base::Result<PackedScan> packScan(const inventory::Inventory& inv) {
  if (sodium_init() < 0) return base::fail("libsodium cannot start");
  Deflater deflater;
  if (!deflater.ok()) return base::fail("gzip cannot start");
  NeutralDigest digest;
  PackedScan out;
  bool ok = true;
  {
    base::JsonWriter w([&](std::string_view chunk) {
      out.plainBytes += static_cast<int64_t>(chunk.size());
      digest.update(chunk);
      ok = deflater.write(chunk) && ok;
    });
    inventory::WriteScanFile(inv, w);
  }
  if (!ok || !deflater.write({}, Z_FINISH)) return base::fail("gzip: compression failed");
  out.gzip = deflater.take();
  out.digest = digest.finish();
  return out;
}

base::Result<inventory::Inventory> unpackScan(const base::Context& ctx, std::string_view gzip) {
  auto inflater = std::make_shared<Inflater>(gzip);
  return inventory::Decode(ctx, [inflater](char* buf, size_t cap) { return inflater->read(buf, cap); });
}

base::Result<std::string> inflateScan(std::string_view gzip) {
  Inflater inflater(gzip);
  std::string out;
  std::array<char, 1 << 16> buf{};
  for (;;) {
    auto n = inflater.read(buf.data(), buf.size());
    if (!n) return base::fail(n.error());
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

}  // namespace km::plus::history
