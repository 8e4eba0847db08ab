#include "qem_common/json/value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "heap_scan.hpp"
#include "qem_common/json/reader.hpp"

namespace {

using qem_common::json::Reader;
using qem_common::json::Value;
using Kind = Value::Kind;

Value parse(std::string_view text) {
  Reader r(text);
  auto v = r.parse_value();
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : Value();
}

// A compact text of the tree, to compare whole trees in one line.
std::string show(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return v.as_bool() ? "true" : "false";
    case Kind::U64:
      return std::to_string(v.as_u64());
    case Kind::I64:
      return std::to_string(v.as_i64());
    case Kind::F64:
      return "f";
    case Kind::String:
      return "\"" + std::string(v.as_string()) + "\"";
    case Kind::Array: {
      std::string out = "[";
      for (const auto& e : v.as_array()) out += (out.size() > 1 ? "," : "") + show(e);
      return out + "]";
    }
    case Kind::Object: {
      std::string out = "{";
      for (const auto& m : v.as_object())
        out += (out.size() > 1 ? "," : "") + std::string(m.key) + ":" + show(m.value);
      return out + "}";
    }
  }
  return "?";
}

TEST(JsonValueTest, TreesKeepShapeOrderAndTexts) {
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"[]", "[]"},
      {"{}", "{}"},
      {"\"\"", "\"\""},
      {"[[],{},\"\",[[]],{\"\":{}}]", "[[],{},\"\",[[]],{:{}}]"},
      {"[1,[2,[3,[4]],5],6]", "[1,[2,[3,[4]],5],6]"},
      {"{\"a\":[1,{\"b\":[\"x\\ny\"]}],\"c\":-3,\"a\":null}", "{a:[1,{b:[\"x\ny\"]}],c:-3,a:null}"},
      {"[true,false,null,-0,1.5]", "[true,false,null,f,f]"},
      {"\"\\u00e9t\\u00e9\"", "\"\xc3\xa9t\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    Value v = parse(c.text);
    EXPECT_EQ(show(v), c.shown) << c.text;
    // A deep copy, an element copied out of its tree and a moved owner all equal
    // the original and stand on their own.
    Value copy = v.clone();
    EXPECT_TRUE(copy == v) << c.text;
    Value moved = std::move(copy);
    EXPECT_TRUE(moved == v) << c.text;
    EXPECT_TRUE(copy.is_null());
    if (v.is_array() && !v.as_array().empty()) {
      const std::string want = show(v.as_array()[v.as_array().size() - 1]);
      Value last;
      for (auto& e : v.as_array()) last = std::move(e);  // containers and texts are copied out
      EXPECT_EQ(show(last), want) << c.text;
      // The copy owns its block: it outlives the tree it came from.
      const std::string before = show(last);
      v = Value();
      EXPECT_EQ(show(last), before) << c.text;
    }
  }
}

TEST(JsonValueTest, AssigningAnElementOverItsOwnTreeKeepsTheElement) {
  Value v = parse("[[1,2,{\"k\":\"text\"}],3]");
  v = std::move(v.as_array()[0]);
  EXPECT_EQ(show(v), "[1,2,{k:\"text\"}]");
  v = std::move(v.as_array()[2].as_object()[0].value);
  EXPECT_EQ(show(v), "\"text\"");
}

TEST(JsonValueTest, LongTextsKeepTheirSize) {
  // Texts of 64 KiB and more keep their size beside the text instead of in the node.
  for (std::size_t n : {65534u, 65535u, 65536u, 200000u}) {
    const std::string text(n, 'x');
    Value v = parse("[\"" + text + "\",{\"" + text + "\":\"" + text + "y\"},\"z\"]");
    ASSERT_EQ(v.as_array().size(), 3u);
    EXPECT_EQ(v.as_array()[0].as_string(), text);
    EXPECT_EQ(v.as_array()[1].as_object()[0].key, text);
    EXPECT_EQ(v.as_array()[1].as_object()[0].value.as_string(), text + "y");
    EXPECT_EQ(v.as_array()[2].as_string(), "z");
    Value copy = v.clone();
    EXPECT_TRUE(copy == v);
    Value out = std::move(v.as_array()[0]);
    EXPECT_EQ(out.as_string(), text);
    EXPECT_EQ(parse("\"" + text + "\"").as_string(), text);
  }
}

TEST(JsonValueTest, ElementsAndMembersIterateWithIndexes) {
  Value v = parse("[{\"a\":[1,2,3],\"b\":{\"c\":[]}},[[[]]],\"s\",7]");
  const auto& items = v.as_array();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_TRUE(items[0].is_object());
  EXPECT_EQ(items[0].as_object()[1].key, "b");
  EXPECT_EQ(items[0].as_object()[0].value.as_array()[2].as_u64(), 3u);
  EXPECT_EQ(items[2].as_string(), "s");
  EXPECT_EQ(items[3].as_u64(), 7u);
  std::size_t n = 0;
  for (auto it = items.begin(); it != items.end(); ++it) ++n;
  EXPECT_EQ(n, 4u);
}

// --- wiping -----------------------------------------------------------------------------

// Copies of bytes 16 to 48 of a 64-byte secret (the allocator may write its own
// links over the first bytes of a freed block).
std::size_t copies(const test_support::HeapScan& scan, std::string_view secret) {
  return scan.count(secret.substr(16, 32));
}

TEST(JsonWipeTest, ScratchBufferIsWipedWithTheReader) {
  test_support::HeapScan scan;
  const std::string_view s = scan.marker(64);
  const std::string text = test_support::escaped_json_string(s);
  {
    Reader r(text);
    auto v = r.parse_str();
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(v->size(), 64u);
    // The probe finds the unescaped text while the reader holds it.
    ASSERT_GE(copies(scan, s), 1u);
  }
  EXPECT_EQ(copies(scan, s), 0u);
  // Skipped values are unescaped into the same buffer.
  {
    const std::string doc = "[" + text + "," + text + "]";
    Reader r(doc);
    ASSERT_TRUE(r.skip_value().has_value());
  }
  EXPECT_EQ(copies(scan, s), 0u);
}

TEST(JsonWipeTest, TreesAreWipedWhenFreed) {
  test_support::HeapScan scan;
  const std::string_view key = scan.marker(64);
  const std::string_view pin = scan.marker(64);
  const std::string text = "{\"a\":[1," + test_support::escaped_json_string(key) + "],\"b\":{" +
                           test_support::escaped_json_string(pin) + ":null}}";
  {
    Value v = parse(text);
    ASSERT_GE(copies(scan, key), 1u);
    ASSERT_GE(copies(scan, pin), 1u);
    Value copy = v.clone();
    Value element = std::move(v.as_object()[0].value);
    Value moved = std::move(v);
  }
  EXPECT_EQ(copies(scan, key), 0u);
  EXPECT_EQ(copies(scan, pin), 0u);
  {
    Value s = Value::string(parse(test_support::escaped_json_string(key)).as_string());
    ASSERT_GE(copies(scan, key), 1u);
  }
  EXPECT_EQ(copies(scan, key), 0u);
}

}  // namespace
