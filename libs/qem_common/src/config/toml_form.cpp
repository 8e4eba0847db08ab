#include "qem_common/config/toml_form.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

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

// Nesting depth of the deepest value, counted without building anything: the
// document is level 0, a top-level value level 1, each table of a dotted key or a
// table header, each array and each inline table one level more. Stops at the
// first level over `limit` (true). Strings and comments are passed over; an
// ill-formed text is left for the parser to refuse.
//
// It also notes the first place where toml++ 3.3 would go on a false assumption
// of its own (an assertion in a debug build, an optimiser's assumption under
// clang): none of them is valid TOML, so such a text is refused before the parser
// sees it.
// - A byte outside the ASCII range outside strings and comments (a leading
//   byte-order mark aside): the parser reaches __builtin_unreachable while it
//   classifies some of those characters (U+00E1 among them).
// - A table header whose "[" or "[[" is followed (after spaces or tabs) by
//   anything that starts no key: the parser assumes a key there.
// - A "}" inside an array: the parser takes what follows "[" or "," for the
//   start of a value.
// - A date in a value followed by "T" or "t" and no digit, or what the parser
//   takes for a date followed by a space, one digit and no second one: the parser
//   assumes the time's first digit, or scans on past the end of the value.
class DepthScan {
 public:
  DepthScan(std::string_view text, std::size_t limit) : text_(text), limit_(limit) {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }

  // Why the text must not reach the parser, or nullptr.
  const char* refusal() const { return refusal_; }

  bool exceeds() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      switch (c) {
        case '"':
        case '\'':
          skip_string(c);
          line_fresh_ = false;
          continue;
        case '#':
          while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
          continue;
        case '\n':
          if (stack_.empty()) start_key(header_depth_);
          line_fresh_ = stack_.empty();
          break;
        case ' ':
        case '\t':
        case '\r':
          break;
        case '[':
          if (stack_.empty() && line_fresh_ && key_mode_) {
            if (header_exceeds()) return true;
            continue;
          }
          if (open('[')) return true;
          break;
        case '{':
          if (open('{')) return true;
          break;
        case '}':
          if (!stack_.empty() && stack_.back().kind == '[') refuse(kBraceInArray);
          [[fallthrough]];
        case ']':
          if (!stack_.empty()) stack_.pop_back();
          after_value();
          break;
        case ',':
          if (!stack_.empty() && stack_.back().kind == '{') {
            start_key(stack_.back().depth);
          } else {
            after_value();
          }
          break;
        case '.':
          if (key_mode_ && key_base_ + ++key_dots_ + 1 > limit_) return true;
          break;
        case '=':
          if (key_mode_) {
            value_depth_ = key_base_ + key_dots_ + 1;
            key_mode_ = false;
            if (value_depth_ > limit_) return true;
          }
          break;
        default:
          if (static_cast<unsigned char>(c) >= 0x80) refuse(kNonAscii);
          if (!key_mode_ && c >= '0' && c <= '9') check_date_time();
          break;
      }
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') line_fresh_ = false;
      ++pos_;
    }
    return false;
  }

 private:
  struct Open {
    char kind;          // '[' or '{'
    std::size_t depth;  // the container's own level
  };

  void start_key(std::size_t base) {
    key_mode_ = true;
    key_base_ = base;
    key_dots_ = 0;
  }

  // After a value inside an array the next element lies one level below it.
  void after_value() {
    if (!stack_.empty() && stack_.back().kind == '[') value_depth_ = stack_.back().depth + 1;
  }

  bool open(char kind) {
    const std::size_t depth = value_depth_;
    if (depth + 1 > limit_) return true;
    stack_.push_back({kind, depth});
    if (kind == '{') {
      start_key(depth);
    } else {
      key_mode_ = false;
      value_depth_ = depth + 1;
    }
    return false;
  }

  // "[a.b]" or "[[a.b]]": the table's level; the keys below it start there.
  bool header_exceeds() {
    ++pos_;
    std::size_t depth = 1;
    if (pos_ < text_.size() && text_[pos_] == '[') {
      ++depth;  // an element table of an array of tables
      ++pos_;
    }
    std::size_t first = pos_;
    while (first < text_.size() && (text_[first] == ' ' || text_[first] == '\t')) ++first;
    if (first == text_.size() || !starts_key(text_[first])) refuse(kHeaderWithoutKey);
    while (pos_ < text_.size() && text_[pos_] != ']' && text_[pos_] != '\n') {
      const char c = text_[pos_];
      if (c == '"' || c == '\'') {
        skip_string(c);
        continue;
      }
      if (c == '.' && ++depth > limit_) return true;
      if (static_cast<unsigned char>(c) >= 0x80) refuse(kNonAscii);
      ++pos_;
    }
    if (depth > limit_) return true;
    header_depth_ = depth;
    while (pos_ < text_.size() && text_[pos_] == ']') ++pos_;
    start_key(header_depth_);
    line_fresh_ = false;
    return false;
  }

  static constexpr const char* kNonAscii =
      "character outside the ASCII range outside a string or comment";
  static constexpr const char* kHeaderWithoutKey = "table header without a key";
  static constexpr const char* kBraceInArray = "closing brace inside an array";
  static constexpr const char* kDateWithoutTime = "date without a time after its separator";

  void refuse(const char* why) {
    if (refusal_ == nullptr) refusal_ = why;
  }

  bool digit_at(std::size_t i) const {
    return i < text_.size() && text_[i] >= '0' && text_[i] <= '9';
  }

  static bool value_terminator(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
           c == ']' || c == '}' || c == ',' || c == '#';
  }

  // At a digit of a value. A date "YYYY-MM-DD" that starts here must go on with a
  // digit after "T" or "t". And a value the parser takes for a date must not be
  // followed by a space, one digit and no second one. The parser takes for a date
  // ten characters ("_" not counted) with "-" as the fifth and the eighth, among
  // which none marks another kind of number: "+", ".", ":", "T" or "Z" anywhere,
  // "b", "o" or "x" right after a leading "0", or "e" before the first "-" (each
  // letter in either case).
  void check_date_time() {
    if (pos_ > 0) {
      const char before = text_[pos_ - 1];
      if (digit_at(pos_ - 1) || before == '-' || before == '+' || before == '.' ||
          before == ':' || before == '_' || (before >= 'A' && before <= 'Z') ||
          (before >= 'a' && before <= 'z')) {
        return;  // inside a token, not at its start
      }
    }
    const std::size_t p = pos_;
    if (digit_at(p) && digit_at(p + 1) && digit_at(p + 2) && digit_at(p + 3) &&
        p + 4 < text_.size() && text_[p + 4] == '-' && digit_at(p + 5) && digit_at(p + 6) &&
        p + 7 < text_.size() && text_[p + 7] == '-' && digit_at(p + 8) && digit_at(p + 9) &&
        p + 10 < text_.size() && (text_[p + 10] == 'T' || text_[p + 10] == 't') &&
        !digit_at(p + 11)) {
      refuse(kDateWithoutTime);
      return;
    }
    std::array<char, 10> chars{};
    std::size_t count = 0;  // characters as the parser counts them
    bool other_kind = false;
    bool minus_seen = false;
    std::size_t end = p;
    for (; end < text_.size() && !value_terminator(text_[end]) && count <= chars.size(); ++end) {
      const auto c = static_cast<unsigned char>(text_[end]);
      if (c == '_' || (c & 0xC0) == 0x80) continue;  // not counted; UTF-8 continuation
      if (count < chars.size()) chars[count] = static_cast<char>(c);
      ++count;
      const char lower = static_cast<char>(c | 0x20);
      if (c == '+' || c == '.' || c == ':' || lower == 't' || lower == 'z' ||
          (count == 2 && chars[0] == '0' && (lower == 'b' || lower == 'o' || lower == 'x')) ||
          (count > 1 && lower == 'e' && !minus_seen && std::isalpha(c))) {
        other_kind = true;
      }
      if (c == '-') minus_seen = true;
    }
    if (count == chars.size() && !other_kind && chars[4] == '-' && chars[7] == '-' &&
        end < text_.size() && text_[end] == ' ' && digit_at(end + 1) && !digit_at(end + 2)) {
      refuse(kDateWithoutTime);
    }
  }

  static bool starts_key(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '"' || c == '\'';
  }

  void skip_string(char quote) {
    const bool escapes = quote == '"';
    const auto triple = [&] {
      return pos_ + 2 < text_.size() && text_[pos_] == quote && text_[pos_ + 1] == quote &&
             text_[pos_ + 2] == quote;
    };
    if (triple()) {
      pos_ += 3;
      while (pos_ < text_.size()) {
        if (escapes && text_[pos_] == '\\') {
          pos_ += 2;
          continue;
        }
        if (triple()) {
          pos_ += 3;
          // Up to two more quotes may end the content.
          while (pos_ < text_.size() && text_[pos_] == quote) ++pos_;
          return;
        }
        ++pos_;
      }
      return;
    }
    ++pos_;
    while (pos_ < text_.size() && text_[pos_] != '\n') {
      if (escapes && text_[pos_] == '\\') {
        pos_ += 2;
        continue;
      }
      if (text_[pos_++] == quote) return;
    }
  }

  std::string_view text_;
  std::size_t limit_;
  std::size_t pos_ = 0;
  std::vector<Open> stack_;
  bool line_fresh_ = true;
  bool key_mode_ = true;
  std::size_t key_base_ = 0;
  std::size_t key_dots_ = 0;
  std::size_t header_depth_ = 0;
  std::size_t value_depth_ = 0;
  const char* refusal_ = nullptr;
};

// A scalar node as our value; its string is moved out, the node is dropped next.
TomlValue take_scalar(toml::node& node) {
  if (auto s = node.as_string()) return TomlValue::of(std::move(s->get()));
  if (auto i = node.as_integer()) return TomlValue::of(static_cast<std::int64_t>(i->get()));
  if (auto b = node.as_boolean()) return TomlValue::of(b->get());
  if (node.is_floating_point()) return TomlValue::of_kind(TomlValue::Kind::Float);
  return TomlValue::of_kind(TomlValue::Kind::Other);
}

// Moves the parsed tree into our value model without recursion, dropping each
// node of the parser's tree once it is taken, so the two never coexist whole.
// Tables come out in the parser's (key) order.
std::expected<TomlTable, std::string> take_tree(toml::table& root, std::size_t limit) {
  struct Frame {
    toml::node* src;
    TomlValue* dst;
    std::size_t depth;
    bool child_pending = false;
  };
  TomlValue out = TomlValue::of(TomlTable{});
  out.table.reserve(root.size());
  std::vector<Frame> frames;
  frames.push_back({&root, &out, 0});
  // Takes a table or array node as the next frame, its slot shaped to match;
  // false where that would nest too deep.
  auto descend = [&frames, limit](Frame& f, toml::node& node, TomlValue& slot) {
    if (f.depth + 1 >= limit) return false;
    if (auto* child = node.as_table()) {
      slot = TomlValue::of(TomlTable{});
      slot.table.reserve(child->size());
    } else {
      slot = TomlValue::of(TomlArray(node.as_array()->size()));
    }
    f.child_pending = true;
    const std::size_t depth = f.depth + 1;
    frames.push_back({&node, &slot, depth});
    return true;
  };
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (auto* t = f.src->as_table()) {
      if (f.child_pending) t->erase(t->begin());
      f.child_pending = false;
      if (t->empty()) {
        frames.pop_back();
        continue;
      }
      auto it = t->begin();
      f.dst->table.push_back({std::string(it->first.str()), TomlValue{}});
      TomlValue& slot = f.dst->table.back().value;
      toml::node& node = it->second;
      if (!node.is_table() && !node.is_array()) {
        slot = take_scalar(node);
        t->erase(it);
        continue;
      }
      if (!descend(f, node, slot)) return std::unexpected(std::string("nesting too deep"));
      continue;
    }
    auto* a = f.src->as_array();
    if (f.child_pending) a->pop_back();
    f.child_pending = false;
    if (a->empty()) {
      frames.pop_back();
      continue;
    }
    // Filled from the back, so each element can be dropped as soon as it is taken.
    TomlValue& slot = f.dst->array[a->size() - 1];
    toml::node& node = a->back();
    if (!node.is_table() && !node.is_array()) {
      slot = take_scalar(node);
      a->pop_back();
      continue;
    }
    if (!descend(f, node, slot)) return std::unexpected(std::string("nesting too deep"));
  }
  return std::move(out.table);
}

}  // namespace

bool toml_depth_exceeds(std::string_view text, std::size_t limit) {
  return DepthScan(text, limit).exceeds();
}

std::expected<TomlTable, std::string> parse_toml(std::string_view text) {
  // The parser and the value model both nest by recursion: a deeper text is
  // refused before either sees it.
  DepthScan scan(text, kMaxTomlDepth);
  if (scan.exceeds()) return std::unexpected(std::string("nesting too deep"));
  if (const char* why = scan.refusal()) return std::unexpected(std::string(why));
  try {
    toml::table doc = toml::parse(text);
    return take_tree(doc, kMaxTomlDepth + 1);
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
