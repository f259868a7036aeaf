#pragma once
// A scan file as the history keeps it: gzip-compressed, with a digest that
// names its content. The digest leaves out how the scan came to be loaded
// (its source kinds: live, demo, imported), so a saved scan that is opened
// again is the same scan as the live one it was saved from.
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

struct PackedScan {
  std::string gzip;    // the scan file, gzip
  std::string digest;  // SHA-256, lower-case hex
  int64_t plainBytes = 0;
};

// Writes `inv` as a scan file into a gzip blob and computes its digest.
base::Result<PackedScan> packScan(const inventory::Inventory& inv);

// Reads a kept scan back (the scan reader's checks and budgets apply).
base::Result<inventory::Inventory> unpackScan(const base::Context& ctx, std::string_view gzip);

// The scan file of a kept scan, inflated.
base::Result<std::string> inflateScan(std::string_view gzip);

}  // namespace km::plus::history
