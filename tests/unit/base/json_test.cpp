/*
 * Fixes the exact bytes of the JSON output, from single numbers and strings up to nested values
 * put together by the writer.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace km::base {
namespace {

TEST(JsonNumber, ShortestForms) {
  // Plain decimals are used from 1e-6 up to below 1e21, and an exponent beyond either end: 1e20 is
  // written out in full, 1e21 is not.
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123.456, "123.456"},
      {0.30000000000000004, "0.30000000000000004"},
      {-1.5e-9, "-1.5e-9"},
  };
  for (auto& c : cases) EXPECT_EQ(jsonNumber(c.v), c.want) << c.v;
}

TEST(JsonString, Escapes) {
  // Besides what JSON requires, <, >, & and the separators U+2028 and U+2029 are escaped. An
  // invalid byte becomes U+FFFD, while valid UTF-8 passes unchanged.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a<b>&c", "\"a\\u003cb\\u003e\\u0026c\""},
      {"q\"\\", "\"q\\\"\\\\\""},
      {"\n\r\t\x01", "\"\\n\\r\\t\\u0001\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"bad\xFFx", "\"bad\xEF\xBF\xBDx\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriter, CommasAndNesting) {
  std::string out;
  JsonWriter w(out);
  // The caller writes no commas: the writer places them, also after a nested array closes, and
  // finish() adds the newline.
  w.beginObject();
  w.member("a", int64_t{1});
  w.key("b");
  w.beginArray();
  w.i64(1);
  w.str("x");
  w.null();
  w.beginObject();
  w.endObject();
  w.endArray();
  w.member("c", true);
  w.endObject();
  w.finish();
  EXPECT_EQ(out, "{\"a\":1,\"b\":[1,\"x\",null,{}],\"c\":true}\n");
}

}  // namespace
}  // namespace km::base
