#include "shell/JsonWriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace firmcaster {

namespace {

using nlohmann::json;

// The writer's text for one string member, read back by a real JSON parser.
std::string RoundTrip(std::string_view text, bool unitText) {
  JsonWriter writer;
  writer.BeginObject().Key("s");
  if (unitText) {
    writer.UnitText(text);
  } else {
    writer.String(text);
  }
  writer.EndObject();
  return json::parse(writer.Text())["s"].get<std::string>();
}

TEST(JsonWriterTest, TrickyStringsReadBackAsTheirUtf8Text) {
  using namespace std::string_literals;
  struct Case {
    std::string input;
    bool unitText;
    std::string expected;
  } cases[] = {
      {"", false, ""},
      {"say \"hi\"", false, "say \"hi\""},
      {"C:\\Tolvenor\\run.json", false, "C:\\Tolvenor\\run.json"},
      {"a/b", false, "a/b"},
      {"line\r\nnext\ttab\bback\fform", false, "line\r\nnext\ttab\bback\fform"},
      {"\x01\x1F\x7F", false, "\x01\x1F\x7F"},
      {"nul\0inside"s, false, "nul\0inside"s},
      {"Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80", false, "Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80"},
      // Not UTF-8: the bytes are the unit's code page.
      {"Z\xFCrich", false, "Z\xC3\xBCrich"},
      {"\xC0\xAF", false, "\xC3\x80\xC2\xAF"},          // an overlong '/'
      {"\xED\xA0\x80", false, "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},  // a surrogate
      {"\xE2\x82", false, "\xC3\xA2\xE2\x80\x9A"},      // cut short
      {"ok \xC3\xBC then \xFC", false, "ok \xC3\xBC then \xC3\xBC"},
      // The unit's own texts: every byte above 0x7F is Windows-1252.
      {"Waage K\xFChlraum", true, "Waage K\xC3\xBChlraum"},
      {"\x80 \x9F \xA0\xFF", true, "\xE2\x82\xAC \xC5\xB8 \xC2\xA0\xC3\xBF"},
      {"\x81\x8D\x8F\x90\x9D", true, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC3\xBC", true, "\xC3\x83\xC2\xBC"},  // bytes that look like UTF-8 are still code page
      {"tab\there\x05", true, "tab\there\x05"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoundTrip(c.input, c.unitText), c.expected) << json(c.expected).dump();
  }
}

TEST(JsonWriterTest, ControlCharactersAreEscapedNeverRaw) {
  JsonWriter writer;
  std::string all;
  for (int c = 0; c < 0x20; ++c) all.push_back(static_cast<char>(c));
  all.push_back('\x7F');
  writer.String(all);
  const std::string text = writer.Text();
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    EXPECT_GE(static_cast<unsigned char>(text[i]), 0x20) << i;
    EXPECT_NE(text[i], '\x7F') << i;
  }
  EXPECT_EQ(json::parse(text).get<std::string>(), all);
}

TEST(JsonWriterTest, NumbersAndLiterals) {
  JsonWriter writer;
  writer.BeginArray()
      .Int(std::numeric_limits<int64_t>::min())
      .Int(std::numeric_limits<int64_t>::max())
      .Int(0)
      .Number(0.5)
      .Number(12345678.25)
      .Number(-0.0)
      .Number(1e-9)
      .Number(std::numeric_limits<double>::quiet_NaN())
      .Number(std::numeric_limits<double>::infinity())
      .Bool(true)
      .Bool(false)
      .Null()
      .EndArray();
  const json parsed = json::parse(writer.Text());
  EXPECT_EQ(parsed[0].get<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(parsed[1].get<int64_t>(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(parsed[2], 0);
  EXPECT_DOUBLE_EQ(parsed[3].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(parsed[4].get<double>(), 12345678.25);
  EXPECT_EQ(parsed[5], 0);
  EXPECT_EQ(parsed[6], 0);
  EXPECT_TRUE(parsed[7].is_null());
  EXPECT_TRUE(parsed[8].is_null());
  EXPECT_EQ(parsed[9], true);
  EXPECT_EQ(parsed[10], false);
  EXPECT_TRUE(parsed[11].is_null());
  // No exponent forms: every number is plain decimal text.
  EXPECT_FALSE(::testing::internal::RE::PartialMatch(writer.Text(), "[0-9][eE]")) << writer.Text();
}

TEST(JsonWriterTest, NestingReadsBackAsBuilt) {
  JsonWriter writer;
  writer.BeginObject();
  writer.Key("empty object").BeginObject().EndObject();
  writer.Key("empty array").BeginArray().EndArray();
  writer.Key("units").BeginArray();
  writer.BeginObject().Key("address").Int(5).Key("files").BeginArray().Int(1).Int(2).EndArray();
  writer.EndObject();
  writer.BeginArray().BeginArray().EndArray().EndArray();
  writer.EndArray();
  writer.Key("key \"quoted\"\n").String("v");
  writer.EndObject();
  const json expected = {
      {"empty object", json::object()},
      {"empty array", json::array()},
      {"units", {{{"address", 5}, {"files", {1, 2}}}, json::array({json::array()})}},
      {"key \"quoted\"\n", "v"},
  };
  EXPECT_EQ(json::parse(writer.Text()), expected);
  EXPECT_EQ(writer.Text().back(), '\n');
}

}  // namespace

}  // namespace firmcaster
