#pragma once
// A scan file as the history keeps it: compressed (zstd; gzip in rows kept
// by earlier versions), with a digest that names its content. The digest leaves out how the scan came to be
// loaded (its source kinds: live, demo, imported), so a saved scan that is opened again is the same scan as
// the live one it was saved from.
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "inventory/records.hpp"

struct evp_md_ctx_st;

namespace km::plus::history {

// The digest that names a scan file's content: SHA-256 of its bytes with the
// value of every "kind":"live", "demo" or "imported" member read as "*".
// Fed the file in pieces of any size, it gives what the whole file gives.
class ScanDigest {
 public:
  ScanDigest();
  ~ScanDigest();
  ScanDigest(const ScanDigest&) = delete;
  ScanDigest& operator=(const ScanDigest&) = delete;

  void update(std::string_view bytes);
  // Lower-case hex; empty when the hash could not be computed.
  std::string finish();

 private:
  void digestStage(bool last);
  void hash(std::string_view bytes);

  evp_md_ctx_st* ctx_;
  bool ok_ = false;
  std::string stage_;  // bytes not hashed yet
};

// The digest of `inv`'s scan file and its size, without packing it: what
// tells a scan already kept before it is packed.
struct ScanHash {
  std::string digest;  // SHA-256, lower-case hex
  int64_t plainBytes = 0;
};
base::Result<ScanHash> hashScan(const inventory::Inventory& inv);

struct PackedScan {
  std::string data;      // the scan file, compressed as `encoding` says
  std::string encoding;  // "zstd" as packed now; "gzip" in older rows
  std::string digest;    // SHA-256, lower-case hex
  int64_t plainBytes = 0;
};

// Writes `inv` as a scan file into a zstd blob (compressed on every core)
// and computes its digest, or takes `known` (hashScan of the same `inv`) as
// it.
base::Result<PackedScan> packScan(const inventory::Inventory& inv, const ScanHash* known = nullptr);

// Reads a kept scan back, zstd or gzip (the scan reader's checks and budgets apply).
base::Result<inventory::Inventory> unpackScan(const base::Context& ctx, std::string_view packed);

// The scan file of a kept scan, decompressed.
base::Result<std::string> inflateScan(std::string_view packed);

}  // namespace km::plus::history
