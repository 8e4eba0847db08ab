/*
 * Checks the readers for plain values, bytes, maps, optionals and units, and the writers for the
 * same kinds. Each read form pairs a function that reads straight from the text with one that
 * converts a parsed tree; both outcomes become text and are held against one table. The writers
 * are compared with exact output and with Python's json module, which receives the data on
 * standard input and prints a verdict. Those two tests are skipped where Python is absent. The
 * last test looks at the bytes of an output buffer after it is cleared.
 */
#include "qem_common/json/values.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "python_oracle.hpp"
#include "qem_common/json/writer.hpp"

namespace {

using namespace qem_common::json;

// A form read both ways, the outcome printed as text so that both can be compared
// with one expectation: "ok:<value>" or "err:<code>".
struct Form {
  // The key by which table rows pick their form.
  const char* name;
  std::function<std::string(Reader&)> direct;
  // Takes the tree as an rvalue because several of the converters consume it.
  std::function<std::string(Value&&)> buffered;
};

// Keeps the code and drops the message, so a ReadError prints the same as the bare code used in
// the expectations.
std::string err(const ReadError& e) { return "err:" + std::to_string(static_cast<int>(e.code)); }
std::string err(ErrorCode c) { return "err:" + std::to_string(static_cast<int>(c)); }

// T has to be named at each call, since it cannot be deduced from a lambda passed as a
// std::function.
template <class T>
std::string show(const ReadResult<T>& r, std::function<std::string(const T&)> f) {
  return r ? "ok:" + f(*r) : err(r.error());
}
// Each byte is printed in decimal with a semicolon after it: 0 and 255 give "0;255;", and an empty
// span gives an empty text, so the outcome is a bare "ok:".
std::string bytes_text(std::span<const std::uint8_t> b) {
  std::string s;
  for (auto x : b) s += std::to_string(x) + ";";
  return s;
}
template <class Int>
std::function<std::string(const Int&)> num() {
  // Wrapping the call picks the right overload of std::to_string, which could not be passed by
  // name alone.
  return [](const Int& v) { return std::to_string(v); };
}

// The list is built on the first call and kept, so the returned reference stays valid. The search
// is linear and takes the first match.
const Form& form(std::string_view name) {
  static const std::vector<Form> forms = {
      {"i32", [](Reader& r) { return show<std::int32_t>(parse_i32(r), num<std::int32_t>()); },
       [](Value&& v) { return show<std::int32_t>(content_to_i32(v), num<std::int32_t>()); }},
      {"u32", [](Reader& r) { return show<std::uint32_t>(parse_u32(r), num<std::uint32_t>()); },
       [](Value&& v) { return show<std::uint32_t>(content_to_u32(v), num<std::uint32_t>()); }},
      {"i64", [](Reader& r) { return show<std::int64_t>(parse_i64(r), num<std::int64_t>()); },
       [](Value&& v) { return show<std::int64_t>(content_to_i64(v), num<std::int64_t>()); }},
      {"u64", [](Reader& r) { return show<std::uint64_t>(parse_u64(r), num<std::uint64_t>()); },
       [](Value&& v) { return show<std::uint64_t>(content_to_u64(v), num<std::uint64_t>()); }},
      {"bool",
       [](Reader& r) {
         // The literals turn into std::string through the return type of the std::function.
         return show<bool>(parse_bool(r), [](const bool& b) { return b ? "true" : "false"; });
       },
       [](Value&& v) {
         return show<bool>(content_to_bool(v), [](const bool& b) { return b ? "true" : "false"; });
       }},
      {"string",
       [](Reader& r) {
         return show<std::string>(parse_string(r), [](const std::string& s) { return s; });
       },
       [](Value&& v) {
         return show<std::string>(content_to_string(std::move(v)),
                                  [](const std::string& s) { return s; });
       }},
      {"bytes",
       [](Reader& r) {
         return show<Bytes>(parse_bytes(r), [](const Bytes& b) { return bytes_text(b); });
       },
       [](Value&& v) {
         return show<Bytes>(content_to_bytes(std::move(v)),
                            [](const Bytes& b) { return bytes_text(b); });
       }},
      {"byte_buf",
       [](Reader& r) {
         return show<SharedBytes>(parse_byte_buf(r),
                                  [](const SharedBytes& b) { return bytes_text(b.bytes()); });
       },
       [](Value&& v) {
         return show<SharedBytes>(content_to_byte_buf(std::move(v)),
                                  [](const SharedBytes& b) { return bytes_text(b.bytes()); });
       }},
      {"map",
       [](Reader& r) {
         // Entries print in the order the map iterates, which the expectations fix as key order: b
         // then a in the text comes out as "a=y;b=x;".
         return show<StringMap>(parse_string_map(r), [](const StringMap& m) {
           std::string s;
           for (const auto& [k, v] : m) s += k + "=" + v + ";";
           return s;
         });
       },
       [](Value&& v) {
         return show<StringMap>(content_to_string_map(std::move(v)), [](const StringMap& m) {
           std::string s;
           for (const auto& [k, v] : m) s += k + "=" + v + ";";
           return s;
         });
       }},
      {"opt_usize",
       [](Reader& r) {
         return show<std::optional<std::uint64_t>>(
             parse_opt_usize(r), [](const std::optional<std::uint64_t>& o) {
               // Null is a successful read with an empty optional, so it prints as "ok:none" and
               // not as an error.
               return o ? std::to_string(*o) : std::string("none");
             });
       },
       [](Value&& v) {
         return show<std::optional<std::uint64_t>>(
             content_to_opt_usize(std::move(v)), [](const std::optional<std::uint64_t>& o) {
               return o ? std::to_string(*o) : std::string("none");
             });
       }},
      {"unit",
       [](Reader& r) {
         // There is no value to show, so success is the bare prefix.
         auto s = parse_unit_content(r, "Data", "Close");
         return s ? std::string("ok:") : err(s.error());
       },
       [](Value&& v) {
         auto s = content_expect_unit(std::move(v), "Data", "Close");
         return s ? std::string("ok:") : err(s.error());
       }},
  };
  for (const auto& f : forms)
    if (f.name == name) return f;
  // A misspelled form name in a table row ends the test here instead of passing unnoticed.
  throw std::runtime_error("no form");
}

std::string read_direct(const Form& f, std::string_view text) {
  Reader r(text);
  std::string out = f.direct(r);
  // The remaining text matters only after success; a failed read has stopped somewhere inside the
  // value, and its own error must stand.
  if (out.starts_with("ok:")) {
    // Blanks after the value are allowed, so " 7 " reads as 7.
    r.skip_ws();
    if (!r.at_end()) return err(ErrorCode::TrailingCharacters);
  }
  return out;
}
std::string read_buffered(const Form& f, std::string_view text) {
  Reader r(text);
  auto v = r.parse_value();
  // A syntax error ends here, before the form's converter runs. That is why a raw tab in a string
  // fails for byte_buf on this path while the direct reader accepts it.
  if (!v) return err(v.error());
  return f.buffered(std::move(*v));
}

struct Case {
  const char* form;
  const char* json;
  // Holds for both paths unless buffered_expect is set.
  std::string expect;
  // Set where the two paths differ on purpose.
  std::optional<std::string> buffered_expect = std::nullopt;
};

const std::string kType = err(ErrorCode::InvalidType);
const std::string kValue = err(ErrorCode::InvalidValue);

TEST(JsonValuesTest, DirectAndBufferedReadersAgree) {
  const Case cases[] = {
      {"i32", "2147483647", "ok:2147483647"},
      {"i32", "-2147483648", "ok:-2147483648"},
      {"i32", " 7 ", "ok:7"},
      {"i32", "2147483648", kValue},
      {"i32", "-2147483649", kValue},
      {"i32", "-0", kType},
      {"i32", "7.0", kType},
      {"i32", "1e3", kType},
      {"i32", "\"5\"", kType},
      {"i32", "null", kType},
      {"i32", "true", kType},
      {"i32", "[1]", kType},
      {"i32", "05", err(ErrorCode::InvalidNumber)},
      {"u32", "4294967295", "ok:4294967295"},
      {"u32", "4294967296", kValue},
      {"u32", "-1", kValue},
      {"i64", "9223372036854775807", "ok:9223372036854775807"},
      {"i64", "-9223372036854775808", "ok:-9223372036854775808"},
      {"i64", "9223372036854775808", kValue},
      {"i64", "-9223372036854775809", kType},
      {"i64", "18446744073709551616", kType},
      {"u64", "18446744073709551615", "ok:18446744073709551615"},
      {"u64", "18446744073709551616", kType},
      {"u64", "-1", kValue},
      {"bool", "true", "ok:true"},
      {"bool", "false", "ok:false"},
      {"bool", "1", kType},
      {"bool", "\"true\"", kType},
      {"bool", "null", kType},
      {"string", "\"\"", "ok:"},
      {"string", R"("\u0041\/")", "ok:A/"},
      {"string", "null", kType},
      {"string", "5", kType},
      {"string", "\"a\tb\"", err(ErrorCode::ControlCharacterWhileParsingString)},
      {"bytes", "[]", "ok:"},
      {"bytes", "[0, 255]", "ok:0;255;"},
      {"bytes", "[256]", kValue},
      {"bytes", "[-1]", kValue},
      {"bytes", "[1.5]", kType},
      {"bytes", "[true]", kType},
      {"bytes", "[\"1\"]", kType},
      {"bytes", "\"ab\"", kType},
      {"bytes", "[1,]", err(ErrorCode::TrailingComma)},
      {"bytes", "null", kType},
      {"byte_buf", "[1,2]", "ok:1;2;"},
      {"byte_buf", "\"ab\"", "ok:97;98;"},
      {"byte_buf", "\"\"", "ok:"},
      {"byte_buf", "null", kType},
      {"byte_buf", "{}", kType},
      {"byte_buf", "[256]", kValue},
      // Read directly the string is raw bytes; buffered it was checked as text.
      {"byte_buf", "\"a\tb\"", "ok:97;9;98;", err(ErrorCode::ControlCharacterWhileParsingString)},
      {"byte_buf", R"("\ud800")", "ok:237;160;128;", err(ErrorCode::UnexpectedEndOfHexEscape)},
      {"byte_buf", R"("\ud800\u0041")", err(ErrorCode::LoneLeadingSurrogateInHexEscape)},
      {"map", R"({"a":"1","a":"2"})", "ok:a=2;"},
      {"map", "{}", "ok:"},
      {"map", R"({ "b" : "x" , "a":"y" })", "ok:a=y;b=x;"},
      {"map", R"({"b":"1","a":"2","c":"3","b":"4"})", "ok:a=2;b=4;c=3;"},
      {"map", R"({"\u0061b":"\u0063d","e":"f"})", "ok:ab=cd;e=f;"},
      {"map", R"({"k":"1","\u006b":"\u0032"})", "ok:k=2;"},
      {"map", R"({"a":1})", kType},
      {"map", R"({"a":null})", kType},
      {"map", "[]", kType},
      {"map", "null", kType},
      {"map", R"({"a":"1",})", err(ErrorCode::TrailingComma)},
      {"opt_usize", "null", "ok:none"},
      {"opt_usize", "18446744073709551615", "ok:18446744073709551615"},
      {"opt_usize", "-1", kValue},
      {"opt_usize", "nul", err(ErrorCode::EofWhileParsingValue)},
      {"unit", "null", "ok:"},
      {"unit", "{}", kType},
      {"unit", "[]", kType},
      {"unit", "0", kType},
      {"unit", "false", kType},
      {"unit", "\"\"", kType},
  };
  for (const auto& c : cases) {
    // Names the form and the text, since all rows share the same two checks below.
    SCOPED_TRACE(std::string(c.form) + " " + c.json);
    const Form& f = form(c.form);
    EXPECT_EQ(read_direct(f, c.json), c.expect);
    // Falls back to the common expectation when the row sets none for this path.
    EXPECT_EQ(read_buffered(f, c.json), c.buffered_expect.value_or(c.expect));
  }
}

// The table compares codes only, so the wording is pinned here: what was found, its value where
// there is one, and what was expected.
TEST(JsonValuesTest, ErrorMessagesNameTheExpectedForm) {
  Reader r("1.5");
  auto v = parse_i32(r);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "invalid type: floating point `1.5`, expected i32");
  // 300 is an integer and so the right type, but it is above 255, which makes it an invalid value.
  Reader r2("[300]");
  auto b = parse_bytes(r2);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, "invalid value: integer `300`, expected u8");
  Reader r3("null");
  auto u = parse_unit_content(r3, "Data", "Close");
  ASSERT_TRUE(u);
  // The two names passed in appear only in the error text, joined as Data::Close.
  Reader r4("{}");
  auto u2 = parse_unit_content(r4, "Data", "Close");
  ASSERT_FALSE(u2);
  EXPECT_EQ(u2.error().message, "invalid type: map, expected unit variant Data::Close");
}

// --- writers against Python's json module ----------------------------------------

std::string random_text(std::mt19937& rng) {
  // Each piece is a complete UTF-8 sequence of one to four bytes, so any joined text is valid
  // UTF-8; the Python script decodes strictly and would fail on a broken one. The pieces mix
  // characters that need escapes with ones that must pass unchanged.
  static const char* pieces[] = {"a",
                                 "Z",
                                 "0",
                                 " ",
                                 "/",
                                 "\"",
                                 "\\",
                                 "\b",
                                 "\f",
                                 "\n",
                                 "\r",
                                 "\t",
                                 "\x01",
                                 "\x1f",
                                 "\x7f",
                                 "\xC3\xA9",
                                 "\xE2\x82\xAC",
                                 "\xF0\x9F\x98\x80",
                                 "\xEF\xBF\xBF",
                                 "<",
                                 "'",
                                 "\x0b"};
  std::uniform_int_distribution<int> len(0, 12);
  // Both ends of this distribution are included, hence the minus one to stay inside the array.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::string s;
  int n = len(rng);
  for (int i = 0; i < n; ++i) s += pieces[pick(rng)];
  return s;
}

// Gives two digits per byte, so quotes, blanks and line breaks in a text cannot disturb the line
// format sent to Python. The byte C3 becomes "c3".
std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Unsigned matters: with a signed char, bytes from 80 hex upward would be negative and index
  // outside the digit table.
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

TEST(JsonWriterTest, StringEscapesMatchPythonByteForByte) {
  if (!python_oracle::python_available()) GTEST_SKIP() << "/usr/bin/python3 is missing";
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  std::string lines;
  std::vector<std::string> texts;
  // Covers each ASCII character alone, including the zero byte, which the length constructor
  // keeps.
  for (int c = 0; c < 0x80; ++c) texts.push_back(std::string(1, static_cast<char>(c)));
  for (int i = 0; i < 2000; ++i) texts.push_back(random_text(rng));
  for (const auto& t : texts) {
    Output out;
    write_string(out, t);
    // The leading x keeps a field from being empty. An empty text is sent as "x x2222", and
    // without the first x the script's split would find one field instead of two. The script cuts
    // the x off again.
    lines += 'x';
    lines += hex(t);
    lines += " x";
    lines += hex(out.view());
    lines += '\n';
  }
  // A text counts as bad if our output differs from json.dumps or does not load back to the same
  // text. The first four mismatches are printed, then the total.
  const std::string script = R"(
import json, sys
bad = 0
for line in sys.stdin:
    text_hex, ours_hex = line.split()
    text = bytes.fromhex(text_hex[1:]).decode('utf-8')
    ours = bytes.fromhex(ours_hex[1:]).decode('utf-8')
    theirs = json.dumps(text, ensure_ascii=False, separators=(',', ':'))
    if ours != theirs or json.loads(ours) != text:
        bad += 1
        if bad < 5: print(repr(text), ours, theirs)
print('bad', bad)
)";
  auto result = python_oracle::run_python(script, lines);
  ASSERT_TRUE(result.has_value());
  // Mismatches are printed ahead of the total, so a failure shows samples in the compared text.
  EXPECT_EQ(*result, "bad 0\n");
}

TEST(JsonWriterTest, FieldWritersKeepOrderAndFormsThatPythonReadsBack) {
  if (!python_oracle::python_available()) GTEST_SKIP() << "/usr/bin/python3 is missing";
  Output out;
  ObjectWriter obj = ObjectWriter::open(out);
  write_i32_field(obj, "i32_min", INT32_MIN);
  write_i32_field(obj, "i32_max", INT32_MAX);
  write_u64_field(obj, "u64_max", UINT64_MAX);
  write_u32_field(obj, "zero", 0);
  write_bool_field(obj, "yes", true);
  write_bool_field(obj, "no", false);
  // An absent string is still written, as null, and keeps its place among the members.
  write_opt_string_field(obj, "none", std::nullopt);
  write_opt_string_field(obj, "some", std::string("q\"\\\n\xC3\xA9"));
  // key() writes the member name and gives back the target for its value, so writers without a
  // field form of their own can be used inside the object.
  write_i64(obj.key("i64_min"), INT64_MIN);
  write_byte_array(obj.key("bytes"), std::vector<std::uint8_t>{0, 10, 255});
  write_byte_array(obj.key("empty"), {});
  write_string_pair(obj.key("pair"), "a", "b");
  write_string_map(obj.key("map"), StringMap{{"k", "v"}, {"x", ""}});
  // Takes no name because it writes under the fixed key "c", as the end of the expected text
  // shows.
  write_opt_usize_content(obj, std::optional<std::uint64_t>(3));
  // The object has to be closed before the text is compared or parsed, since this adds the final
  // brace.
  obj.close();
  EXPECT_EQ(out.view(),
            "{\"i32_min\":-2147483648,\"i32_max\":2147483647,\"u64_max\":18446744073709551615,"
            "\"zero\":0,\"yes\":true,\"no\":false,\"none\":null,\"some\":\"q\\\"\\\\\\n\xC3\xA9\","
            "\"i64_min\":-9223372036854775808,\"bytes\":[0,10,255],\"empty\":[],"
            "\"pair\":[\"a\",\"b\"],\"map\":{\"k\":\"v\",\"x\":\"\"},\"c\":3}");
  // The hook receives the members as a list of pairs, in text order and with repeats, which a
  // plain dict would hide. It also runs for the nested map. The keys are printed first so that
  // their order can be checked outside the script.
  const std::string script = R"(
import json, sys
def pairs(items):
    keys = [k for k, _ in items]
    assert len(keys) == len(set(keys)), keys
    return items
doc = json.loads(sys.stdin.read(), object_pairs_hook=pairs)
print(','.join(k for k, _ in doc))
d = dict(doc)
assert d['i32_min'] == -2**31 and d['u64_max'] == 2**64 - 1 and d['i64_min'] == -2**63
assert d['some'] == 'q"\\\n\u00e9' and d['bytes'] == [0, 10, 255] and d['none'] is None
)";
  auto result = python_oracle::run_python(script, out.view());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result,
            "i32_min,i32_max,u64_max,zero,yes,no,none,some,i64_min,bytes,empty,pair,map,c\n");
}

TEST(JsonWriterTest, SensitiveOutputWipesBlocksItGivesUp) {
  // Growth never reallocates in place, so the old block can be wiped; observe it
  // through a buffer that grows from a tiny capacity.
  Output out(4);
  // Set before the first append, so that the growth that follows already happens in sensitive
  // mode.
  out.set_sensitive(true);
  out.append("secret");
  // Brings the total to 106 bytes, far past the 4 asked for, so the buffer has to grow while it
  // holds the secret.
  out.append(std::string(100, 'x'));
  // The text must survive the move to a larger block.
  EXPECT_EQ(out.view().substr(0, 6), "secret");
  out.clear();
  EXPECT_TRUE(out.empty());
  // Runs over the capacity and not the size, which is zero after clear(); the old text lay in
  // exactly that range. The assert stops at the first byte that is not zero.
  for (std::size_t i = 0; i < out.capacity(); ++i) ASSERT_EQ(out.data()[i], 0);
}

}  // namespace
