#pragma once
// Reading a scan file. The file comes from outside and may be large, damaged
// or hostile, so it is read as a stream with hard budgets: one step of the
// reader may pull at most 16 MiB, the lists hold only so many records and the
// nested elements of the whole file are capped. Records are built as the bytes
// arrive; no raw copy of the file, or of a value, is kept.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "inventory/memory_budget.hpp"
#include "inventory/records.hpp"

namespace km::inventory {

// Whole scan file; enforced by the import endpoint on the request body.
inline constexpr int64_t kMaxScanBytes = int64_t{2} << 30;
// Bytes the reader may pull from the stream for one step.
inline constexpr int64_t kStepBytes = int64_t{16} << 20;
inline constexpr int64_t kMaxMembers = 64;
inline constexpr size_t kMaxVMs = 200'000;
inline constexpr size_t kMaxHosts = 20'000;
inline constexpr size_t kMaxClusters = 2'000;
inline constexpr size_t kMaxSources = 10;
// resourcePools + datastores + dvSwitches + dvPortGroups + licenses + files + filesUnlisted.
inline constexpr size_t kMaxOtherRecords = 2'000'000;
inline constexpr int64_t kMaxNested = 5'000'000;

extern const base::ErrorId errNotObject;  // "not a scan: expected a JSON object"
extern const base::ErrorId errNotArray;   // "not a scan: expected a JSON array"

// A VersionError for the version found.
base::Error versionError(int64_t got);

// Fills `buf` with up to `cap` bytes and returns how many; 0 at the end.
using ByteSource = std::function<base::Result<size_t>(char* buf, size_t cap)>;

// Reads one scan file and returns the checked inventory, or the first error
// (errScanTooLarge, VersionError, errBadSources, or an error of the JSON
// reader). Bytes after the top-level object are not read. The records count
// against `budget` while the read runs (a budget of the reader's own, of
// kMaxDecodedBytes, when none is given) and are given back when it returns.
base::Result<Inventory> Decode(const base::Context& ctx, const ByteSource& src,
                               MemoryBudget* budget = nullptr);
// Bytes that are all in memory: large files are read by the parallel reader.
base::Result<Inventory> Decode(std::string_view data);

// Files from this size up are read on all cores, when the pool has at least
// kParallelThreads of them.
inline constexpr size_t kParallelFrom = size_t{4} << 20;
inline constexpr size_t kParallelThreads = 4;
// Bytes of records one task of the parallel reader reads at least.
inline constexpr size_t kParallelChunk = size_t{1} << 20;

// The same outcome as DecodeSequential, the records of the lists read in
// chunks of about `chunkBytes` on the shared pool. Falls back to the
// sequential reader whenever it cannot show that the outcomes agree (a
// damaged or hostile file, one close to a budget).
struct ParallelRead {
  size_t chunkBytes = kParallelChunk;
  // Bytes of one piece of the structural scan.
  size_t pieceBytes = size_t{1} << 20;
  // Set to whether the parallel reader's outcome was kept.
  bool* used = nullptr;
};
base::Result<Inventory> DecodeParallel(std::string_view data, const ParallelRead& how = {});
// The reader on one thread: the reference.
base::Result<Inventory> DecodeSequential(std::string_view data);

// The same reader for bytes that are pushed (an HTTP body arriving in chunks).
class ScanDecoder {
 public:
  // The records count against `budget` (or one of the decoder's own) until
  // the decoder is destroyed.
  explicit ScanDecoder(MemoryBudget* budget = nullptr);
  ~ScanDecoder();
  ScanDecoder(const ScanDecoder&) = delete;
  ScanDecoder& operator=(const ScanDecoder&) = delete;

  // Reads the next bytes. The first error ends the read and is returned again
  // by every later call. Once the top-level value is complete, further bytes
  // are ignored.
  base::Status Write(std::string_view chunk);
  // The top-level value has been read.
  bool Complete() const;
  // Ends the input: the checked inventory, or the error. Call once.
  base::Result<Inventory> Finish();

  // How many bytes the next read may pull before the step budget runs out.
  int64_t Allowance() const;

 private:
  friend base::Result<Inventory> DecodeParallel(std::string_view, const ParallelRead&);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Nested element count of one raw JSON value: for each array (and, with
// `objects`, each object) at any depth, the number of its elements.
int64_t countElems(std::string_view raw, bool objects);

}  // namespace km::inventory
