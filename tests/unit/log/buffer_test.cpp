#include "log/buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "log/text_handler.hpp"

namespace km::log {
namespace {

// A next handler that records what reaches it.
class Capture final : public Handler {
 public:
  explicit Capture(Level min) : min_(min) {}
  // The threshold is inclusive, so a handler built with Level::Info accepts Info itself.
  bool enabled(Level l) const override { return static_cast<int>(l) >= static_cast<int>(min_); }
  void handle(const Record& r) override { seen.push_back(r.message); }
  std::vector<std::string> seen;

 private:
  Level min_;
};

// Sets the text alone; the sequence number is given out by Buffer::add, which is what the tests
// check.
Entry entry(std::string msg) {
  Entry e;
  e.msg = std::move(msg);
  return e;
}

TEST(Buffer, RingOverwritesOldestAndSinceContinues) {
  Buffer b;
  Buffer::Page p = b.since(0, 1000);
  // An empty buffer returns the asked number as next, so a reader that polls early keeps its
  // position instead of being reset to 0.
  EXPECT_TRUE(p.entries.empty());
  EXPECT_EQ(p.next, 0u);
  EXPECT_EQ(b.since(7, 1000).next, 7u);

  // One more than the ring holds: the 5001st entry pushes out number 1, so the oldest one left is
  // number 2.
  for (int i = 1; i <= 5001; ++i) b.add(entry("m" + std::to_string(i)));
  p = b.since(0, 1000);
  ASSERT_EQ(p.entries.size(), 1000u);
  EXPECT_EQ(p.entries.front().seq, 2u);
  EXPECT_EQ(p.entries.front().msg, "m2");
  EXPECT_EQ(p.entries.back().seq, 1001u);
  // next is the number of the last entry returned, not the one after it, because since gives
  // entries strictly above its argument.
  EXPECT_EQ(p.next, 1001u);

  p = b.since(4990, 1000);
  // Numbers 4991 to 5001 remain above 4990, which makes 11 entries although 1000 were allowed.
  ASSERT_EQ(p.entries.size(), 11u);
  EXPECT_EQ(p.entries.back().seq, 5001u);
  EXPECT_EQ(p.entries.back().msg, "m5001");
  EXPECT_EQ(p.next, 5001u);

  // At or beyond the last number: nothing, and continue from the asked number.
  p = b.since(5001, 1000);
  EXPECT_TRUE(p.entries.empty());
  EXPECT_EQ(p.next, 5001u);
  p = b.since(9000, 1000);
  EXPECT_TRUE(p.entries.empty());
  EXPECT_EQ(p.next, 9000u);
}

TEST(Buffer, ConcurrentLoggersGetContiguousNumbers) {
  auto buf = std::make_shared<Buffer>();
  // The null next handler means records end in the buffer and go nowhere else.
  Logger logger(std::make_shared<BufferHandler>(buf, nullptr));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // The thread number is captured by copy because the outer loop changes it while earlier
      // threads still run; the logger can be shared by reference since all threads are joined
      // before it goes out of scope.
      for (int i = 0; i < 2000; ++i) logger.info("tick", {{"thread", t}, {"i", i}});
    });
  for (auto& th : threads) th.join();
  Buffer::Page p = buf->since(0, 10000);
  ASSERT_EQ(p.entries.size(), Buffer::kCapacity);
  // Four threads write 8000 records and the ring keeps 5000, so the survivors start at 8000 - 5000
  // + 1 = 3001. Any gap or repeat would show that numbering and storing are not one atomic step.
  for (size_t i = 0; i < p.entries.size(); ++i) ASSERT_EQ(p.entries[i].seq, 3001 + i);
  EXPECT_EQ(p.next, 8000u);
}

TEST(BufferHandler, RecordsEveryLevelAndPassesOnWhatNextShows) {
  auto buf = std::make_shared<Buffer>();
  auto next = std::make_shared<Capture>(Level::Info);
  Logger logger(std::make_shared<BufferHandler>(buf, next));
  logger.debug("hidden from terminal");
  logger.info("shown", {{"server", "vc01"}, {"note", "two words"}});
  // A level between two named ones is written as the lower name plus the distance, here INFO+2,
  // and still passes the Info threshold of the next handler.
  logger.log(static_cast<Level>(2), "between");

  Buffer::Page p = buf->since(0, 1000);
  ASSERT_EQ(p.entries.size(), 3u);
  EXPECT_EQ(p.entries[0].level, "DEBUG");
  EXPECT_EQ(p.entries[0].msg, "hidden from terminal");
  EXPECT_EQ(p.entries[0].attrs, "");
  EXPECT_EQ(p.entries[1].level, "INFO");
  EXPECT_EQ(p.entries[1].attrs, "server=vc01 note=\"two words\"");
  EXPECT_EQ(p.entries[2].level, "INFO+2");
  EXPECT_EQ(next->seen, (std::vector<std::string>{"shown", "between"}));
}

TEST(BufferHandler, AttributeText) {
  // Groups flatten to dotted keys, an attribute with an empty key and no value disappears, and
  // strings that are empty or hold spaces, quotes or an equals sign are quoted with escapes.
  struct Case {
    std::vector<Attr> attrs;
    const char* want;
  } cases[] = {
      {{{"empty", ""}}, "empty=\"\""},
      {{{"req", Group{{"path", "/api/scan"}, {"status", 200}}}}, "req.path=/api/scan req.status=200"},
      {{{"a", Group{{"b", Group{{"c", true}}}}}}, "a.b.c=true"},
      {{{"err", "line\none"}, {"q", "say \"hi\""}, {"eq", "a=b"}, {"tab", "a\tb"}},
       "err=\"line\\none\" q=\"say \\\"hi\\\"\" eq=\"a=b\" tab=\"a\\tb\""},
      {{{"n", -3}, {"u", 7u}, {"f", 1.5}, {"took", Dur{1500 * base::kMillisecond}}},
       "n=-3 u=7 f=1.5 took=1.5s"},
      {{{"at", base::Time::unix(1709280930, 250000000)}}, "at=2024-03-01T08:15:30.25Z"},
      {{Attr{"", std::monostate{}}, {"x", 1}}, "x=1"},
      // Unquoted white space other than space, tab and line feed is trimmed at the end.
      {{{"a", "x"}, {"b", "y\r\xC2\xA0\xE3\x80\x80"}}, "a=x b=y"},
      {{{"a", "\xC2\xA0x"}}, "a=\xC2\xA0x"},
  };
  for (auto& c : cases) {
    // A new buffer for each case keeps its entry at index 0.
    auto buf = std::make_shared<Buffer>();
    BufferHandler h(buf, nullptr);
    Record r;
    r.message = "m";
    r.attrs = c.attrs;
    h.handle(r);
    EXPECT_EQ(buf->since(0, 10).entries.at(0).attrs, c.want);
  }
}

TEST(BufferHandler, CutsLongTextsAtCharacterBoundaries) {
  std::string e3000;
  for (int i = 0; i < 3000; ++i) e3000 += "\xC3\xA9";
  std::string e1000;
  for (int i = 0; i < 1000; ++i) e1000 += "\xC3\xA9";

  auto buf = std::make_shared<Buffer>();
  BufferHandler h(buf, nullptr);
  Record r;
  r.message = e3000;
  r.attrs = {{"k", "x" + e3000}};
  h.handle(r);
  Entry got = buf->since(0, 1).entries.at(0);
  // The 6000-byte message is cut at 2000 bytes, exactly 1000 two-byte characters, and the
  // three-byte ellipsis comes on top.
  EXPECT_EQ(got.msg, e1000 + "\xE2\x80\xA6");
  // The value cut at 2,000 bytes splits an "é": its first byte goes.
  std::string value = "x" + e3000.substr(0, 1998) + "\xE2\x80\xA6";
  // The cut happens twice. The value becomes 1 + 1998 + 3 = 2002 bytes, and with its key the text
  // has 2004, so the whole attribute text is cut again.
  EXPECT_EQ(got.attrs, cutText("k=" + value));
  EXPECT_LE(got.attrs.size(), 2003u);
  EXPECT_EQ(cutText("short"), "short");
}

TEST(Entry, JsonForm) {
  Entry e;
  e.seq = 12;
  // The last argument is the zone offset in seconds, so 3600 appears as +01:00. The JSON form
  // drops trailing zeros of the fraction, unlike the text line, which keeps three digits.
  e.time = base::Time::fromCivil(2024, 3, 1, 8, 15, 30, 250000000, 3600);
  e.level = "WARN";
  e.msg = "scan <failed>";
  e.attrs = "server=vc01";
  std::string out;
  base::JsonWriter w(out);
  writeEntry(w, e);
  w.finish();
  EXPECT_EQ(out,
            "{\"seq\":12,\"time\":\"2024-03-01T08:15:30.25+01:00\",\"level\":\"WARN\",\"msg\":\"scan "
            "\\u003cfailed\\u003e\",\"attrs\":\"server=vc01\"}\n");
}

TEST(TextHandler, LineForm) {
  std::string out;
  TextHandler h(Level::Info, [&](std::string_view s) { out.append(s); });
  Logger logger(std::make_shared<TextHandler>(Level::Info, [&](std::string_view s) { out.append(s); }));
  EXPECT_FALSE(h.enabled(Level::Debug));
  EXPECT_TRUE(h.enabled(Level::Warn));
  Record r;
  r.time = base::Time::fromCivil(2024, 3, 1, 8, 15, 30, 5000000, 3600);
  r.level = Level::Warn;
  r.message = "could not read the preferences file";
  r.attrs = {{"err", "bad = json"}, {"req", Group{{"status", 200}}}, {"server", "vc01"}};
  EXPECT_EQ(TextHandler::format(r),
            "time=2024-03-01T08:15:30.005+01:00 level=WARN msg=\"could not read the preferences file\" "
            "err=\"bad = json\" req.status=200 server=vc01\n");
  r.time = base::Time::unix(0);
  r.message = "x";
  r.attrs = {{"cr", "a\rb"}};
  EXPECT_EQ(TextHandler::format(r), "time=1970-01-01T00:00:00.000Z level=WARN msg=x cr=\"a\\rb\"\n");
  // A name with a right-to-left override cannot reverse the rest of the line.
  r.attrs = {{"vm", "\u202Etxt.exe"}, {"from", "127.0.0.1"}};
  EXPECT_EQ(TextHandler::format(r),
            "time=1970-01-01T00:00:00.000Z level=WARN msg=x vm=\"\\u202etxt.exe\" from=127.0.0.1\n");
  logger.debug("dropped");
  logger.info("kept");
  EXPECT_NE(out.find("msg=kept"), std::string::npos);
  EXPECT_EQ(out.find("dropped"), std::string::npos);
}

}  // namespace
}  // namespace km::log
