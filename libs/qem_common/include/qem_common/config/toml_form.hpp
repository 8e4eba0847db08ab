#pragma once

// The TOML text of the configuration record files: a small value model shared by
// the reader (parsing is done by toml++, which stays behind this header) and our
// own writer of the exact pretty form the files are written in.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qem_common::config {

struct TomlValue;
struct TomlEntry;
using TomlArray = std::vector<TomlValue>;
// Entries in document order for writing; the reader gives them in key order.
using TomlTable = std::vector<TomlEntry>;

struct TomlValue {
  // Float and Other (a date or time) carry no value: no record field takes them.
  enum class Kind { String, Integer, Float, Boolean, Array, Table, Other };

  Kind kind = Kind::String;
  std::string string;
  std::int64_t integer = 0;
  bool boolean = false;
  TomlArray array;
  TomlTable table;

  static TomlValue of(std::string s);
  static TomlValue of(std::int64_t i);
  static TomlValue of(bool b);
  static TomlValue of(TomlArray a);
  static TomlValue of(TomlTable t);
  static TomlValue of_kind(Kind kind);  // a Float or Other placeholder

  bool is_string() const { return kind == Kind::String; }
  bool operator==(const TomlValue&) const;
};

struct TomlEntry {
  std::string key;
  TomlValue value;
  bool operator==(const TomlEntry&) const;
};

// The entry of `key`, or nullptr.
const TomlValue* find(const TomlTable& table, std::string_view key);

// The deepest nesting a record file may have (the document is level 0, a top-level
// value level 1; the records need 3). Deeper text is bad data.
inline constexpr std::size_t kMaxTomlDepth = 64;

// True when `text` nests deeper than `limit` levels (tables of dotted keys and
// headers, arrays, inline tables), judged without parsing or recursion.
bool toml_depth_exceeds(std::string_view text, std::size_t limit);

// Parses a TOML document (no byte-order mark: the file reader drops one). A syntax
// error, a key given twice or nesting deeper than kMaxTomlDepth gives a message.
std::expected<TomlTable, std::string> parse_toml(std::string_view text);

// The pretty form. Plain values first, one "key = value" line each, in entry order;
// then each table as an empty line (left out at the very start), its "[name]"
// header and its entries (an empty table still writes its header). Arrays of two or
// more elements go over several lines, 4 spaces of indent per level, every element
// followed by a comma. Bare keys where the key is [A-Za-z0-9_-]+, basic strings
// otherwise. Strings are literal when they can be ('...', '''...''' for one with a
// single quote, '''<LF>...''' for one with a line feed), basic with escapes
// otherwise. Fails for shapes the records never have: a table inside a table or
// inside an array.
std::expected<std::string, std::string> write_pretty_toml(const TomlTable& document);

}  // namespace qem_common::config
