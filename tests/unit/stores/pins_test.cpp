/*
 * Checks the store that keeps one certificate fingerprint per server name in a JSON file or in
 * memory. Reading tells four cases apart: a missing file gives no pins and no error, a bad entry
 * is dropped, a corrupt file is an error that the next set clears by writing anew, and an
 * unreadable file is an error that also stops set. Writing is stricter than reading and refuses a
 * bad key or fingerprint. The tests work on real files in a temporary folder and check names,
 * modes and exact contents.
 */
#include "stores/pins.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "stores/files.hpp"
#include "unit/stores/temp_dir.hpp"

namespace km::stores::pins {
namespace {

using testing::names;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// A canonical fingerprint made from one number.
std::string fp(unsigned n) {
  std::string out;
  // 32 pairs of hexadecimal digits with 31 colons between them make 95 characters.
  for (int i = 0; i < 32; ++i) {
    if (i) out.push_back(':');
    // Each byte is 7 above the one before and wraps at 256, so fp(1) begins 01:08:0F. Numbers that
    // differ by 256 give the same fingerprint.
    out += fmt::format("{:02X}", (n + static_cast<unsigned>(i) * 7) & 0xFF);
  }
  return out;
}

// Begins with AB, so its lowercase form really differs from it.
const std::string kFP = fp(0xAB);

TEST(CanonicalFingerprint, OnlyTheCanonicalForm) {
  EXPECT_TRUE(canonicalFingerprint(kFP));
  std::string lower = base::asciiLower(kFP);
  EXPECT_FALSE(canonicalFingerprint(lower));
  std::string bare;
  for (char c : kFP)
    if (c != ':') bare.push_back(c);
  EXPECT_FALSE(canonicalFingerprint(bare));
  EXPECT_FALSE(canonicalFingerprint(""));
  EXPECT_FALSE(canonicalFingerprint(kFP + ":00"));
  // The space replaces the first digit, so the length is still right and only the characters are
  // wrong.
  EXPECT_FALSE(canonicalFingerprint(" " + kFP.substr(1)));
}

TEST(PinStore, SetWritesOwnerOnlyFileAtomically) {
  TempDir tmp;
  // Neither folder exists yet, so set has to create both, and the modes of both are checked below.
  std::string dir = tmp / "config/kestrelmark";
  Store store(dir + "/pins.json", canonicalFingerprint);
  EXPECT_EQ(store.get("vc01.example:443").value(), "");
  ASSERT_TRUE(store.set("vc01.example:443", kFP));
  // Added second but expected first in the file: pins are written in key order, not in the order
  // of setting.
  ASSERT_TRUE(store.set("a-first", fp(1)));
  EXPECT_EQ(store.get("vc01.example:443").value(), kFP);

  // A leftover temporary file would show up here as a second name.
  EXPECT_EQ(names(dir), std::vector<std::string>{"pins.json"});
  EXPECT_EQ(testing::mode(dir), 0700u);
  EXPECT_EQ(testing::mode(tmp / "config"), 0700u);
  EXPECT_EQ(testing::mode(dir + "/pins.json"), 0600u);
  EXPECT_EQ(readFile(dir + "/pins.json").value(), "{\n  \"version\": 1,\n  \"pins\": {\n    \"a-first\": \"" +
                                                      fp(1) + "\",\n    \"vc01.example:443\": \"" + kFP +
                                                      "\"\n  }\n}\n");
  EXPECT_EQ(encode({}), "{\n  \"version\": 1,\n  \"pins\": {}\n}\n");
}

// A key may have 1 to 300 characters. The fingerprint cut to 92 characters is 31 whole pairs, well
// formed but one byte short.
TEST(PinStore, RefusesBadKeysAndFingerprints) {
  TempDir tmp;
  Store store(tmp / "pins.json", canonicalFingerprint);
  std::string lower = base::asciiLower(kFP);
  struct Case {
    std::string key, fingerprint;
  } bad[] = {
      {"", kFP}, {std::string(301, 'k'), kFP}, {"vc01", lower}, {"vc01", kFP.substr(0, 92)}, {"vc01", ""}};
  for (const Case& c : bad) {
    auto r = store.set(c.key, c.fingerprint);
    ASSERT_FALSE(r) << c.key;
    EXPECT_TRUE(base::is(r.error(), errInvalidPin));
  }
  auto r = store.set("say \"hi\"\n", "x");
  ASSERT_FALSE(r);
  // The message quotes the key and escapes quotes and line breaks, so the text stays on one line.
  EXPECT_EQ(r.error().message(), "not a server and fingerprint: \"say \\\"hi\\\"\\n\"");
  // None of the refused calls created the file.
  EXPECT_FALSE(readFile(tmp / "pins.json"));
  EXPECT_TRUE(store.set(std::string(300, 'k'), kFP));
}

TEST(PinStore, ReadsLenientlyAndDropsBadEntries) {
  TempDir tmp;
  std::string path = tmp / "pins.json";
  std::string lower = base::asciiLower(kFP);
  // An unknown version, extra members and other letter case in member names are accepted. Of the
  // four pins only vc01 is taken: vc02 is in lower case, one key is empty and one is 301
  // characters long.
  writeFile(path, "{\"Version\": 7, \"extra\": [1, {}], \"Pins\": {\"vc01\": \"" + kFP + "\", \"vc02\": \"" +
                      lower + "\", \"\": \"" + kFP + "\", \"" + std::string(301, 'k') + "\": \"" + kFP +
                      "\"}}");
  Store store(path, canonicalFingerprint);
  EXPECT_EQ(store.get("vc01").value(), kFP);
  EXPECT_EQ(store.get("vc02").value(), "");
  EXPECT_EQ(store.all().value().size(), 1u);

  // Rewriting drops what was not taken.
  ASSERT_TRUE(store.set("vc03", fp(3)));
  EXPECT_EQ(store.all().value(), (std::map<std::string, std::string>{{"vc01", kFP}, {"vc03", fp(3)}}));

  // A file holding JSON null is valid and holds no pins.
  writeFile(path, "null\n");
  EXPECT_EQ(store.get("vc01").value(), "");
}

TEST(PinStore, SizeLimit) {
  TempDir tmp;
  std::string path = tmp / "pins.json";
  std::string body = "{\"pins\": {\"vc01\": \"" + kFP + "\"}}";
  // Trailing spaces are valid JSON and bring the file to exactly the limit, which is still read.
  // One more space below makes it too large.
  writeFile(path, body + std::string(kMaxFileBytes - body.size(), ' '));
  Store store(path, canonicalFingerprint);
  EXPECT_EQ(store.get("vc01").value(), kFP);

  writeFile(path, body + std::string(kMaxFileBytes - body.size() + 1, ' '));
  auto r = store.get("vc01");
  ASSERT_FALSE(r);
  EXPECT_TRUE(isCorrupt(r.error()));
  EXPECT_EQ(r.error().message(), path + " is larger than 1048576 bytes; ignored");
}

TEST(PinStore, CorruptFileIsReplacedBySet) {
  TempDir tmp;
  std::string path = tmp / "pins.json";
  Store store(path, canonicalFingerprint);
  // The contents are a cut-off object, an array at the top, pins that are not an object, and a
  // fingerprint that is a number. A wrong type spoils the whole file, unlike a malformed
  // fingerprint string, which costs only its own entry.
  for (std::string content : {"{\"pins\": {\"vc01\": \"" + kFP + "\"", std::string("[1]"),
                              std::string("{\"pins\": 3}"), std::string("{\"pins\": {\"vc01\": 5}}")}) {
    writeFile(path, content);
    auto r = store.get("vc01");
    ASSERT_FALSE(r) << content;
    ASSERT_TRUE(isCorrupt(r.error())) << content;
    EXPECT_TRUE(r.error().message().starts_with(path + " is not valid; ignored: ")) << r.error().message();
    ASSERT_TRUE(store.set("vc02", fp(2)));
    // Nothing is carried over from the corrupt file, so the new pin stands alone.
    EXPECT_EQ(store.all().value(), (std::map<std::string, std::string>{{"vc02", fp(2)}}));
  }

  // A folder in place of the file: corrupt, and the write cannot replace it.
  std::string dirPath = tmp / "sub/pins.json";
  // Creates pins.json itself as a folder.
  std::filesystem::create_directories(dirPath);
  Store onDir(dirPath, canonicalFingerprint);
  auto r = onDir.get("vc01");
  ASSERT_FALSE(r);
  EXPECT_TRUE(isCorrupt(r.error()));
  EXPECT_EQ(r.error().message(), dirPath + " is not a regular file; ignored");
  EXPECT_FALSE(onDir.set("vc01", kFP));
  EXPECT_EQ(names(tmp / "sub"), std::vector<std::string>{"pins.json"});  // no temporary file left
}

TEST(PinStore, UnreadableFileIsNotCorruptAndNothingIsWritten) {
  TempDir tmp;
  // A plain file stands where the parent folder should be, so the path cannot be opened. That must
  // not pass for a missing file, nor for a corrupt one that may be overwritten.
  writeFile(tmp / "blocker", "a file where a folder should be");
  Store store(tmp / "blocker/pins.json", canonicalFingerprint);
  auto r = store.get("vc01");
  ASSERT_FALSE(r);
  EXPECT_FALSE(isCorrupt(r.error()));
  auto s = store.set("vc01", kFP);
  ASSERT_FALSE(s);
  EXPECT_FALSE(isCorrupt(s.error()));
  EXPECT_EQ(readFile(tmp / "blocker").value(), "a file where a folder should be");
}

TEST(PinStore, AtMostAThousandPins) {
  TempDir tmp;
  std::string path = tmp / "pins.json";
  std::string body = "{\"pins\": {";
  // One valid pin more than the limit; the four-digit numbers keep the keys distinct.
  for (unsigned i = 0; i < 1001; ++i) body += fmt::format("{}\"vc{:04d}\": \"{}\"", i ? "," : "", i, fp(i));
  body += "}}";
  writeFile(path, body);
  Store store(path, canonicalFingerprint);
  auto all = store.all().value();
  // Reading keeps 1000 and drops the surplus without an error.
  ASSERT_EQ(all.size(), 1000u);

  auto r = store.set("new-server", kFP);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), errTooManyPins));
  EXPECT_EQ(r.error().message(), "too many trusted certificates are saved; remove some from the file");

  // Changing the fingerprint of a server already held adds no pin, so it works even when the store
  // is full.
  const std::string held = all.begin()->first;
  ASSERT_TRUE(store.set(held, kFP));
  EXPECT_EQ(store.get(held).value(), kFP);
  EXPECT_EQ(store.all().value().size(), 1000u);
}

TEST(PinStore, MemoryOnly) {
  auto store = Store::memory(canonicalFingerprint);
  // An empty path marks a store without a file.
  EXPECT_EQ(store->path(), "");
  EXPECT_EQ(store->get("vc01").value(), "");
  ASSERT_TRUE(store->set("vc01", kFP));
  ASSERT_TRUE(store->set("vc01", fp(9)));
  EXPECT_EQ(store->get("vc01").value(), fp(9));
  // vc01 already takes one place, so the count starts at 1 and ends with the store exactly full.
  for (unsigned i = 1; i < kMaxPins; ++i) ASSERT_TRUE(store->set(fmt::format("h{}", i), kFP));
  EXPECT_TRUE(base::is(store->set("one-more", kFP).error(), errTooManyPins));
}

}  // namespace
}  // namespace km::stores::pins
