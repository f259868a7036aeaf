// The parallel reader against the sequential one: the same records in the
// same order (compared through the bytes they write back), or the same error,
// wherever the structural scan's pieces and the chunks of records are cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demo/demo.hpp"
#include "inventory/decode.hpp"
#include "inventory/scan_writer.hpp"
#include "support/crafted_scans.hpp"

namespace km::inventory {
namespace {

using testsupport::repeat;

// The outcome as text: the scan file written back, or the error.
std::string outcome(const base::Result<Inventory>& r) {
  if (!r) return "error: " + r.error().message();
  return EncodeScanFile(*r);
}

// Reads `body` with the parallel reader cut every way in `pieces` and
// `chunks`, and expects the sequential reader's outcome each time; returns
// how many of those reads kept the parallel outcome.
int expectSameAsSequential(const std::string& name, const std::string& body,
                           const std::vector<size_t>& pieces, const std::vector<size_t>& chunks) {
  SCOPED_TRACE(name);
  const std::string want = outcome(DecodeSequential(body));
  int kept = 0;
  for (size_t piece : pieces)
    for (size_t chunk : chunks) {
      bool used = false;
      std::string got =
          outcome(DecodeParallel(body, {.chunkBytes = chunk, .pieceBytes = piece, .used = &used}));
      kept += used;
      if (got != want) {
        ADD_FAILURE() << "pieces of " << piece << " B, chunks of " << chunk
                      << " B:\n  parallel:   " << got.substr(0, 300)
                      << "\n  sequential: " << want.substr(0, 300);
        return kept;
      }
    }
  return kept;
}

std::vector<size_t> everyPieceUpTo(size_t n) {
  std::vector<size_t> v;
  for (size_t i = 1; i <= n; ++i) v.push_back(i);
  return v;
}

struct Case {
  const char* name;
  std::string body;
  bool parallel;  // the parallel outcome is kept (the file is sound and far from every budget)
};

std::vector<Case> craftedFiles() {
  const std::string src = R"("sources":[{"server":"vc1","instanceId":"i1"}])";
  std::string deep = std::string(509, '[') + std::string(509, ']');
  std::string deeper = std::string(510, '[') + std::string(510, ']');
  return {
      {"escaped quotes and brackets in strings",
       R"({"schemaVersion":1,"vms":[{"name":"a\"],[{,b","notes":"\\"},{"name":"\\\"[x{","host":"h\\\\"},)"
       R"({"name":"},{\"\"]"}],"hosts":[{"name":"[\"]"}]})",
       true},
      {"numbers at every cut",
       R"({"schemaVersion":1,"vms":[{"vcpu":1234567,"cpuLimitMhz":-98765432101},{"vcpu":0},)"
       R"({"vcpu":9223372036854775807}],"source":{"duration":123456789012}})",
       true},
      {"UTF-8 of every length and invalid UTF-8",
       "{\"schemaVersion\":1,\"vms\":[{\"name\":\"\xc3\xa9\xe6\xbc\xa2\xf0\x9f\x98\x80\"},"
       "{\"name\":\"\xff\xfe bad "
       "\xc3\"},{\"notes\":\"\xe2\x84\xaa\"}],\"hosts\":[{\"name\":\"\xe6\xbc\xa2\"}]}",
       true},
      {"whitespace everywhere and null elements",
       "{ \"schemaVersion\" : 1 ,\n \"vms\" : [ \n{ \"name\" : \"a\" } ,\r\n\tnull , { } ] ,"
       " \"hosts\" : [ ] , \"clusters\" : [\n] , \"files\" : null }   ",
       true},
      {"escaped key naming a list and members that are not lists",
       R"({"schemaVersion":1,"\u0076ms":[{"name":"a"}],"comment":"[{,]","notCollected":["vms","b"],)"
       R"("unknown":[[1,2],{"a":[3]}],"source":{"server":"s","kind":"live"}})",
       true},
      {"many sources and origins", R"({"schemaVersion":1,)" + src + R"(,"vms":[{"name":"a","origin":"i1"}]})",
       true},
      {"bytes after the object", R"({"schemaVersion":1,"vms":[{"name":"a"}]} "]}{,[ garbage)", true},
      {"nesting at the depth limit", R"({"schemaVersion":1,"vms":[{"x":)" + deep + "}]}", true},
      {"nesting past the depth limit", R"({"schemaVersion":1,"vms":[{"x":)" + deeper + "}]}", false},
      {"a trailing comma in a list", R"({"schemaVersion":1,"vms":[{"name":"a"},]})", false},
      {"a leading comma in a list", R"({"schemaVersion":1,"vms":[,{"name":"a"}]})", false},
      {"a missing comma", R"({"schemaVersion":1,"vms":[{"name":"a"} {"name":"b"}]})", false},
      {"mismatched brackets", R"({"schemaVersion":1,"vms":[{"name":"a"}}})", false},
      {"a bracket closing an element", R"({"schemaVersion":1,"vms":[{"name":"a"],{}]})", false},
      {"an unterminated string", R"({"schemaVersion":1,"vms":[{"name":"a}]})", false},
      {"a wrong type in an element", R"({"schemaVersion":1,"vms":[{"name":"a"},{"vcpu":"2"}]})", false},
      {"a string as an element", R"({"schemaVersion":1,"vms":[{"name":"a"},"b"]})", false},
      {"a fraction in an integer field", R"({"schemaVersion":1,"vms":[{"vcpu":1.5}]})", false},
      {"a list key twice", R"({"schemaVersion":1,"vms":[{"name":"a"}],"VMS":[]})", false},
      {"a list given an object", R"({"schemaVersion":1,"vms":{}})", false},
      {"a version that is not supported", R"({"schemaVersion":2,"vms":[{"name":"a"}]})", true},
      {"an origin naming no source", R"({"schemaVersion":1,)" + src + R"(,"vms":[{"origin":"x"}]})", true},
      {"a cut-off file", R"({"schemaVersion":1,"vms":[{"name":"a"},{"name":"b")", false},
      {"not an object", R"([{"vms":[]}])", false},
      {"an empty file", "", false},
      {"65 members",
       [] {
         std::string b = R"({"schemaVersion":1,"vms":[{}])";
         for (int i = 0; i < 63; ++i) b += ",\"m" + std::to_string(i) + "\":0";
         return b + "}";
       }(),
       false},
  };
}

TEST(ParallelDecode, CraftedFilesReadAsTheSequentialReaderReadsThem) {
  for (const Case& c : craftedFiles()) {
    int kept = expectSameAsSequential(c.name, c.body, everyPieceUpTo(24), {1, 5, 40, 1 << 20});
    if (c.parallel)
      EXPECT_GT(kept, 0) << c.name << ": the parallel reader never kept its outcome";
    else
      EXPECT_EQ(kept, 0) << c.name << ": a read the sequential reader refuses was kept";
  }
}

TEST(ParallelDecode, BudgetsHoldExactlyAtTheirLimits) {
  // Records padded with an unknown member, so that they stay within the
  // memory a file of their size may take.
  const std::string pad = R"("pad":")" + std::string(200, 'p') + R"(")";
  const std::string vm = R"({"name":"v",)" + pad + "}";
  std::vector<Case> cases = {
      {"200,000 VMs", R"({"schemaVersion":1,"vms":[)" + repeat(vm, 200'000) + "]}", true},
      {"200,001 VMs", R"({"schemaVersion":1,"vms":[)" + repeat(vm, 200'001) + "]}", false},
      {"200,000 VMs in two lists",
       R"({"schemaVersion":1,"vms":[)" + repeat(vm, 100'000) + R"(],"hosts":[{}],"VMs":[)" +
           repeat(vm, 100'000) + "]}",
       false},
      {"1,999,999 files and a datastore",
       R"({"schemaVersion":1,"files":[)" + repeat(R"({"path":"p"})", 1'999'999) + R"(],"datastores":[{}]})",
       true},
      {"1,999,999 files and two datastores",
       R"({"schemaVersion":1,"files":[)" + repeat(R"({"path":"p"})", 1'999'999) +
           R"(],"datastores":[{},{}]})",
       false},
      {"5,000,000 nested elements",
       R"({"schemaVersion":1,"vms":[)" +
           repeat(R"({"name":"v",)" + pad + R"(,"x":[)" + repeat("0", 25) + "]}", 200'000) + "]}",
       true},
      {"one nested element too many",
       R"({"schemaVersion":1,"vms":[{"x":[0]},)" +
           repeat(R"({"name":"v",)" + pad + R"(,"x":[)" + repeat("0", 25) + "]}", 199'999) + R"(,{"x":[)" +
           repeat("0", 25) + "]}]}",
       false},
      {"an element past the step budget",
       R"({"schemaVersion":1,"vms":[{"name":"a"},{"notes":")" + std::string(kStepBytes, 'x') + R"("}]})",
       false},
      {"an element well within the step budget",
       R"({"schemaVersion":1,"vms":[{"name":"a"},{"notes":")" + std::string(kStepBytes / 2, 'x') + R"("}]})",
       true},
  };
  for (auto& c : testsupport::craftedScans()) cases.push_back({c.name, std::move(c.body), false});
  for (const Case& c : cases) {
    int kept = expectSameAsSequential(c.name, c.body, {4093}, {1 << 20, 100'003});
    if (c.parallel)
      EXPECT_GT(kept, 0) << c.name << ": " << outcome(DecodeSequential(c.body)).substr(0, 60);
    else
      EXPECT_EQ(kept, 0) << c.name;
  }
}

// The demo estate grown past the lengths the sequential reader reads in
// blocks, on a pool of several threads.
TEST(ParallelDecode, GrownDemoEstateReadsByteForByteAsTheSequentialReader) {
  Inventory inv = demo::Inventory(base::Time::unix(1732095000));
  const size_t demoFiles = inv.Files.size(), demoVMs = inv.VMs.size();
  for (size_t i = 0; inv.Files.size() < 140'000; ++i) {
    DatastoreFile f = inv.Files[i % demoFiles];
    f.Path += "-" + std::to_string(i);
    inv.Files.push_back(std::move(f));
  }
  for (size_t i = 0; inv.VMs.size() < 70'000; ++i) {
    VM v = inv.VMs[i % demoVMs];
    v.Name += "-" + std::to_string(i);
    inv.VMs.push_back(std::move(v));
  }
  const std::string file = EncodeScanFile(inv);
  const std::string want = outcome(DecodeSequential(file));
  ASSERT_EQ(want, file);
  for (size_t chunk : {size_t{4096}, kParallelChunk}) {
    bool used = false;
    auto got = DecodeParallel(file, {.chunkBytes = chunk, .pieceBytes = 65'537, .used = &used});
    EXPECT_TRUE(used) << chunk;
    EXPECT_TRUE(outcome(got) == want) << chunk;
  }
  auto viaDecode = Decode(file);
  EXPECT_TRUE(outcome(viaDecode) == want);
}

}  // namespace
}  // namespace km::inventory
