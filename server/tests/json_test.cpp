/*
 * Pins down the JSON reader and writer by exact text: parse_json returns either a value or an
 * error whose message names the problem with its line and column, and to_json writes a value in
 * one canonical form. Several tests go both ways, writing a value, parsing the text again and
 * comparing values, so a change on either side shows up. Error wording, number kinds, float
 * format, escaping, key order and the nesting limit are all compared verbatim, so changing any of
 * them means updating these strings.
 */
#include "mcp/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace lumaret {
namespace {

// Returns the error message, or "parsed: " plus the written value when parsing succeeds, so an
// input that wrongly parses fails with its output shown instead of an empty string.
std::string error_of(std::string_view text) {
  auto parsed = parse_json(text);
  if (parsed) return "parsed: " + to_json(*parsed);
  return parsed.error().message();
}

struct ErrorCase {
  const char* input;
  const char* message;
};

// The column is the 1-based position of the offending byte, or at end of input the number of bytes
// read. For example, "[1, [2]" is 7 bytes, so it reports column 7, and "" reports column 0.
TEST(JsonReader, ReportsEachErrorWithItsColumn) {
  const ErrorCase cases[] = {
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1, [2]", "EOF while parsing a list at line 1 column 7"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1]", "expected `,` or `}` at line 1 column 7"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tRue", "expected ident at line 1 column 2"},
      {"@", "expected value at line 1 column 1"},
      {"\xC2\xA0{}", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"[1e+]", "invalid number at line 1 column 5"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-2e308 ]", "number out of range at line 1 column 7"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1 , }", "trailing comma at line 1 column 10"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[{}]]", "trailing characters at line 1 column 5"},
  };
  // The input is streamed into the failure so the case that broke can be told apart.
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(error_of(c.input), c.message) << "input: " << c.input;
  }
}

TEST(JsonReader, CountsLinesAcrossLineFeeds) {
  EXPECT_EQ(error_of("[1,\n  2 x]"), "expected `,` or `]` at line 2 column 5");
  EXPECT_EQ(error_of("[\n"), "EOF while parsing a list at line 2 column 0");
}

// Each odd level adds the five bytes {"k": and each even level adds one "[". The closers are
// prepended so they nest in reverse order. With no spaces and a single key, to_json must write the
// text back unchanged.
std::string nested(int depth) {
  // Alternates arrays and objects, outermost first.
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += i % 2 == 0 ? "[" : "{\"k\":";
    close.insert(0, i % 2 == 0 ? "]" : "}");
  }
  return open + "1" + close;
}

// Checks the limit at its exact edge. 127 levels parse and round-trip, while the 128th opener
// fails at column 64 + 315 + 1 = 380, the byte just after the 379 bytes of the openers before it.
TEST(JsonReader, NestsAtMost127Deep) {
  std::string ok = nested(127);
  auto parsed = parse_json(ok);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(to_json(*parsed), ok);

  // The 128th opener sits after 64 "[" and 63 "{"k":" (5 bytes each).
  EXPECT_EQ(error_of(nested(128)), "recursion limit exceeded at line 1 column " + std::to_string(64 + 63 * 5 + 1));
  // With uniform "[" the 128th bracket is at column 128, so the limit counts levels rather than
  // bytes.
  EXPECT_EQ(error_of(std::string(200, '[')), "recursion limit exceeded at line 1 column 128");
}

// Integers stay U64 up to 2^64-1 and stay I64 down to -2^63. One step beyond either bound becomes
// F64. "-0" is F64 so its sign survives. Exponents that underflow give a signed zero instead of an
// error.
TEST(JsonReader, KeepsIntegerKindsAndReadsOtherNumbersAsFloats) {
  struct Case {
    const char* text;
    JsonValue::Kind kind;
    const char* written;
  };
  const Case cases[] = {
      {"0", JsonValue::Kind::U64, "0"},
      {"18446744073709551615", JsonValue::Kind::U64, "18446744073709551615"},
      {"18446744073709551616", JsonValue::Kind::F64, "1.8446744073709552e+19"},
      {"-1", JsonValue::Kind::I64, "-1"},
      {"-9223372036854775808", JsonValue::Kind::I64, "-9223372036854775808"},
      {"-9223372036854775809", JsonValue::Kind::F64, "-9.223372036854776e+18"},
      {"-0", JsonValue::Kind::F64, "-0.0"},
      {"1e2", JsonValue::Kind::F64, "100.0"},
      {"2.0", JsonValue::Kind::F64, "2.0"},
      {"1E-2", JsonValue::Kind::F64, "0.01"},
      {"12345678901234567890123", JsonValue::Kind::F64, "1.2345678901234568e+22"},
      {"1e-400", JsonValue::Kind::F64, "0.0"},
      {"0e99999999999", JsonValue::Kind::F64, "0.0"},
      {"-5e-99999999999", JsonValue::Kind::F64, "-0.0"},
      {"1.7976931348623157e308", JsonValue::Kind::F64, "1.7976931348623157e+308"},
  };
  // ASSERT stops at the first case that fails to parse, because the kind and text checks would
  // dereference a missing value.
  for (const Case& c : cases) {
    auto parsed = parse_json(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(parsed->kind(), c.kind) << c.text;
    EXPECT_EQ(to_json(*parsed), c.written) << c.text;
  }
  // Checks the stored values themselves, not only their text, at the I64 minimum and at a fraction
  // that is not exact in binary.
  EXPECT_EQ(parse_json("-9223372036854775808")->as_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_json("0.1")->as_f64(), 0.1);
}

// Plain form is used from 1e-5 up to below 1e16, with ".0" added to integral values. Outside that
// range exponent form is used, with no "+" for negative exponents and "e+" for positive ones.
// Infinity has no JSON form and is written as null.
TEST(JsonWriter, WritesFloatsInShortestPlainOrExponentForm) {
  struct Case {
    double value;
    const char* written;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {9.9e-6, "9.9e-6"},
      {1.5e-7, "1.5e-7"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.25e17, "1.25e+17"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  // Each finite case must parse back to the same double, which shows the shortest form still
  // round-trips exactly.
  for (const Case& c : cases) {
    EXPECT_EQ(to_json(JsonValue(c.value)), c.written) << c.value;
    if (std::isfinite(c.value)) {
      auto back = parse_json(c.written);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->as_f64(), c.value) << c.written;
    }
  }
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  std::string s = "q\" b\\ \b\t\n\f\r \x01\x1f\x7f / \xC3\xA9";
  EXPECT_EQ(to_json(JsonValue(s)), "\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f\x7f / \xC3\xA9\"");
  auto back = parse_json(to_json(JsonValue(s)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->as_string(), s);
}

// Each malformed sequence becomes the same three-byte replacement: a lone byte, a lead byte
// followed by ASCII, and a two-byte truncation (the two replacements in a row). The valid two-byte
// sequence at the end is kept as is.
TEST(JsonWriter, ReplacesBytesThatAreNotUtf8) {
  // Paths from the environment can carry such bytes into a reply text.
  const std::string s = std::string("a\xFF") + "b\xC3" + "\xE2\x82" + "\xC3\xA9";
  EXPECT_EQ(to_json(JsonValue(s)), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "\xEF\xBF\xBD\xEF\xBF\xBD" "\xC3\xA9\"");
}

TEST(JsonReader, DecodesEscapesToUtf8) {
  auto parsed = parse_json(R"("\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t\u0000")");
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->as_string(), std::string("\xC3\xA9\xF0\x9F\x98\x80/\"\\\b\f\n\r\t") + '\0');
  EXPECT_EQ(to_json(*parsed), "\"\xC3\xA9\xF0\x9F\x98\x80/\\\"\\\\\\b\\f\\n\\r\\t\\u0000\"");
}

// Objects are written with keys in byte order ("B" < "_" < "a" < "b" < the byte 0xC3) and without
// whitespace. A repeated key keeps its last value at every depth. Parsing the canonical text must
// give a value equal to the first one.
TEST(JsonRoundTrip, SortsKeysByByteAndKeepsLastDuplicate) {
  auto parsed = parse_json(
      " \t\r\n{\"b\" : [1, -2, 3.5, \"x\", null, true, false, {}, []], \"\xC3\xA9\":0, \"a\":{\"z\":[],"
      "\"y\":{\"k\":\"v\"}}, \"B\":1, \"_\":2, \"a\":{\"z\":[{\"m\":1,\"m\":2}]}}\n ");
  ASSERT_TRUE(parsed) << parsed.error().message();
  const std::string expected =
      "{\"B\":1,\"_\":2,\"a\":{\"z\":[{\"m\":2}]},\"b\":[1,-2,3.5,\"x\",null,true,false,{},[]],"
      "\"\xC3\xA9\":0}";
  EXPECT_EQ(to_json(*parsed), expected);
  auto again = parse_json(expected);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *parsed);
}

}  // namespace
}  // namespace lumaret
