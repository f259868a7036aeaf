/*
 * Feeds JSON text to the scan reader and checks either the records it yields or the exact kind of
 * error. Text goes in three ways: whole to Decode, pulled by Decode through a ByteSource, or
 * pushed into a ScanDecoder with Write and ended with Finish. The tests pin the limits on
 * elements, nested values, bytes per step and memory by trying a body at or under a limit and one
 * beyond it. Most failures are judged by expectOutcome, which ties each Want to an error type or
 * message. Tests with a MemoryBudget also require that its use falls back to zero.
 */
#include "inventory/decode.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/pool.hpp"
#include "inventory/scan_writer.hpp"
#include "support/crafted_scans.hpp"
#include "support/proc.hpp"

namespace km::inventory {
namespace {

// OtherError stands for a failure that is none of TooLarge, BadSources or Version, so malformed
// JSON and wrong field types both land there without their message being pinned.
enum class Want { Ok, TooLarge, NotObject, NotArray, BadSources, Version, OtherError };

struct Case {
  const char* name;
  std::string body;
  Want want;
  int64_t version = 0;  // for Want::Version
};

using testsupport::repeat;

// Gives an object of exactly n members, counting schemaVersion: n = 64 adds m1 to m63. The added
// keys are unknown to the reader, which shows that ignored members count towards the limit of 64
// as well.
std::string withMembers(int n) {
  std::string b = R"({"schemaVersion":1)";
  for (int i = 1; i < n; ++i) b += ",\"m" + std::to_string(i) + "\":0";
  return b + "}";
}

// Returns nothing because the ASSERT macros need a void function. A failed ASSERT leaves only this
// helper, not the calling test, so later cases still run; the trace adds the case name to failures
// reported in here.
void expectOutcome(const base::Result<Inventory>& r, Want want, int64_t version, const std::string& name) {
  SCOPED_TRACE(name);
  if (want == Want::Ok) {
    EXPECT_TRUE(r) << r.error().message();
    return;
  }
  ASSERT_FALSE(r);
  const base::Error& e = r.error();
  switch (want) {
    case Want::TooLarge:
      EXPECT_TRUE(base::is(e, errScanTooLarge)) << e.message();
      EXPECT_EQ(e.message(), "this scan file is larger than Kestrelmark supports");
      break;
    case Want::NotObject:
      EXPECT_EQ(e.message(), "not a scan: expected a JSON object");
      break;
    case Want::NotArray:
      EXPECT_EQ(e.message(), "not a scan: expected a JSON array");
      break;
    case Want::BadSources:
      EXPECT_TRUE(base::is(e, errBadSources));
      EXPECT_EQ(e.message(), "this scan file's list of vCenters is not valid");
      break;
    case Want::Version: {
      const VersionError* v = base::as<VersionError>(e);
      ASSERT_NE(v, nullptr) << e.message();
      EXPECT_EQ(v->Got, version);
      EXPECT_EQ(e.message(), "unsupported scan file version " + std::to_string(version) + " (expected 1)");
      break;
    }
    case Want::OtherError:
      // The three typed errors are ruled out together, so a syntax or type error cannot pass for a
      // limit, a source or a version problem.
      EXPECT_FALSE(base::is(e, errScanTooLarge) || base::is(e, errBadSources) || base::as<VersionError>(e))
          << e.message();
      break;
    case Want::Ok:
      break;
  }
}

TEST(Decode, Cases) {
  const std::string v1 = R"("schemaVersion":1)";
  // Some rows depend on the order of checks. A null body reads as an empty inventory and fails on
  // version 0, while a vms object with no version fails as NotArray, because the list is refused
  // before the version is judged. A repeated top-level list is TooLarge in any letter case, even
  // when both values are null. A null list or element is accepted. 9223372036854775807 fits a
  // 64-bit integer, and one more is refused. 1.0 and 1e0 are refused as versions, since an integer
  // field takes no fraction or exponent.
  std::vector<Case> cases = {
      {"empty body", "", Want::OtherError},
      {"only whitespace", " \n\t", Want::OtherError},
      {"null body", "null", Want::Version, 0},
      {"array body", "[]", Want::NotObject},
      {"string body", R"("x")", Want::NotObject},
      {"bad string body", "\"ab\x01", Want::OtherError},
      {"number body", "1", Want::NotObject},
      {"truncated", R"({"schemaVersion":1,"vms":[{"name":"a")", Want::OtherError},
      {"malformed", R"({"schemaVersion":1,})", Want::OtherError},
      {"list as object", R"({"vms": {}})", Want::NotArray},
      {"list as string", R"({"schemaVersion":1,"hosts":"x"})", Want::NotArray},
      {"list as number", R"({"schemaVersion":1,"files":3})", Want::NotArray},
      {"null list", R"({"vms": null, "schemaVersion": 1})", Want::Ok},
      {"no version", R"({})", Want::Version, 0},
      {"version 2", R"({"schemaVersion":2})", Want::Version, 2},
      {"version null keeps earlier", R"({"schemaVersion":1,"schemaVersion":null})", Want::Ok},
      {"later version wins", R"({"schemaVersion":1,"schemaVersion":3})", Want::Version, 3},
      {"version as text", R"({"schemaVersion":"1"})", Want::OtherError},
      {"version 1.0", R"({"schemaVersion":1.0})", Want::OtherError},
      {"version 1e0", R"({"schemaVersion":1e0})", Want::OtherError},
      {"repeated list key", "{" + v1 + R"(,"vms":[],"vms":[]})", Want::TooLarge},
      {"repeated list key other case", "{" + v1 + R"(,"VMS":[],"vms":null})", Want::TooLarge},
      {"repeated null lists", "{" + v1 + R"(,"files":null,"Files":null})", Want::TooLarge},
      {"unknown key ignored", "{" + v1 + R"(,"comment":{"a":[1,{"b":null}]}})", Want::Ok},
      {"64 members", withMembers(64), Want::Ok},
      {"65 members", withMembers(65), Want::TooLarge},
      {"trailing garbage ignored", "{" + v1 + "} \xff{[", Want::Ok},
      {"element not an object", "{" + v1 + R"(,"vms":[1]})", Want::OtherError},
      {"null element", "{" + v1 + R"(,"vms":[null]})", Want::Ok},
      {"wrong field type", "{" + v1 + R"(,"vms":[{"vcpu":"4"}]})", Want::OtherError},
      {"fraction in integer", "{" + v1 + R"(,"vms":[{"vcpu":4.5}]})", Want::OtherError},
      {"integer too large", "{" + v1 + R"(,"vms":[{"vcpu":9223372036854775808}]})", Want::OtherError},
      {"integer at the limits",
       "{" + v1 + R"(,"vms":[{"vcpu":9223372036854775807,"memoryMb":-9223372036854775808}]})", Want::Ok},
      {"bool as number", "{" + v1 + R"(,"vms":[{"template":1}]})", Want::OtherError},
      {"bad time", "{" + v1 + R"(,"vms":[{"bootTime":"yesterday"}]})", Want::OtherError},
      {"time as number", "{" + v1 + R"(,"vms":[{"bootTime":0}]})", Want::OtherError},
      {"string list with number", "{" + v1 + R"(,"notCollected":[1]})", Want::OtherError},
      {"reasons as list", "{" + v1 + R"(,"notCollectedReasons":["a"]})", Want::OtherError},
      {"too deep", "{" + v1 + R"(,"x":)" + std::string(600, '[') + std::string(600, ']') + "}",
       Want::OtherError},
      {"duplicate instance ids",
       "{" + v1 + R"(,"sources":[{"instanceId":"a","server":"x"},{"instanceId":"a","server":"y"}]})",
       Want::BadSources},
      {"instance id equal to other server",
       "{" + v1 + R"(,"sources":[{"server":"a"},{"instanceId":"a","server":"y"}]})", Want::BadSources},
      {"source without key", "{" + v1 + R"(,"sources":[{"kind":"live"}]})", Want::BadSources},
      {"origin names no source", "{" + v1 + R"(,"sources":[{"server":"a"}],"vms":[{"origin":"b"}]})",
       Want::BadSources},
      {"origin names a source", "{" + v1 + R"(,"sources":[{"server":"a"}],"vms":[{"origin":"a"}]})",
       Want::Ok},
      {"origin without sources", "{" + v1 + R"(,"filesUnlisted":[{"origin":"a"}]})", Want::BadSources},
      {"11 sources", "{" + v1 + R"(,"sources":[)" + repeat("{}", 11) + "]}", Want::TooLarge},
  };
  for (const auto& c : cases) {
    auto whole = Decode(c.body);
    expectOutcome(whole, c.want, c.version, c.name);
    // Pushed a byte at a time, the outcome is the same.
    ScanDecoder dec;
    // The loop stops at the first Write that fails, and Finish then has to report that error. The
    // empty body makes no Write call at all, so there Finish alone finds the failure.
    for (size_t i = 0; i < c.body.size() && dec.Write(c.body.substr(i, 1)); ++i) {
    }
    auto bytewise = dec.Finish();
    ASSERT_EQ(bytewise.has_value(), whole.has_value()) << c.name;
    if (!whole) {
      // Comparing messages as well as success shows that the place where the input is cut does not
      // change which error is found first.
      EXPECT_EQ(bytewise.error().message(), whole.error().message()) << c.name;
    }
  }
}

TEST(Decode, ListBudgets) {
  // Records with a little text each, so that the element budget decides
  // rather than the memory they take against the file's size.
  const std::string head = R"({"schemaVersion":1,"vms":[)";
  const std::string vm = R"({"name":"vm-000000","powerState":"poweredOn","guestId":"other"})";
  // The limits are inclusive: 200,000 VMs are read and one more is refused. The same pattern holds
  // for clusters at 2,000.
  expectOutcome(Decode(head + repeat(vm, 200'000) + "]}"), Want::Ok, 0, "200000 VMs");
  expectOutcome(Decode(head + repeat(vm, 200'001) + "]}"), Want::TooLarge, 0, "200001 VMs");
  const std::string hosts = R"({"schemaVersion":1,"hosts":[)";
  // Null elements count like records, so 20,001 of them exceed the limit for hosts although they
  // carry no data.
  expectOutcome(Decode(hosts + repeat("null", 20'001) + "]}"), Want::TooLarge, 0, "20001 hosts");
  const std::string clusters = R"({"schemaVersion":1,"clusters":[)";
  expectOutcome(Decode(clusters + repeat("{}", 2'000) + "]}"), Want::Ok, 0, "2000 clusters");
  expectOutcome(Decode(clusters + repeat("{}", 2'001) + "]}"), Want::TooLarge, 0, "2001 clusters");
}

TEST(Decode, SharedBudgetOfTheSmallerLists) {
  // The two lists draw on one budget of 2,000,000 elements. With 1,999,999 unlisted entries, one
  // datastore fills it exactly and a second one exceeds it, though neither list is over the limit
  // by itself.
  std::string body = R"({"schemaVersion":1,"filesUnlisted":[)" + repeat(R"({"name":"ds"})", 1'999'999) +
                     R"(],"datastores":[{})";
  expectOutcome(Decode(body + "]}"), Want::Ok, 0, "1999999 + 1");
  expectOutcome(Decode(body + ",{}]}"), Want::TooLarge, 0, "1999999 + 2");
}

TEST(Decode, StepBudget) {
  // One element larger than 16 MiB.
  std::string big(17 << 20, 'a');
  // A step ends with an element, so a single name of 17 MiB cannot be split and passes the limit
  // of 16 MiB.
  expectOutcome(Decode(R"({"schemaVersion":1,"vms":[{"name":")" + big + R"("}]})"), Want::TooLarge, 0,
                "17 MiB element");
  // Whitespace counts too.
  expectOutcome(Decode(R"({"schemaVersion":1,)" + std::string(17 << 20, ' ') + R"("vms":[]})"),
                Want::TooLarge, 0, "17 MiB of whitespace");
  // Many elements adding up to more than 16 MiB are fine: each is a step.
  std::string name(1 << 20, 'b');
  std::string elem = R"({"name":")" + name + R"("})";
  // 20 elements of 1 MiB come to over 20 MiB in all, yet none is near the limit alone.
  auto r = Decode(R"({"schemaVersion":1,"vms":[)" + repeat(elem, 20) + "]}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->VMs.size(), 20u);
  // An element just under the budget is fine.
  std::string almost((16 << 20) - (1 << 17), 'c');
  // The name is 128 KiB short of 16 MiB, which leaves room for the braces and the key around it.
  expectOutcome(Decode(R"({"schemaVersion":1,"vms":[{"name":")" + almost + R"("}]})"), Want::Ok, 0,
                "just under");
}

TEST(Decode, NestedBudget) {
  // Top-level members count their arrays' elements and objects' members; list
  // elements count their arrays' elements only, known fields or not.
  std::string members;
  // The values are empty objects, so each of the million members adds exactly one to the count and
  // nothing below it.
  for (int i = 0; i < 1'000'000; ++i) members += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":{}";
  // The sum is 1,000,000 members of c, 3,999,998 elements of x and 1 disk, or 4,999,999. The two
  // VMs and the disk's label are not counted; counting them would already pass the limit.
  std::string body = R"({"schemaVersion":1,"c":{)" + members + R"(},"vms":[{"x":[)" + repeat("0", 3'999'998) +
                     R"(]},{"disks":[{"label":"a"})";
  // The single member of source brings the total to 5,000,000, which is still allowed. Coming
  // last, it also shows that the count runs across the whole file.
  expectOutcome(Decode(body + R"(]}],"source":{"server":"x"}})"), Want::Ok, 0, "5000000");
  // One more disk makes 5,000,001. The disk is empty, so it is the array element that counts, not
  // what it holds.
  expectOutcome(Decode(body + R"(,{}]}],"source":{"server":"x"}})"), Want::TooLarge, 0, "5000001");
}

TEST(Decode, GeneralRules) {
  // One document gathers the rules for keys and repeated values. Keys match in any letter case,
  // but underscores matter, so power_state is unknown and leaves PowerState alone. A repeated
  // object merges into the earlier one, a repeated scalar takes the later value, and a repeated
  // list inside a record replaces the earlier list. That differs from a repeated top-level list,
  // which is refused.
  auto r =
      Decode(R"({"SCHEMAVERSION":1,"Source":{"Server":"a","kind":"live"},"source":{"kind":"demo"},)"
             R"("vms":[{"NAME":"x","name":"y","power_state":"on","PowerState":"poweredOn","extra":[1,2],)"
             R"("snapshots":[{"memory":true},{"memory":null},{"memory":false}],"nics":null,"disks":[],)"
             R"("tools":{"status":"toolsOk"},"tools":{"version":"12"},"tools":null,)"
             R"("annotation":"bad )"
             "\xff\xfe"
             R"( end","bootTime":"2024-03-01T08:15:30.123456789-05:30"}],)"
             R"("notCollectedReasons":{"a":"1"},"notCollectedReasons":{"b":"2","a":null},)"
             R"("notCollected":["x"],"notCollected":null,)"
             "\"\xE2\x84\xAAind\":0,"  // KELVIN SIGN folds to k: an unknown top-level "kind"
             R"("hosts":[{"ſerver":1,"nics":[{"device":"vmnic0"}],"nics":[{"device":"vmnic1"},{}]}]})");
  ASSERT_TRUE(r) << r.error().message();
  // Server comes from the first source object and Kind from the second: the later object
  // overwrites only the fields it names.
  EXPECT_EQ(r->Source.Server, "a");
  EXPECT_EQ(r->Source.Kind, "demo");
  ASSERT_EQ(r->VMs.size(), 1u);
  const VM& vm = r->VMs[0];
  EXPECT_EQ(vm.Name, "y");
  EXPECT_EQ(vm.PowerState, "poweredOn");
  ASSERT_EQ(vm.Snapshots.size(), 3u);
  EXPECT_EQ(vm.Snapshots[0].Memory, std::optional<bool>(true));
  // Null leaves the optional unset, which is not the same as false in the third snapshot.
  EXPECT_FALSE(vm.Snapshots[1].Memory.has_value());
  EXPECT_EQ(vm.Snapshots[2].Memory, std::optional<bool>(false));
  // A list keeps the difference between null and []: nics is absent, while disks is present and
  // empty. The writer relies on this to give back the same text.
  EXPECT_FALSE(vm.NICs.present());
  EXPECT_TRUE(vm.Disks.present());
  // Status and Version come from two separate tools objects, and the null after them clears
  // neither.
  EXPECT_EQ(vm.Tools.Status, "toolsOk");
  EXPECT_EQ(vm.Tools.Version, "12");
  // Each of the two invalid bytes becomes its own U+FFFD; they are not joined into one, and they
  // do not fail the file.
  EXPECT_EQ(vm.Annotation, "bad \xEF\xBF\xBD\xEF\xBF\xBD end");
  // All nine digits of the fraction and the original offset survive; the time is not turned into
  // UTC.
  EXPECT_EQ(vm.BootTime.rfc3339(), "2024-03-01T08:15:30.123456789-05:30");
  // Maps merge by key like objects, but a null value is stored as empty text: a loses its "1" and
  // keeps its place.
  EXPECT_EQ(r->NotCollectedReasons, (std::map<std::string, std::string>{{"a", ""}, {"b", "2"}}));
  // Null after a filled list clears it, whereas null after an object or the version changes
  // nothing.
  EXPECT_FALSE(r->NotCollected.present());
  ASSERT_EQ(r->Hosts.size(), 1u);
  ASSERT_EQ(r->Hosts[0].NICs.size(), 2u);
  // Only the second nics array is left; merging the two would have put vmnic0 first and given
  // three entries.
  EXPECT_EQ(r->Hosts[0].NICs[0].Device, "vmnic1");
}

TEST(Decode, KelvinAndLongSFoldToAsciiKeys) {
  // The literals are split after \xBF because the next letter, e, is a hex digit and would be
  // taken into the escape.
  auto r = Decode(
      "{\"schemaVersion\":1,\"source\":{\"\xE2\x84\xAAIND\":\"live\",\"\xC5\xBF"
      "erver\":\"vc\"},"
      "\"vm\xC5\xBF\":[{}],\"hoſts\":null}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Source.Kind, "live");
  EXPECT_EQ(r->Source.Server, "vc");
  // The folding holds for top-level list names as well as for fields inside a record.
  EXPECT_EQ(r->VMs.size(), 1u);
  // Other non-ASCII letters do not fold to ASCII keys.
  auto u = Decode(
      "{\"schemaVersion\":1,\"source\":{\"\xC3\x9A"
      "erver\":\"vc\"}}");
  // The unmatched key is ignored like any unknown one, so the file is accepted and Server stays
  // unset.
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Source.Server, "");
}

// Encoding the decoded inventory again must give the same file for each read size, so a key,
// number or escape cut between two reads cannot change the result.
TEST(Decode, StreamsFromAPullSource) {
  Inventory inv;
  inv.SchemaVersion = 1;
  inv.VMs.resize(50);
  for (size_t i = 0; i < inv.VMs.size(); ++i) {
    // Name lengths grow by 37 per VM, up to 1,813 added letters, so record boundaries fall at
    // varied places within the 4,096-byte reads.
    inv.VMs[i].Name = "vm-" + std::to_string(i) + std::string(i * 37, 'x');
    inv.VMs[i].Disks.resize(i % 3);
  }
  std::string file = EncodeScanFile(inv);
  for (size_t step : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
    size_t pos = 0;
    auto r = Decode(base::Context::background(), [&](char* buf, size_t cap) -> base::Result<size_t> {
      // The read is bounded by the reader's buffer, the step and what is left. Once all is handed
      // out n is 0, which marks the end of the data.
      size_t n = std::min({cap, step, file.size() - pos});
      std::copy_n(file.data() + pos, n, buf);
      pos += n;
      return n;
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(EncodeScanFile(*r), file) << step;
  }
  // Pushed in chunks of any size.
  ScanDecoder dec;
  // substr shortens the last piece by itself. The newline after the closing brace is pushed too
  // and must be accepted.
  for (size_t i = 0; i < file.size(); i += 3) ASSERT_TRUE(dec.Write(std::string_view(file).substr(i, 3)));
  auto r = dec.Finish();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->VMs.size(), 50u);
}

TEST(Decode, RepeatedTimesAndBadTimes) {
  // A time equal to the one before, a different one, and one that is not a
  // time even when it follows a good one (or is the first).
  const std::string head = R"({"schemaVersion":1,"vms":[)";
  // The third time shows the same clock reading as its neighbours with another offset, so a reader
  // that compared only date and time would get it wrong. The fourth goes back to the first form.
  auto r = Decode(head + R"({"bootTime":"2025-01-02T03:04:05Z"},{"bootTime":"2025-01-02T03:04:05Z"},)" +
                  R"({"bootTime":"2025-01-02T03:04:05-05:00"},{"bootTime":"2025-01-02T03:04:05Z"}]})");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->VMs.size(), 4u);
  EXPECT_EQ(r->VMs[1].BootTime.rfc3339(), "2025-01-02T03:04:05Z");
  EXPECT_EQ(r->VMs[2].BootTime.rfc3339(), "2025-01-02T03:04:05-05:00");
  EXPECT_EQ(r->VMs[3].BootTime.rfc3339(), "2025-01-02T03:04:05Z");
  for (const char* vms :
       {R"({"bootTime":""}]})", R"({"bootTime":"2025-01-02T03:04:05Z"},{"bootTime":""}]})"}) {
    // The second input puts the bad value right after a good time, so the earlier result must not
    // be reused for it. The error names the field and quotes the text.
    auto bad = Decode(head + vms);
    ASSERT_FALSE(bad) << vms;
    EXPECT_EQ(bad.error().message(), R"(field "bootTime": parsing time "" as RFC 3339)") << vms;
  }
}

TEST(Decode, StopsAfterTheTopLevelObject) {
  std::string file = R"({"schemaVersion":1})";
  size_t pulls = 0;
  // The first pull returns the complete object. The second would return an error, so Decode
  // succeeds only if it stops at the closing brace without looking for the end of the input.
  auto r = Decode(base::Context::background(), [&](char* buf, size_t cap) -> base::Result<size_t> {
    ++pulls;
    if (pulls == 1) {
      std::copy(file.begin(), file.end(), buf);
      return file.size();
    }
    EXPECT_LE(cap, size_t{1});  // never reached
    return base::fail("read past the end");
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(pulls, 1u);
}

TEST(Decode, SourceErrorsAndCancellationArePassedOn) {
  auto r = Decode(base::Context::background(),
                  [](char*, size_t) -> base::Result<size_t> { return base::fail("connection reset"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connection reset");
  auto ctx = base::Context::background().child();
  // Cancelled before reading starts. The source never ends and repeats an opening brace, so a
  // reader that ignored the context would report a syntax error instead of errCanceled.
  ctx.cancel();
  auto c = Decode(ctx, [](char* buf, size_t) -> base::Result<size_t> {
    buf[0] = '{';
    return 1;
  });
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::is(c.error(), base::errCanceled));
}

TEST(Decode, ErrorIsStickyAndNothingIsKept) {
  ScanDecoder dec;
  EXPECT_TRUE(dec.Write(R"({"schemaVersion":1,"vms":[{"name":"a"},)"));
  // An element has to start here, so x is a syntax error.
  EXPECT_FALSE(dec.Write("x"));
  // Without the x, this piece would complete a valid file. It is refused because the decoder stays
  // failed after its first error, and Finish fails as well.
  EXPECT_FALSE(dec.Write("{}]}"));
  EXPECT_FALSE(dec.Finish());
}

// Hands out `data` in 64 KiB pieces, as an HTTP body arrives.
ByteSource pullFrom(std::string_view data) {
  // The lambda is mutable because it carries its own read position from call to call. It holds
  // only a view, so the text must outlive the source. At the end n is 0.
  return [data, at = size_t{0}](char* buf, size_t cap) mutable -> base::Result<size_t> {
    size_t n = std::min({cap, size_t{65536}, data.size() - at});
    std::memcpy(buf, data.data() + at, n);
    at += n;
    return n;
  };
}

// Lists longer than the reader's block of records (65,536) are read in
// blocks and joined when they end, on the pool or, with a parallelism of one,
// on the reader's thread: every record arrives, in order, whole.
TEST(Decode, LongListsKeepEveryRecordInOrder) {
  // Both lists need several blocks and end in a partial one: 140,000 is two blocks of 65,536 and
  // 8,928 more, 200,000 is three and 3,392 more.
  constexpr size_t kVMs = 140'000, kFiles = 200'000;
  std::string file = R"({"schemaVersion":1,"vms":[)";
  for (size_t i = 0; i < kVMs; ++i)
    file += fmt::format(R"({}{{"name":"vm-{}","vcpu":{},"disks":[{{"label":"disk-{}"}}]}})", i ? "," : "", i,
                        i % 64, i);
  file += R"(],"hosts":[{"name":"esx"}],"files":[)";
  for (size_t i = 0; i < kFiles; ++i)
    file += fmt::format(R"({}{{"datastore":"ds","path":"vm-{}/vm-{}-with-a-longer-name.vmdk"}})",
                        i ? "," : "", i, i);
  file += "]}";
  base::Pool& pool = base::Pool::shared();
  // A parallelism of one takes the path without the pool; the pool's own size takes the one where
  // blocks are joined on it.
  for (size_t threads : {size_t{1}, pool.size()}) {
    SCOPED_TRACE(threads);
    pool.setParallelism(threads);
    MemoryBudget budget;
    {
      auto r = Decode(base::Context::background(), pullFrom(file), &budget);
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(r->VMs.size(), kVMs);
      ASSERT_EQ(r->Files.size(), kFiles);
      // Mismatches are counted instead of checked one by one, so a fault in ordering gives one
      // failure and not hundreds of thousands.
      size_t wrong = 0;
      for (size_t i = 0; i < kVMs; ++i) {
        const VM& vm = r->VMs[i];
        if (vm.Name != "vm-" + std::to_string(i) || vm.VCPU != static_cast<int64_t>(i % 64) ||
            vm.Disks.size() != 1 || vm.Disks[0].Label != "disk-" + std::to_string(i))
          ++wrong;
      }
      for (size_t i = 0; i < kFiles; ++i)
        if (r->Files[i].Path != fmt::format("vm-{}/vm-{}-with-a-longer-name.vmdk", i, i)) ++wrong;
      EXPECT_EQ(wrong, 0u);
      EXPECT_EQ(r->Hosts.size(), 1u);
      // The result is still alive here, so its records are no longer charged to the budget once
      // Decode has returned.
      EXPECT_EQ(budget.used(), 0);
    }
    // Failing after a long list has ended (its join may still be running)
    // and in the middle of the next one: nothing is kept.
    std::string broken = file.substr(0, file.size() - 1000) + "}";
    auto bad = Decode(base::Context::background(), pullFrom(broken), &budget);
    EXPECT_FALSE(bad);
    // Reaching zero also requires that the blocks of the finished VM list are given back on the
    // failing path.
    EXPECT_EQ(budget.used(), 0);
  }
  // The pool is shared, so it is left at its own size for tests that run later in the same
  // process.
  pool.setParallelism(pool.size());
}

TEST(Decode, MemoryBudgetRefusesFilesThatDecodeFarBeyondTheirSize) {
  // Within every element budget, yet the records would take gigabytes.
  std::vector<Case> cases;
  for (auto& c : testsupport::craftedScans()) cases.push_back({c.name, std::move(c.body), Want::TooLarge});
  // A small file of bare records stays within the allowance every file has.
  cases.push_back(
      {"10,000 empty VMs", R"({"schemaVersion":1,"vms":[)" + repeat("{}", 10'000) + "]}", Want::Ok});
  for (const auto& c : cases) {
    // The peak is reset for each case and measured against the resident size just before decoding,
    // so neither earlier cases nor the bodies already in memory count.
    testsupport::resetPeak();
    int64_t before = testsupport::procStatus("VmRSS");
    MemoryBudget budget;
    expectOutcome(Decode(base::Context::background(), pullFrom(c.body), &budget), c.want, 0, c.name);
    // Holds for refused and accepted files alike: no charge may remain after Decode returns.
    EXPECT_EQ(budget.used(), 0) << c.name;
    // Compares the budget with what the process really used: the growth of its peak has to stay
    // below the limit, not just the reader's own count.
    EXPECT_LT(testsupport::procStatus("VmHWM") - before, budget.limit()) << c.name;
  }
}

TEST(Decode, ReadersSharingABudgetStayWithinItTogether) {
  // Each file alone fits the budget; read side by side, they do not.
  const std::string name(2000, 'n');
  const std::string file =
      R"({"schemaVersion":1,"vms":[)" + repeat(R"({"name":")" + name + R"("})", 12'000) + "]}";
  // The limit is 50,331,648 bytes. The names of one file take 24,000,000 and those of two files
  // 48,000,000, which leaves about 97 bytes for anything else in each of the 24,000 records.
  MemoryBudget budget(int64_t{48} << 20);
  {
    ScanDecoder alone(&budget);
    ASSERT_TRUE(alone.Write(file));
    EXPECT_TRUE(alone.Finish());
  }
  // The budget must be empty again before the second half, or the two readers would start with
  // less than the full limit.
  EXPECT_EQ(budget.used(), 0);

  ScanDecoder a(&budget), b(&budget);
  bool okA = true, okB = true;
  int64_t most = 0;
  // Pieces of 64 KiB alternate between the readers so that both hold records at the same time. A
  // reader that has failed gets no more input, and the loop ends early if both fail.
  for (size_t at = 0; at < file.size() && (okA || okB); at += 65536) {
    if (okA) okA = static_cast<bool>(a.Write(std::string_view(file).substr(at, 65536)));
    if (okB) okB = static_cast<bool>(b.Write(std::string_view(file).substr(at, 65536)));
    most = std::max(most, budget.used());
  }
  // At least one reader must be refused. The other may still finish, so the test does not say
  // which one fails.
  EXPECT_FALSE(okA && okB);
  EXPECT_LE(most, budget.limit());
  auto ra = a.Finish(), rb = b.Finish();
  // If a failed, its error is checked; otherwise b must have failed, and for the same reason.
  EXPECT_TRUE(!ra ? base::is(ra.error(), errScanTooLarge) : !rb && base::is(rb.error(), errScanTooLarge));
}

TEST(CountElems, CountsElementsOfEveryContainer) {
  // With objects set, the members of objects count as well as the elements of arrays; without it,
  // only array elements do.
  struct C {
    const char* raw;
    bool objects;
    int64_t want;
  };
  // In [1, [2, 3], [], {"a": [4]}] the outer array has 4 elements, the inner ones 2 and 1, so 7;
  // the member a makes it 8 when objects count. Brackets, commas and escaped quotes inside strings
  // must not be counted, and a bare number contains nothing.
  const C cases[] = {
      {R"({"name":"a","disks":[{"label":"1"},{"label":"2"}],"nics":[]})", false, 2},
      {R"({"kind":"","server":"","fullName":"","version":"","build":"","apiVersion":"","apiType":"",)"
       R"("instanceId":"","collectedAt":"","duration":0,"username":"u"})",
       true, 11},
      {R"([1, [2, 3], [], {"a": [4]}])", false, 4 + 2 + 1},
      {R"([1, [2, 3], [], {"a": [4]}])", true, 4 + 2 + 1 + 1},
      {R"(["[,]", "\"[", {"x,y": "]"}])", false, 3},
      {" [ ] ", false, 0},
      {"[ 1 , 2 ]", false, 2},
      {"7", true, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(countElems(c.raw, c.objects), c.want) << c.raw;
}

}  // namespace
}  // namespace km::inventory
