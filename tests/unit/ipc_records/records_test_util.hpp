#pragma once

// Helpers shared by the record tests: read one document by either path, and run
// a table of documents through both.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qem_common/json/error.hpp"
#include "qem_common/json/output.hpp"
#include "qem_common/json/reader.hpp"
#include "qem_common/json/value.hpp"
#include "qem_common/json/values.hpp"
#include "qem_common/json/writer.hpp"

namespace records_test {

namespace json = qem_common::json;

template <class T>
struct Codec {
  json::ReadResult<T> (*parse)(json::Reader&);
  json::ReadResult<T> (*read)(json::Value&&);
};

// The content read straight from the text; only whitespace may follow it.
template <class T>
json::ReadResult<T> read_direct(const Codec<T>& c, std::string_view doc) {
  json::Reader r(doc);
  auto v = c.parse(r);
  if (!v) return v;
  if (r.peek_ws() != -1) return std::unexpected(r.error(json::ErrorCode::TrailingCharacters));
  return v;
}

// The content buffered as a tree first (as when "c" comes before "t"), then converted.
template <class T>
json::ReadResult<T> read_buffered(const Codec<T>& c, std::string_view doc) {
  json::Reader r(doc);
  auto tree = r.parse_value();
  if (!tree) return std::unexpected(std::move(tree.error()));
  if (r.peek_ws() != -1) return std::unexpected(r.error(json::ErrorCode::TrailingCharacters));
  return c.read(std::move(*tree));
}

// Which read path accepts a document that only one of them accepts.
enum class Only : std::uint8_t { Both, Direct, Buffered };

template <class T>
struct Case {
  std::string doc;
  std::optional<T> want;  // none: refused by both paths
  Only only = Only::Both;
  std::optional<json::ErrorCode> code = std::nullopt;  // of every refusal, where it matters
};

inline std::string show_error(const json::ReadError& e, std::string_view doc) {
  return e.describe(doc);
}

// Runs every case through both paths.
template <class T>
void run_cases(const Codec<T>& codec, const std::vector<Case<T>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto d = read_direct(codec, c.doc);
    auto b = read_buffered(codec, c.doc);
    bool direct_ok = c.want && c.only != Only::Buffered;
    bool buffered_ok = c.want && c.only != Only::Direct;
    if (direct_ok) {
      ASSERT_TRUE(d.has_value()) << "direct refused: " << show_error(d.error(), c.doc);
      EXPECT_TRUE(*d == *c.want) << "direct read another value";
    } else {
      EXPECT_FALSE(d.has_value()) << "direct accepted";
      if (!d && c.code) {
        EXPECT_EQ(d.error().code, *c.code) << show_error(d.error(), c.doc);
      }
    }
    if (buffered_ok) {
      ASSERT_TRUE(b.has_value()) << "buffered refused: " << show_error(b.error(), c.doc);
      EXPECT_TRUE(*b == *c.want) << "buffered read another value";
    } else {
      EXPECT_FALSE(b.has_value()) << "buffered accepted";
      if (!b && c.code) {
        EXPECT_EQ(b.error().code, *c.code) << show_error(b.error(), c.doc);
      }
    }
  }
}

// The forms a unit variant `name` of an adjacently tagged record is read from
// (as `value`), and the two near misses refused.
template <class T>
std::vector<Case<T>> unit_variant_cases(const std::string& name, const T& value) {
  return {
      {R"({"t":")" + name + R"("})", value},
      {R"({"t":")" + name + R"(","c":null})", value},
      {R"({"c":null,"t":")" + name + R"("})", value},
      {R"({"t":{")" + name + R"(":null}})", value},
      {R"([")" + name + R"(",null])", value},
      {R"([")" + name + R"("])", std::nullopt, Only::Both, json::ErrorCode::InvalidLength},
      {R"({"t":")" + name + R"(","c":{}})", std::nullopt, Only::Both, json::ErrorCode::InvalidType},
  };
}

// Two tables as one.
template <class T>
std::vector<Case<T>> concat(std::vector<Case<T>> a, const std::vector<Case<T>>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The text a writer produces.
template <class F>
std::string written(F&& write) {
  json::Output out;
  write(out);
  return out.str();
}

// `depth` nested arrays: [[[...]]].
inline std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace records_test
