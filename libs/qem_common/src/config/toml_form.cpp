#include "qem_common/config/toml_form.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cstdio>

#include "config/text_utf8.hpp"
#include "qem_common/json/reader.hpp"

namespace qem_common::config {

TomlValue TomlValue::of(std::string s) {
  TomlValue v;
  v.kind = Kind::String;
  v.string = std::move(s);
  return v;
}
TomlValue TomlValue::of(std::int64_t i) {
  TomlValue v;
  v.kind = Kind::Integer;
  v.integer = i;
  return v;
}
TomlValue TomlValue::of(bool b) {
  TomlValue v;
  v.kind = Kind::Boolean;
  v.boolean = b;
  return v;
}
TomlValue TomlValue::of(TomlArray a) {
  TomlValue v;
  v.kind = Kind::Array;
  v.array = std::move(a);
  return v;
}
TomlValue TomlValue::of(TomlTable t) {
  TomlValue v;
  v.kind = Kind::Table;
  v.table = std::move(t);
  return v;
}
TomlValue TomlValue::of_kind(Kind kind) {
  TomlValue v;
  v.kind = kind;
  return v;
}

bool TomlValue::operator==(const TomlValue& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::String:
      return string == o.string;
    case Kind::Integer:
      return integer == o.integer;
    case Kind::Boolean:
      return boolean == o.boolean;
    case Kind::Array:
      return array == o.array;
    case Kind::Table:
      return table == o.table;
    case Kind::Float:
    case Kind::Other:
      return true;
  }
  return false;
}

bool TomlEntry::operator==(const TomlEntry& o) const { return key == o.key && value == o.value; }

const TomlValue* find(const TomlTable& table, std::string_view key) {
  for (const auto& e : table) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

// ---- reading -------------------------------------------------------------

namespace {

TomlValue from_node(const toml::node& node);

TomlTable from_table(const toml::table& t) {
  TomlTable out;
  out.reserve(t.size());
  for (const auto& [k, v] : t) out.push_back({std::string(k.str()), from_node(v)});
  return out;
}

TomlValue from_node(const toml::node& node) {
  if (auto s = node.as_string()) return TomlValue::of(std::string(s->get()));
  if (auto i = node.as_integer()) return TomlValue::of(static_cast<std::int64_t>(i->get()));
  if (auto b = node.as_boolean()) return TomlValue::of(b->get());
  if (auto a = node.as_array()) {
    TomlArray out;
    out.reserve(a->size());
    for (const auto& e : *a) out.push_back(from_node(e));
    return TomlValue::of(std::move(out));
  }
  if (auto t = node.as_table()) return TomlValue::of(from_table(*t));
  if (node.is_floating_point()) return TomlValue::of_kind(TomlValue::Kind::Float);
  return TomlValue::of_kind(TomlValue::Kind::Other);
}

}  // namespace

std::expected<TomlTable, std::string> parse_toml(std::string_view text) {
  try {
    toml::table doc = toml::parse(text);
    return from_table(doc);
  } catch (const toml::parse_error& e) {
    return std::unexpected(std::string(e.description()));
  }
}

// ---- writing -------------------------------------------------------------

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool is_bare_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

void append_escaped(std::string& out, std::string_view s, bool raw_line_feeds) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += raw_line_feeds ? "\n" : "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (is_control(c)) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
}

void append_key(std::string& out, std::string_view key) {
  if (is_bare_key(key)) {
    out += key;
  } else {
    out.push_back('"');
    append_escaped(out, key, false);
    out.push_back('"');
  }
}

void append_string(std::string& out, std::string_view s) {
  const bool has_lf = s.find('\n') != std::string_view::npos;
  const bool has_quote = s.find('\'') != std::string_view::npos;
  const bool literal_ok = std::none_of(s.begin(), s.end(),
                                       [](char ch) {
                                         const auto c = static_cast<unsigned char>(ch);
                                         return is_control(c) && c != '\t' && c != '\n';
                                       }) &&
                          s.find("'''") == std::string_view::npos && !s.ends_with('\'');
  if (literal_ok) {
    if (has_lf) {
      out += "'''\n";
      out += s;
      out += "'''";
    } else if (has_quote) {
      out += "'''";
      out += s;
      out += "'''";
    } else {
      out += '\'';
      out += s;
      out += '\'';
    }
  } else if (has_lf) {
    out += "\"\"\"\n";
    append_escaped(out, s, true);
    out += "\"\"\"";
  } else {
    out.push_back('"');
    append_escaped(out, s, false);
    out.push_back('"');
  }
}

constexpr std::size_t kIndentWidth = 4;

std::expected<void, std::string> append_value(std::string& out, const TomlValue& v,
                                              std::size_t depth, bool inline_form) {
  switch (v.kind) {
    case TomlValue::Kind::String:
      if (!json::is_valid_utf8(v.string))
        return std::unexpected(std::string("string is not UTF-8"));
      append_string(out, v.string);
      return {};
    case TomlValue::Kind::Integer:
      out += std::to_string(v.integer);
      return {};
    case TomlValue::Kind::Boolean:
      out += v.boolean ? "true" : "false";
      return {};
    case TomlValue::Kind::Array: {
      if (v.array.size() >= 2 && !inline_form) {
        out += "[\n";
        for (const auto& e : v.array) {
          out.append((depth + 1) * kIndentWidth, ' ');
          if (auto r = append_value(out, e, depth + 1, false); !r) return r;
          out += ",\n";
        }
        out.append(depth * kIndentWidth, ' ');
        out += ']';
        return {};
      }
      // Short arrays, and anything inside one, stay on one line.
      out += '[';
      for (std::size_t i = 0; i < v.array.size(); ++i) {
        if (i > 0) out += ", ";
        if (auto r = append_value(out, v.array[i], depth, true); !r) return r;
      }
      out += ']';
      return {};
    }
    case TomlValue::Kind::Table:
      return std::unexpected(std::string("table inside a table or an array"));
    case TomlValue::Kind::Float:
    case TomlValue::Kind::Other:
      return std::unexpected(std::string("value without a TOML form"));
  }
  return std::unexpected(std::string("unknown value"));
}

std::expected<void, std::string> append_line(std::string& out, const TomlEntry& e) {
  if (!json::is_valid_utf8(e.key)) return std::unexpected(std::string("key is not UTF-8"));
  append_key(out, e.key);
  out += " = ";
  if (auto r = append_value(out, e.value, 0, false); !r) return r;
  out += '\n';
  return {};
}

}  // namespace

std::expected<std::string, std::string> write_pretty_toml(const TomlTable& document) {
  std::string out;
  for (const auto& e : document) {
    if (e.value.kind == TomlValue::Kind::Table) continue;
    if (auto r = append_line(out, e); !r) return std::unexpected(r.error());
  }
  for (const auto& e : document) {
    if (e.value.kind != TomlValue::Kind::Table) continue;
    if (!json::is_valid_utf8(e.key)) return std::unexpected(std::string("key is not UTF-8"));
    if (!out.empty()) out += '\n';
    out += '[';
    append_key(out, e.key);
    out += "]\n";
    for (const auto& inner : e.value.table) {
      if (auto r = append_line(out, inner); !r) return std::unexpected(r.error());
    }
  }
  return out;
}

}  // namespace qem_common::config
