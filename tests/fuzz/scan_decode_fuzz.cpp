// libFuzzer target for the scan-file reader. Besides crashes and sanitizer
// reports it checks four properties: reading the input pushed in chunks
// gives the same outcome as reading it whole; the parallel reader, its scan
// and its chunks cut at sizes taken from the input, gives exactly the
// sequential reader's outcome; a file that reads back writes a scan file that
// reads back to the same bytes; and the reader never keeps more list elements
// than the budgets allow.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "inventory/decode.hpp"
#include "inventory/scan_writer.hpp"

using namespace km::inventory;

namespace {

[[noreturn]] void fault(const char* what, const std::string& detail) {
  std::fprintf(stderr, "property violated: %s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto whole = DecodeSequential(in);

  {
    size_t piece = in.empty() ? 1 : 1 + static_cast<unsigned char>(in[0]) % 61;
    size_t chunk = in.size() < 2 ? 1 : 1 + static_cast<unsigned char>(in[in.size() / 2]) % 257;
    auto par = DecodeParallel(in, {.chunkBytes = chunk, .pieceBytes = piece});
    if (par.has_value() != whole.has_value())
      fault("parallel and sequential reads disagree",
            whole ? par.error().message() : whole.error().message());
    if (!whole && par.error().message() != whole.error().message())
      fault("parallel and sequential errors differ", par.error().message() + " | " + whole.error().message());
    if (whole && EncodeScanFile(*par) != EncodeScanFile(*whole))
      fault("parallel read differs", EncodeScanFile(*whole));
  }

  // The same bytes in chunks whose sizes come from the input itself.
  ScanDecoder dec;
  size_t pos = 0, k = 0;
  bool writeFailed = false;
  while (pos < in.size()) {
    size_t n = 1 + (static_cast<unsigned char>(in[k++ % in.size()]) % 97);
    n = std::min(n, in.size() - pos);
    if (!dec.Write(in.substr(pos, n))) {
      writeFailed = true;
      break;
    }
    pos += n;
  }
  auto chunked = dec.Finish();
  (void)writeFailed;
  if (whole.has_value() != chunked.has_value())
    fault("whole and chunked reads disagree", whole ? chunked.error().message() : whole.error().message());
  if (!whole) {
    // The JSON parser may name a syntax fault differently depending on where
    // a chunk ends; every error of the reader's own must match exactly.
    const std::string& a = whole.error().message();
    const std::string& b = chunked.error().message();
    bool syntax = a.starts_with("invalid JSON") && b.starts_with("invalid JSON");
    if (a != b && !syntax) fault("whole and chunked errors differ", a + " | " + b);
    return 0;
  }

  const Inventory& inv = *whole;
  if (inv.VMs.size() > kMaxVMs || inv.Hosts.size() > kMaxHosts || inv.Clusters.size() > kMaxClusters ||
      inv.Sources.size() > kMaxSources)
    fault("list budget", "too many records kept");

  std::string once = EncodeScanFile(inv);
  if (EncodeScanFile(*chunked) != once) fault("chunked read differs", once);
  auto again = Decode(once);
  if (!again) fault("written file does not read back", again.error().message() + " in " + once);
  std::string twice = EncodeScanFile(*again);
  if (twice != once) fault("round trip is not stable", once + "\n" + twice);
  return 0;
}
