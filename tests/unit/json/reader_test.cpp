/*
 * Drives the JSON reader over small hand-made texts and checks values, error codes and positions.
 * Some tests send a text down two routes: parse_value() builds a tree and draws on a nesting
 * budget, while skip_value() passes over the value without building one, and malformed text must
 * fail with the same code on both. Strings likewise go through a checked text reader and a more
 * lenient byte reader. A Reader moves forward as it reads, so a second route over the same text
 * needs a new Reader.
 */
#include "qem_common/json/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qem_common/json/value.hpp"

namespace {

using qem_common::json::ErrorCode;
using qem_common::json::Reader;
using qem_common::json::Value;

// As a string, a code appears in a failure message as its number.
std::string code_name(ErrorCode c) { return std::to_string(static_cast<int>(c)); }

// Parses the whole text into a tree; the code of the first error, if any.
std::optional<ErrorCode> buffer_error(std::string_view text) {
  Reader r(text);
  auto v = r.parse_value();
  if (!v) return v.error().code;
  return std::nullopt;
}
// Passes over the first value and reports what stopped it. Text after that value is not looked at,
// so nullopt means that one value was well formed, not that the whole text was.
std::optional<ErrorCode> skip_error(std::string_view text) {
  Reader r(text);
  auto s = r.skip_value();
  if (!s) return s.error().code;
  return std::nullopt;
}

// u matters for U64 rows and i for I64 rows. For F64 rows the kind alone is checked, so their
// zeros say nothing about the value.
struct NumberCase {
  const char* token;
  Value::Kind kind;
  std::uint64_t u;
  std::int64_t i;
};

TEST(JsonReaderTest, NumberTokensKeepTheirKind) {
  // An integer without a sign is U64 up to 2^64 - 1, and one more makes it F64; a negative one is
  // I64 down to INT64_MIN, and one less makes it F64. "-0" is F64 because an integer would lose
  // the sign. A fraction or exponent gives F64 even for a whole number such as 1e2, and 1e400 is
  // accepted here although it exceeds a double.
  const NumberCase cases[] = {
      {"0", Value::Kind::U64, 0, 0},
      {"7", Value::Kind::U64, 7, 0},
      {"18446744073709551615", Value::Kind::U64, 18446744073709551615ULL, 0},
      {"18446744073709551616", Value::Kind::F64, 0, 0},
      {"-1", Value::Kind::I64, 0, -1},
      {"-9223372036854775808", Value::Kind::I64, 0, INT64_MIN},
      {"-9223372036854775809", Value::Kind::F64, 0, 0},
      {"-0", Value::Kind::F64, 0, 0},
      {"1.0", Value::Kind::F64, 0, 0},
      {"1e2", Value::Kind::F64, 0, 0},
      {"1E+2", Value::Kind::F64, 0, 0},
      {"-2.5e-3", Value::Kind::F64, 0, 0},
      {"1e400", Value::Kind::F64, 0, 0},
      {"123456789012345678901234567890", Value::Kind::F64, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    Reader r(c.token);
    auto v = r.parse_value();
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_EQ(v->kind(), c.kind);
    if (c.kind == Value::Kind::U64) {
      EXPECT_EQ(v->as_u64(), c.u);
    }
    if (c.kind == Value::Kind::I64) {
      EXPECT_EQ(v->as_i64(), c.i);
    }
    // The token must be consumed to its last character. Skipping it must succeed too: skip_error
    // then returns nullopt, which counts as false.
    EXPECT_TRUE(r.at_end());
    EXPECT_FALSE(skip_error(c.token));
  }
}

TEST(JsonReaderTest, MalformedTokensAreRefusedAlikeWhenBufferedOrSkipped) {
  // Text that merely stops too early is told apart from text that is wrong: "1." and "nul" end
  // while a value is due, "1.x" and "nulx" hold a bad character. After a comma the next element is
  // awaited, so "[1," reports the end of a value, whereas "[1" reports the end of a list.
  const std::pair<const char*, ErrorCode> cases[] = {
      {"05", ErrorCode::InvalidNumber},
      {"-05", ErrorCode::InvalidNumber},
      {"+5", ErrorCode::ExpectedValue},
      {".5", ErrorCode::ExpectedValue},
      {"1.", ErrorCode::EofWhileParsingValue},
      {"1.x", ErrorCode::InvalidNumber},
      {"1e", ErrorCode::EofWhileParsingValue},
      {"1e+", ErrorCode::EofWhileParsingValue},
      {"1ex", ErrorCode::InvalidNumber},
      {"-", ErrorCode::EofWhileParsingValue},
      {"-a", ErrorCode::InvalidNumber},
      {"", ErrorCode::EofWhileParsingValue},
      {"   ", ErrorCode::EofWhileParsingValue},
      {"x", ErrorCode::ExpectedValue},
      {"nul", ErrorCode::EofWhileParsingValue},
      {"nulx", ErrorCode::ExpectedIdent},
      {"True", ErrorCode::ExpectedValue},
      {"tru", ErrorCode::EofWhileParsingValue},
      {"fals3", ErrorCode::ExpectedIdent},
      {"[1,]", ErrorCode::TrailingComma},
      {"[1 2]", ErrorCode::ExpectedListCommaOrEnd},
      {"[1,", ErrorCode::EofWhileParsingValue},
      {"[1", ErrorCode::EofWhileParsingList},
      {"[", ErrorCode::EofWhileParsingList},
      {"[,1]", ErrorCode::ExpectedValue},
      {"{\"a\":1,}", ErrorCode::TrailingComma},
      {"{\"a\" 1}", ErrorCode::ExpectedColon},
      {"{\"a\"", ErrorCode::EofWhileParsingObject},
      {"{1:2}", ErrorCode::KeyMustBeAString},
      {"{,\"a\":1}", ErrorCode::KeyMustBeAString},
      {"{\"a\":1 \"b\":2}", ErrorCode::ExpectedObjectCommaOrEnd},
      {"{\"a\":1", ErrorCode::EofWhileParsingObject},
      {"{\"a\":1,", ErrorCode::EofWhileParsingValue},
      {"{", ErrorCode::EofWhileParsingObject},
      {"[}", ErrorCode::ExpectedValue},
      {"{\"a\":]", ErrorCode::ExpectedValue},
      {"\"abc", ErrorCode::EofWhileParsingString},
      {"[\"a\\qb\"]", ErrorCode::InvalidEscape},
      {"[1,\f2]", ErrorCode::ExpectedValue},  // a form feed is no whitespace
  };
  for (const auto& [text, code] : cases) {
    SCOPED_TRACE(text);
    auto b = buffer_error(text);
    auto s = skip_error(text);
    // Both must hold an error before they are dereferenced below; an accepted text ends the test
    // here.
    ASSERT_TRUE(b.has_value());
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(code_name(*b), code_name(code));
    EXPECT_EQ(code_name(*s), code_name(code));
  }
}

// One input with two expectations, since the two string readers differ on raw control characters
// and on surrogates without a partner.
struct StringCase {
  const char* json;
  // Expected result of the checked text reader and of the byte reader; nullptr
  // with a code when refused.
  const char* text;
  ErrorCode text_error;
  const char* bytes;
  ErrorCode bytes_error;
};

TEST(JsonReaderTest, StringsUnescapeExactly) {
  // Fills the code column of accepted strings. It is not compared, because a code is looked at
  // only where the expected string is nullptr.
  constexpr ErrorCode ok = ErrorCode::Custom;
  const StringCase cases[] = {
      {R"("abc")", "abc", ok, "abc", ok},
      {R"("")", "", ok, "", ok},
      {R"("\u0041\/")", "A/", ok, "A/", ok},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t", ok, "\"\\/\b\f\n\r\t", ok},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80", ok, "\xF0\x9F\x98\x80", ok},
      {R"("\uD83D\uDE00x")", "\xF0\x9F\x98\x80x", ok, "\xF0\x9F\x98\x80x", ok},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC", ok, "\xC3\xA9\xE2\x82\xAC", ok},
      {"\"\xC3\xA9\"", "\xC3\xA9", ok, "\xC3\xA9", ok},
      {R"("\ud800")", nullptr, ErrorCode::UnexpectedEndOfHexEscape, "\xED\xA0\x80", ok},
      {R"("\ud800x")", nullptr, ErrorCode::UnexpectedEndOfHexEscape, "\xED\xA0\x80x", ok},
      {R"("\ud800\n")", nullptr, ErrorCode::UnexpectedEndOfHexEscape, "\xED\xA0\x80\n", ok},
      {R"("\udc00")", nullptr, ErrorCode::LoneLeadingSurrogateInHexEscape, "\xED\xB0\x80", ok},
      {R"("\ud800\u0041")", nullptr, ErrorCode::LoneLeadingSurrogateInHexEscape, nullptr,
       ErrorCode::LoneLeadingSurrogateInHexEscape},
      {R"("\ud800\ud800")", nullptr, ErrorCode::LoneLeadingSurrogateInHexEscape, nullptr,
       ErrorCode::LoneLeadingSurrogateInHexEscape},
      {R"("\q")", nullptr, ErrorCode::InvalidEscape, nullptr, ErrorCode::InvalidEscape},
      {R"("\u12")", nullptr, ErrorCode::InvalidEscape, nullptr, ErrorCode::InvalidEscape},
      {R"("\u12g4")", nullptr, ErrorCode::InvalidEscape, nullptr, ErrorCode::InvalidEscape},
      {"\"a\tb\"", nullptr, ErrorCode::ControlCharacterWhileParsingString, "a\tb", ok},
      {"\"\x01\"", nullptr, ErrorCode::ControlCharacterWhileParsingString, "\x01", ok},
      {"\"x\\n\x1f\"", nullptr, ErrorCode::ControlCharacterWhileParsingString, "x\n\x1f", ok},
      {R"("abc)", nullptr, ErrorCode::EofWhileParsingString, nullptr,
       ErrorCode::EofWhileParsingString},
      {R"("ab\)", nullptr, ErrorCode::EofWhileParsingString, nullptr,
       ErrorCode::EofWhileParsingString},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    {
      Reader r(c.json);
      auto s = r.parse_str();
      if (c.text) {
        ASSERT_TRUE(s.has_value()) << s.error().message;
        EXPECT_EQ(*s, c.text);
      } else {
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(code_name(s.error().code), code_name(c.text_error));
      }
    }
    {
      Reader r(c.json);
      auto s = r.parse_str_bytes();
      if (c.bytes) {
        ASSERT_TRUE(s.has_value()) << s.error().message;
        EXPECT_EQ(*s, c.bytes);
      } else {
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(code_name(s.error().code), code_name(c.bytes_error));
      }
    }
  }
}

// Strings are scanned a word at a time: the byte that ends the plain run must be
// found exactly wherever it falls in a word, also after bytes that look like stop
// bytes to a careless word test (0x21 just above the controls, 0x5D, 0xA2, 0xDC).
TEST(JsonReaderTest, StringScanStopsAtTheFirstStopByteAtAnyOffset) {
  // 0xA2 is the quote 0x22 with the high bit set, and 0xDC is the backslash 0x5C with the high bit
  // set. Each comes second in a two-byte character, so the filler remains valid UTF-8.
  constexpr std::string_view kFillers[] = {"a", "!", "]", "\xC2\xA2", "\xC3\x9C"};
  struct Stop {
    const char* what;
    std::string_view bytes;      // placed after the run
    const char* tail;            // what follows, up to the closing mark
    ErrorCode text_error;        // ErrorCode::Custom when read
    const char* unescaped_tail;  // what the text holds after the run
    const char* bytes_tail;      // the same read as bytes (nullptr: refused)
  };
  // The control row uses 0x1F, the highest control character, right at the limit of what the scan
  // must stop for. The last row has no stop byte, so the scan has to end with the text itself.
  const Stop stops[] = {
      {"closing mark", "\"", "", ErrorCode::Custom, "", ""},
      {"escape", "\\n", "\"", ErrorCode::Custom, "\n", "\n"},
      {"control", "\x1f", "\"", ErrorCode::ControlCharacterWhileParsingString, nullptr, "\x1f"},
      {"no closing mark", "", "", ErrorCode::EofWhileParsingString, nullptr, nullptr},
  };
  for (std::string_view filler : kFillers) {
    for (const Stop& stop : stops) {
      // With an 8-byte word, 26 lengths of a one-byte filler put the stop byte at each offset at
      // least three times, with up to three whole words before it. Two-byte fillers move it by two
      // and reach every second offset.
      for (std::size_t n = 0; n < 26; ++n) {
        std::string run;
        for (std::size_t i = 0; i < n; ++i) run += filler;
        const std::string json = "\"" + run + std::string(stop.bytes) + stop.tail;
        SCOPED_TRACE(testing::Message() << stop.what << ", run of " << n << " x " << filler);
        Reader r(json);
        auto s = r.parse_str();
        if (stop.text_error == ErrorCode::Custom) {
          ASSERT_TRUE(s.has_value()) << s.error().message;
          EXPECT_EQ(*s, run + stop.unescaped_tail);
          // Equal text alone would not show that the closing mark was consumed as well.
          EXPECT_TRUE(r.at_end());
        } else {
          ASSERT_FALSE(s.has_value());
          EXPECT_EQ(code_name(s.error().code), code_name(stop.text_error));
        }
        // As bytes, a control character is part of the string.
        Reader rb(json);
        auto b = rb.parse_str_bytes();
        if (stop.bytes_tail) {
          ASSERT_TRUE(b.has_value()) << b.error().message;
          EXPECT_EQ(*b, run + stop.bytes_tail);
          EXPECT_TRUE(rb.at_end());
        } else {
          // The one stop the byte reader refuses is the missing closing mark, so the code can be
          // fixed here and needs no field in Stop.
          ASSERT_FALSE(b.has_value());
          EXPECT_EQ(code_name(b.error().code), code_name(ErrorCode::EofWhileParsingString));
        }
      }
    }
  }
}

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}
// Wraps null in depth objects, each the value of the key "a" in the one around it; depth 2 gives
// {"a":{"a":null}}.
std::string nested_objects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
  s += "null";
  s += std::string(depth, '}');
  return s;
}

TEST(JsonReaderTest, ParsedValuesNestAtMost127Levels) {
  // Both builders have the same signature, so the loop variable is a function pointer, and
  // comparing it with nested_arrays below tells which text is in use.
  for (auto make : {nested_arrays, nested_objects}) {
    std::string fits = make(127);
    Reader ok(fits);
    auto v = ok.parse_value();
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_EQ(ok.budget(), Reader::kNestingBudget);  // every level gave its unit back

    std::string deep = make(128);
    Reader too_deep(deep);
    auto w = too_deep.parse_value();
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().code, ErrorCode::RecursionLimitExceeded);
    // The error points at the opening bracket of the 128th level.
    EXPECT_EQ(deep[w.error().offset], make == nested_arrays ? '[' : '{');
  }
}

TEST(JsonReaderTest, SkippingTakesNoBudgetAndNoRecursion) {
  for (auto make : {nested_arrays, nested_objects}) {
    // 100000 levels are far beyond what parse_value() accepts, so success shows that skipping is
    // not bound by the same limit.
    std::string deep = make(100000);
    Reader r(deep);
    ASSERT_TRUE(r.skip_value().has_value());
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(r.budget(), Reader::kNestingBudget);
    // Still well-formedness checked all the way down.
    std::string broken = deep.substr(0, deep.size() - 1);
    // With the last closing bracket gone, the outermost level stays open. The error can be found
    // only after the reader has come back up through the levels inside it.
    Reader b(broken);
    EXPECT_FALSE(b.skip_value().has_value());
  }
  EXPECT_EQ(skip_error("[[{\"a\":[1,{\"b\":2}]}]]x"), std::nullopt);  // stops after one value
  // A closing bracket of the wrong kind is refused, so counting depth is not enough: the skipper
  // has to know whether the innermost open level is an array or an object.
  EXPECT_EQ(skip_error("[1}"), ErrorCode::ExpectedListCommaOrEnd);
  EXPECT_EQ(skip_error("{\"a\":1]"), ErrorCode::ExpectedObjectCommaOrEnd);
}

TEST(JsonReaderTest, ObjectsKeepMemberOrderAndRepeatedKeys) {
  // The key "b" occurs twice with different values, so a tree that merged or sorted members would
  // fail the checks below. Keeping both lets a record reader that works from the tree still notice
  // a repeated field. The blanks, line break and tab between tokens must leave no trace.
  Reader r(" { \"b\" : 1 ,\n\"a\":[true,null,\"x\"],\t\"b\":-2 } ");
  auto v = r.parse_value();
  ASSERT_TRUE(v.has_value());
  const auto& members = v->as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[0].value.as_u64(), 1u);
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[1].value.as_array().size(), 3u);
  EXPECT_EQ(members[2].key, "b");
  EXPECT_EQ(members[2].value.as_i64(), -2);
  // The copy must equal the source in full, including the nested array and the repeated key.
  Value copy = v->clone();
  EXPECT_TRUE(copy == *v);
}

TEST(JsonReaderTest, ErrorPositionCountsLinesAndColumns) {
  std::string text = "{\n  \"a\": x}";
  Reader r(text);
  auto v = r.parse_value();
  ASSERT_FALSE(v.has_value());
  // Lines and columns count from 1. On the second line two blanks, "a" with its quotes, the colon
  // and a blank fill columns 1 to 7, so x stands at 8. The position is worked out from the text
  // handed to describe(), which must therefore be the one that was parsed.
  EXPECT_EQ(v.error().describe(text), "expected value at line 2 column 8");
}

TEST(JsonReaderTest, Utf8Validation) {
  // C0 AF and E0 80 AF both spell the slash 0x2F in more bytes than it needs. F4 8F BF BF is
  // U+10FFFF, the last code point, and F4 90 80 80 would be U+110000, the next one. In
  // "abcdefgh\x80" the bad byte comes right after eight ASCII bytes, where a check that takes
  // eight at a time has to go on with the remainder.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii text that is longer than eight bytes", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
      {"abcdefgh\x80", false},  // lone continuation after an ASCII run
      {"\xC3", false},          // cut short
      {"\xE2\x82", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(qem_common::json::is_valid_utf8(text), ok);
}

}  // namespace
