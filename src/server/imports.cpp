#include "server/imports.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/memory.hpp"
#include "base/read_ahead.hpp"
#include "demo/demo.hpp"
#include "inventory/decode.hpp"
#include "report/format.hpp"
#include "server/respond.hpp"

namespace km::server {

ImportEndpoints::ImportEndpoints(LiveScan& live, const StateAnswer& state, std::function<base::Time()> now,
                                 ActivityTeller tell, int64_t memoryLimit)
    : live_(live),
      state_(state),
      now_(std::move(now)),
      tell_(tell),
      memoryLimit_(memoryLimit > 0 ? memoryLimit : base::defaultMemoryLimit()),
      baseline_(base::residentBytes()) {}

bool ImportEndpoints::roomFor(http::ResponseWriter& w, int64_t held, int64_t more) const {
  int64_t need = more + kRebuildFactor * std::max<int64_t>(held - baseline_, 0);
  if (held + need <= memoryLimit_) return true;
  w.header().set("Connection", "close");
  writeError(
      w, 413,
      fmt::format("Opening this scan file would take Kestrelmark past its memory limit of {} (it holds {} "
                  "now, and opening the file needs about {} more). Close what is no longer needed first: end "
                  "the comparison, remove a vCenter from the report, or close the scan on screen.",
                  report::fmtBytes(memoryLimit_), report::fmtBytes(held), report::fmtBytes(need)));
  return false;
}

std::optional<inventory::Inventory> ImportEndpoints::decodeScan(http::ResponseWriter& w, http::Request& r) {
  // Taking a slot never waits: a third upload is refused at once rather than
  // queued behind two large bodies.
  if (slots_.fetch_add(1) >= kSlots) {
    slots_.fetch_sub(1);
    w.header().set("Retry-After", "5");
    writeError(w, 503, "Other scan files are being opened right now; try again in a moment.");
    return std::nullopt;
  }
  struct Slot {
    std::atomic<int>& n;
    ~Slot() { n.fetch_sub(1); }
  } slot{slots_};

  // Refused before it is read when its length already says it will not fit,
  // and again once its records are built (a compressed file says less).
  const int64_t before = base::residentBytes();
  if (auto length = r.contentLength();
      length && !roomFor(w, before, static_cast<int64_t>(*length) * kKeptPerFileByte))
    return std::nullopt;
  r.limitBody(static_cast<uint64_t>(inventory::kMaxScanBytes));
  // The first byte that is not white space tells a damaged scan file from a
  // file that is none at all (a scan file is one JSON object).
  char first = 0;
  base::Result<inventory::Inventory> got = [&] {
    // The body is received on a thread of its own while the records are
    // built from what has arrived.
    // A file refused part way is answered at once, not once the rest of
    // its body has come (or its time is up): the read is broken off.
    base::ReadAhead body([&r](char* buf, size_t cap) { return r.read(buf, cap); }, base::ReadAhead::kWindow,
                         r.bodyInterrupter());
    return inventory::Decode(
        r.ctx(),
        [&body, &first](char* buf, size_t cap) {
          auto n = body.read(buf, cap);
          for (size_t i = 0; n && first == 0 && i < *n; ++i)
            if (!std::isspace(static_cast<unsigned char>(buf[i]))) first = buf[i];
          return n;
        },
        &memory_);
  }();
  if (!got) {
    if (first != '{' && !base::is(got.error(), http::errBodyTooLarge) &&
        !base::is(got.error(), inventory::errScanTooLarge)) {
      writeError(w, 400, notAScanFile(r.query("file"), first));
      return std::nullopt;
    }
    writeScanError(w, got.error());
    return std::nullopt;
  }
  // With its records built, what the rebuild takes is known better (a
  // compressed file's length says little).
  if (!roomFor(w, base::residentBytes(), 0)) return std::nullopt;
  got->MarkImported();
  return std::move(*got);
}

std::string ImportEndpoints::notAScanFile(std::string_view name, char first) {
  // The file's name as the browser gave it, when it can be shown as it is.
  const bool shown = !name.empty() && name.size() <= 255 &&
                     std::none_of(name.begin(), name.end(),
                                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  const std::string file = shown ? std::string(name) : "The file";
  // gzip's first byte: the compressed form of a scan file, which is opened
  // once unpacked.
  if (first == '\x1f')
    return file + " is compressed: unpack it (gunzip) and open the JSON scan file it holds";
  return file + " is not a Kestrelmark scan file (JSON)";
}

void ImportEndpoints::writeScanError(http::ResponseWriter& w, const base::Error& err) {
  if (base::is(err, http::errBodyTooLarge)) {
    writeError(w, 413, "request body too large");
  } else if (base::is(err, inventory::errScanTooLarge)) {
    writeError(w, 413, err.message());
  } else if (base::as<inventory::VersionError>(err) || base::is(err, inventory::errBadSources)) {
    writeError(w, 400, err.message());
  } else {
    writeError(w, 400, "invalid JSON body");
  }
}

void ImportEndpoints::loadDemo() {
  auto inv = std::make_shared<const inventory::Inventory>(demo::Inventory(now_()));
  live_.load(std::move(inv), nullptr);
}

void ImportEndpoints::handleImport(http::ResponseWriter& w, http::Request& r) {
  if (!live_.notBusy(w)) return;
  auto inv = decodeScan(w, r);
  if (!inv) return;
  // A browser that cancelled once the whole file was sent does not want it
  // opened: the report on screen stays.
  if (r.clientGone()) return;
  tell_(r.user(), edition::activity::kOpenScan, inv->Source.Server);
  live_.load(std::make_shared<const inventory::Inventory>(std::move(*inv)), nullptr);
  state_.write(w, r);
}

void ImportEndpoints::handleDemo(http::ResponseWriter& w, http::Request& r) {
  if (!live_.notBusy(w)) return;
  tell_(r.user(), edition::activity::kOpenDemo);
  loadDemo();
  state_.write(w, r);
}

void ImportEndpoints::routes(Router& api) {
  api.schema("ScanFile", R"json({"type":"object","required":["schemaVersion","source"],
      "description":"a scan file: the inventory as GET /api/export/json writes it",
      "properties":{"schemaVersion":{"type":"integer"},"source":{"$ref":"#/components/schemas/Source"},
      "sources":{"type":["array","null"],"items":{"$ref":"#/components/schemas/Source"}},
      "vms":{"type":["array","null"],"items":{"type":"object"}},
      "hosts":{"type":["array","null"],"items":{"type":"object"}},
      "clusters":{"type":["array","null"],"items":{"type":"object"}},
      "resourcePools":{"type":["array","null"],"items":{"type":"object"}},
      "datastores":{"type":["array","null"],"items":{"type":"object"}},
      "dvSwitches":{"type":["array","null"],"items":{"type":"object"}},
      "dvPortGroups":{"type":["array","null"],"items":{"type":"object"}},
      "licenses":{"type":["array","null"],"items":{"type":"object"}},
      "files":{"type":["array","null"],"items":{"type":"object"}}}})json");
  const Answer busy = errorAnswer(409, "a scan is running; wait for it to finish");
  api.handle(
      "POST /api/import",
      {.summary = "Opens a scan file (JSON, up to 2 GiB) as the report; a live connection ends",
       .params = {{"file", "the file's name, for the answer when it is no scan file",
                   R"json({"type":"string"})json", true, false}},
       .body = {{"the scan file", schemaRef("ScanFile"), "application/json", true}},
       .answers = {{200, "the state with the scan loaded", schemaRef("State")},
                   errorAnswer(400, "not a scan file this program reads"),
                   busy,
                   errorAnswer(413, "the file is larger than the program reads"),
                   errorAnswer(503, "two other scan files are being opened; try again (Retry-After)")}},
      [this](http::ResponseWriter& w, http::Request& r) { handleImport(w, r); });
  api.handle("POST /api/demo",
             {.summary = "Loads the demo estate as the report; a live connection ends",
              .answers = {{200, "the state with the demo loaded", schemaRef("State")}, busy}},
             [this](http::ResponseWriter& w, http::Request& r) { handleDemo(w, r); });
}

}  // namespace km::server
