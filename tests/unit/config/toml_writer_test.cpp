// The pretty TOML form: exact bytes for each quoting rule, read back by Python's
// tomllib (independent parser) and by our own reader.

#include <gtest/gtest.h>

#include "config_fixture.hpp"
#include "qem_common/config/toml_form.hpp"
#include "toml_test_support.hpp"

namespace {

using namespace qem_common::config;
using config_test::ConfigFixture;

// Short builders for the expected trees. Entries stay in the order given, which the tests on file
// order depend on.
TomlTable doc(std::initializer_list<TomlEntry> entries) { return TomlTable(entries); }
TomlValue s(std::string v) { return TomlValue::of(std::move(v)); }
TomlValue i(std::int64_t v) { return TomlValue::of(v); }
TomlValue arr(std::initializer_list<TomlValue> v) { return TomlValue::of(TomlArray(v)); }
TomlValue table(std::initializer_list<TomlEntry> v) { return TomlValue::of(TomlTable(v)); }

// Runs each written text through two readers before a test compares its bytes, so a wrong
// expectation shared by writer and test still shows up. The second table passed to write_checked
// has the same data in the order the file should have; the one-argument form is for documents that
// already have it.
class TomlWriterTest : public ConfigFixture {
 protected:
  // The written text, after checking that tomllib parses it to the same data.
  std::string write_checked(const TomlTable& document, const TomlTable& in_file_order) {
    auto text = write_pretty_toml(document);
    // EXPECT rather than ASSERT, since this function returns a value. The streamed error() is
    // evaluated only if the check fails, which is when an error exists.
    EXPECT_TRUE(text.has_value()) << text.error();
    if (!text) return {};
    // Without tomllib in the Python at hand this check is left out without failing; the exact
    // bytes and our own reader are still checked.
    if (config_test::python_has("tomllib")) {
      EXPECT_EQ(config_test::tomllib_mismatch(home().string(), *text, in_file_order), "") << *text;
    }
    // Our reader agrees too (it gives keys sorted, so compare per key).
    auto back = parse_toml(*text);
    EXPECT_TRUE(back.has_value()) << *text;
    if (back) {
      EXPECT_EQ(back->size(), in_file_order.size());
      for (const auto& e : in_file_order) {
        const TomlValue* v = find(*back, e.key);
        // For a table only the kind is compared, because the reader's sorted keys may stand in
        // another order than the expected ones. Its contents are covered by tomllib and by the
        // byte comparison in the tests. Other values, arrays included, must be equal in full.
        EXPECT_TRUE(v != nullptr && (v->kind == TomlValue::Kind::Table || *v == e.value))
            << "key " << e.key;
      }
    }
    return *text;
  }
  std::string write_checked(const TomlTable& document) { return write_checked(document, document); }
};

struct StringCase {
  const char* name;
  std::string value;
  std::string line;  // the whole written line, without its final line feed
};

TEST_F(TomlWriterTest, StringValues_TakeLiteralOrBasicFormExactly) {
  // The cases fix this choice: '...' by default; '''...''' if the text has a single quote or a
  // line feed; a double-quoted form if it ends in a single quote, has three in a row, or holds a
  // control character other than tab and line feed, as literal strings know no escapes. TOML drops
  // a line feed right after the opening triple quotes, so one is added there: the value "\n" is
  // written with two. Strings holding a NUL are built with an explicit length, else they would end
  // at it.
  const StringCase cases[] = {
      {"plain", "plain", "v = 'plain'"},
      {"empty", "", "v = ''"},
      {"one single quote", "it's", "v = '''it's'''"},
      {"leading single quote", "'quoted", "v = ''''quoted'''"},
      {"two single quotes", "a''b", "v = '''a''b'''"},
      {"trailing single quote", "ends'", "v = \"ends'\""},
      {"three single quotes", "a'''b", "v = \"a'''b\""},
      {"carriage return", "a\rb", "v = \"a\\rb\""},
      {"line feed", "a\nb", "v = '''\na\nb'''"},
      {"lone line feed", "\n", "v = '''\n\n'''"},
      {"line feed and quote", "it's\nok", "v = '''\nit's\nok'''"},
      {"line feed and trailing quote", "x\ny'", "v = \"\"\"\nx\ny'\"\"\""},
      {"crlf", "a\r\nb", "v = \"\"\"\na\\r\nb\"\"\""},
      {"tab stays literal", "tab\there", "v = 'tab\there'"},
      {"double quote and backslash literal", "q\"b\\s", "v = 'q\"b\\s'"},
      {"escapes when basic", "q\"\\'", "v = \"q\\\"\\\\'\""},
      {"backspace and form feed", "\b\f", "v = \"\\b\\f\""},
      {"other control", std::string("x\x01y\x1f", 4), "v = \"x\\u0001y\\u001F\""},
      {"nul", std::string("a\0b", 3), "v = \"a\\u0000b\""},
      {"delete", "del\x7f", "v = \"del\\u007F\""},
      {"tab in basic", "t\tq'", "v = \"t\\tq'\""},
      {"non-ascii", "h\xC3\xA9llo \xE2\x9C\x93", "v = 'h\xC3\xA9llo \xE2\x9C\x93'"},
      {"non-ascii basic", "\xE2\x9C\x93\r", "v = \"\xE2\x9C\x93\\r\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_checked(doc({{"v", s(c.value)}})), c.line + "\n");
  }
}

// A key that cannot be bare takes double quotes, never single ones, even where a string value
// would be literal: the key a b is written "a b", while the value would be 'a b'. Letters means
// ASCII letters, so a Cyrillic key is quoted, and so is the empty key.
TEST_F(TomlWriterTest, Keys_BareOnlyForLettersDigitsDashUnderscore) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain-key_1", "plain-key_1 = 1"},
      {"a b", "\"a b\" = 1"},
      {"a.b", "\"a.b\" = 1"},
      {"", "\"\" = 1"},
      {"\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87", "\"\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87\" = 1"},
      {"q\"\n\\", "\"q\\\"\\n\\\\\" = 1"},
      {"it's", "\"it's\" = 1"},
  };
  for (const auto& [key, line] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(write_checked(doc({{key, i(1)}})), line + "\n");
    // The same key must be written alike inside a table. Dropping the last character, the value 1,
    // and adding 'x' turns the line a = 1 into a = 'x'; this needs every expected line to end in a
    // value of one character.
    EXPECT_EQ(write_checked(doc({{"t", table({{key, s("x")}})}})),
              "[t]\n" + line.substr(0, line.size() - 1) + "'x'\n");
  }
}

TEST_F(TomlWriterTest, Arrays_TwoOrMoreElementsGoOverSeveralLines) {
  // Each level indents by four spaces and ends every element with a comma, the last one too. An
  // array with a single element stays on one line with all it holds, so [[1, 2]] is not broken up
  // although the inner array has two elements. The lines of a multi-line string are not indented,
  // since the spaces would become part of its value.
  const std::pair<TomlValue, std::string> cases[] = {
      {arr({}), "a = []\n"},
      {arr({i(7)}), "a = [7]\n"},
      {arr({i(1), i(-2)}), "a = [\n    1,\n    -2,\n]\n"},
      {arr({s("x"), s("y'")}), "a = [\n    'x',\n    \"y'\",\n]\n"},
      {arr({s("l\nf"), s("")}), "a = [\n    '''\nl\nf''',\n    '',\n]\n"},
      {arr({arr({i(1), i(2)}), arr({})}),
       "a = [\n    [\n        1,\n        2,\n    ],\n    [],\n]\n"},
      {arr({arr({i(1), i(2)})}), "a = [[1, 2]]\n"},
      {arr({arr({arr({i(1), i(2)}), arr({i(3)})}), i(4)}),
       "a = [\n    [\n        [\n            1,\n            2,\n        ],\n        [3],\n    ],\n"
       "    4,\n]\n"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(write_checked(doc({{"a", value}})), text);
  }
}

// In TOML a plain key below a header belongs to that table, so writing nat_type after [socks]
// would move it into socks. Within each of the two groups the given order is kept, and an empty
// table still gets its header, so that it is there when read back.
TEST_F(TomlWriterTest, Document_PlainKeysInOrderThenTablesEmptyOnesIncluded) {
  // A table given before a plain value still comes after it in the file.
  const TomlTable given = doc({
      {"rendezvous_server", s("rs.example.com:21116")},
      {"socks", table({{"proxy", s("")}, {"username", s("")}, {"password", s("")}})},
      {"nat_type", i(1)},
      {"serial", i(-2)},
      {"flag", TomlValue::of(true)},
      {"options", table({})},
  });
  const TomlTable in_file_order = doc({
      {"rendezvous_server", s("rs.example.com:21116")},
      {"nat_type", i(1)},
      {"serial", i(-2)},
      {"flag", TomlValue::of(true)},
      {"socks", table({{"proxy", s("")}, {"username", s("")}, {"password", s("")}})},
      {"options", table({})},
  });
  EXPECT_EQ(write_checked(given, in_file_order),
            "rendezvous_server = 'rs.example.com:21116'\n"
            "nat_type = 1\n"
            "serial = -2\n"
            "flag = true\n"
            "\n"
            "[socks]\n"
            "proxy = ''\n"
            "username = ''\n"
            "password = ''\n"
            "\n"
            "[options]\n");
}

// The blank line before a header only separates it from text above: a file that begins with a
// table begins with the header itself. An empty document gives an empty file.
TEST_F(TomlWriterTest, Document_EdgeShapes) {
  EXPECT_EQ(write_checked(doc({})), "");
  EXPECT_EQ(write_checked(doc({{"only", table({})}})), "[only]\n");
  EXPECT_EQ(write_checked(doc({{"a b", table({{"k", TomlValue::of(false)}})}})),
            "[\"a b\"]\nk = false\n");
  // Both ends of the int64 range. The smallest value has no positive counterpart, so code that
  // handled the digits first and the sign afterwards would overflow on it.
  EXPECT_EQ(write_checked(doc({{"big", i(INT64_MIN)}, {"max", i(INT64_MAX)}})),
            "big = -9223372036854775808\nmax = 9223372036854775807\n");
}

TEST_F(TomlWriterTest, ShapesWithoutAFileForm_AreRefused) {
  // Tables may stand only at the top level, neither in another table nor in an array. Strings and
  // keys must be valid UTF-8: the byte FF never occurs in it, and C3 needs a following byte.
  // Floats are refused as well.
  const TomlTable cases[] = {
      doc({{"t", table({{"inner", table({})}})}}),
      doc({{"a", arr({table({})})}}),
      doc({{"v", s("bad \xFF utf-8")}}),
      doc({{"bad\xC3", s("x")}}),
      doc({{"f", TomlValue::of_kind(TomlValue::Kind::Float)}}),
  };
  for (const auto& c : cases) EXPECT_FALSE(write_pretty_toml(c).has_value());
}

TEST_F(TomlWriterTest, Reader_RejectsDuplicatesAndSyntaxErrors) {
  EXPECT_FALSE(parse_toml("a = 1\na = 2\n").has_value());
  EXPECT_FALSE(parse_toml("[t]\n[t]\n").has_value());
  EXPECT_FALSE(parse_toml("a = \n").has_value());
  // The reader takes more than the writer gives out: a float keeps a kind of its own, which the
  // writer refuses, and a date is read as Other.
  auto ok = parse_toml("x = 1.5\nd = 1979-05-27\n[t]\nk = 'v'\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(find(*ok, "x")->kind, TomlValue::Kind::Float);
  EXPECT_EQ(find(*ok, "d")->kind, TomlValue::Kind::Other);
  EXPECT_EQ(find(find(*ok, "t")->table, "k")->string, "v");
}

TEST_F(TomlWriterTest, Reader_RefusesNonAsciiOutsideStringsBeforeTheParserSeesIt) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // Some literals are split after a \x escape, because the escape would take in a following hex
  // digit: "\xA1" "9" in one piece would be read as the single escape \xA19.
  const Case cases[] = {
      // Where the parser looks for white space, a bare key or a value.
      {"s.erial \xC3\xA1" "9\nockru= si e\n", false},
      {"k = 1 \xC2\xA0\n", false},
      {"\xC3\xA9 = 1\n", false},
      {"k = \xE3\x80\x80" "1\n", false},
      {"[t\xC3\xA9]\nk = 1\n", false},
      {"a = [1, \xEF\xBB\xBF" "2]\n", false},
      // In strings, quoted keys and headers, comments, and a leading byte-order mark.
      {"k = \"caf\xC3\xA9\" # caf\xC3\xA9\n", true},
      {"k = 'caf\xC3\xA9'\n", true},
      {"k = \"\"\"\nl\xC3\xA9\n\"\"\"\n", true},
      {"\"\xC3\xA9\" = 1\n", true},
      {"[\"t\xC3\xA9\"]\nk = 1\n", true},
      {"\xEF\xBB\xBFk = 1\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_toml(c.text);
    EXPECT_EQ(r.has_value(), c.accepted) << (r ? "" : r.error());
    // EXPECT_EQ above does not stop the test, so r may hold a value here if the text was wrongly
    // accepted; error() is read only when there is one.
    if (!c.accepted && !r) {
      EXPECT_EQ(r.error(), "character outside the ASCII range outside a string or comment");
    }
  }
}

// Texts on which the parser would go on a false assumption of its own: refused
// before it sees them, and nothing valid with them.
TEST_F(TomlWriterTest, Reader_RefusesWhatTheParserWouldAssumeAway) {
  // A header needs the start of a key, bare or quoted, after its brackets and any spaces or tabs.
  // A closing brace needs an open inline table. What looks like a date, followed by T, t or a
  // space and further text, needs a time there.
  constexpr const char* kHeader = "table header without a key";
  constexpr const char* kBrace = "closing brace inside an array";
  constexpr const char* kDate = "date without a time after its separator";
  struct Case {
    std::string text;
    const char* refusal;  // nullptr: accepted
  };
  // In [{b = 1}}] the first brace closes the inline table and the second finds only the array
  // open, so it is refused. The header [ [a]] is refused because the space parts the brackets: it
  // opens a plain header, whose key cannot start with a bracket. In 1_979-05-27 1 the underscore
  // is skipped, which leaves 1979-05-27, and the lone 1 behind the space is no time. The same
  // characters in strings, comments or keys are left alone.
  const Case cases[] = {
      {"[\n", kHeader},
      {"[ .a]\n", kHeader},
      {"a = 1\n  [\t=]\n", kHeader},
      {"[[ ,]]\n", kHeader},
      {"[ [a]]\n", kHeader},
      {"[", kHeader},
      {"[[", kHeader},
      {"a = [}\n", kBrace},
      {"a = [1,\n# c\n}]\n", kBrace},
      {"a = [[}]]\n", kBrace},
      {"a = [{b = 1}}]\n", kBrace},
      {"a = 1979-05-27t:00\n", kDate},
      {"a = 1979-05-27T\n", kDate},
      {"a = [1979-05-27T, 1]\n", kDate},
      {"a = 1979-05-27 1\n", kDate},
      {"a = {b = 1979-05-27 1}\n", kDate},
      // What the parser takes for a date: "_" not counted, letters that mark no
      // other kind of number.
      {"a = 1_979-05-27 1\n", kDate},
      {"a = [19;9-0$-27 6, 1]\n", kDate},
      {"a = 1979-i5-27 6,\nb = 1A79-05-27 3\n", kDate},
      {"a = 1979-05-27 1x\n", kDate},
      // Spaces and tabs may stand before a header's key; the key may be quoted.
      {"[ a ]\nk = 1\n", nullptr},
      {"[\t\"b c\"]\nk = 1\n", nullptr},
      {"[[ 'd' ]]\nk = 1\n", nullptr},
      {"[-_9]\n", nullptr},
      // Brackets of values are no headers; braces of inline tables in arrays close.
      {"a = [\n[1], [2]]\n", nullptr},
      {"a = [{b = 1}, {c = [2]}]\n", nullptr},
      {"a = '[.}'\n# [= }\n", nullptr},
      // Dates and date-times, and keys that look like dates.
      {"a = 1979-05-27\nb = 1979-05-27T07:32:00Z\nc = 1979-05-27 07:32:00\n", nullptr},
      {"a = [1979-05-27, 1979-05-27t00:00:00]\n", nullptr},
      {"1979-05-27T = 1\n", nullptr},
      {"a = 'x 1979-05-27T'\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_toml(c.text);
    // A mismatch can also mean that a bad text was accepted, and then there is no error to print;
    // hence the test of r in the message.
    EXPECT_EQ(r.has_value(), c.refusal == nullptr) << (r ? "" : r.error());
    if (c.refusal != nullptr && !r) {
      EXPECT_EQ(r.error(), c.refusal);
    }
  }
}

}  // namespace
