/*
 * Converts key events and the replies to them between C++ values and JSON, from text or from a
 * value tree. A key is either a bare name or a one-member object: Layout carries one character,
 * Raw a 16-bit code. The helpers turn names into indexes and characters into UTF-8 and back, and
 * KeyCodec plugs the key functions into the tagged enums. The public functions at the end only
 * hand those enum descriptions to the shared tagged code.
 */
#include "libzandorix/ipc/records/keyboard.hpp"

#include "libzandorix/ipc/records/record_codec.hpp"

namespace libzandorix::ipc {

namespace json = qem_common::json;

namespace {

constexpr std::string_view kCharacter = "a character";
constexpr std::string_view kRawCode = "u16";
// Name index and enum value are the same number, which is why a Code can be cast to an index here
// and an index back to a Code in key_at. The order of Key::kNames and of the enum must stay in
// step.
constexpr std::size_t kLayoutIndex = static_cast<std::size_t>(Key::Code::Layout);
constexpr std::size_t kRawIndex = static_cast<std::size_t>(Key::Code::Raw);

std::optional<std::size_t> key_index(std::string_view name) {
  for (std::size_t i = 0; i < Key::kNames.size(); ++i)
    if (json::same_name(Key::kNames[i], name)) return i;
  return std::nullopt;
}

json::ReadError unknown_key(std::string_view name) {
  return json::unknown_variant(name, Key::kNames);
}

// Raised when a name that needs a value, such as "Layout", comes as a bare string.
json::ReadError newtype_needed() {
  return json::invalid_type(json::Unexpected::unit_variant(), "newtype variant");
}

// The one Unicode scalar value of a UTF-8 text (already checked as UTF-8), or
// none when the text holds no character or more than one.
std::optional<char32_t> single_char(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // The first byte alone tells the length of its character, and the text must be exactly that
  // long. "ab" starts with a one-byte character but has size 2, so it is refused, as is a letter
  // followed by a combining mark.
  std::size_t len = b(0) < 0x80 ? 1 : b(0) < 0xE0 ? 2 : b(0) < 0xF0 ? 3 : 4;
  if (s.size() != len) return std::nullopt;
  switch (len) {
    case 1:
      return b(0);
    case 2:
      // Joins the payload bits, six from each continuation byte. For C3 A9 this is 3 << 6 | 0x29 =
      // 0xE9.
      return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    case 3:
      return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    default:
      return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
             (b(3) & 0x3Fu);
  }
}

// Meant for names without a value; Layout and Raw are built by their own factories, which also
// store the payload.
Key key_at(std::size_t index) { return Key::named(static_cast<Key::Code>(index)); }

struct KeyCodec {
  static json::ReadResult<Key> parse(json::Reader& r) { return parse_key(r); }
  static json::ReadResult<Key> read(json::Value&& v) { return read_key(std::move(v)); }
  static void write(json::Output& out, const Key& k) { write_key(out, k); }
};

using records::newtype_variant;

// Variant 0 carries text and the other four a key. The template number matches the position in the
// array.
constexpr json::Variant<DataKeyboard> kKeyboardVariants[] = {
    newtype_variant<DataKeyboard, 0, records::ValueCodec<std::string>>(),
    newtype_variant<DataKeyboard, 1, KeyCodec>(),
    newtype_variant<DataKeyboard, 2, KeyCodec>(),
    newtype_variant<DataKeyboard, 3, KeyCodec>(),
    newtype_variant<DataKeyboard, 4, KeyCodec>(),
};
constexpr json::TaggedEnum<DataKeyboard> kKeyboard{
    "DataKeyboard", "adjacently tagged enum DataKeyboard", kKeyboardVariants,
    &records::alt_index<DataKeyboard>};

constexpr json::Variant<DataKeyboardResponse> kResponseVariants[] = {
    newtype_variant<DataKeyboardResponse, 0, records::ValueCodec<bool>>(),
};
constexpr json::TaggedEnum<DataKeyboardResponse> kResponse{
    "DataKeyboardResponse", "adjacently tagged enum DataKeyboardResponse", kResponseVariants,
    &records::alt_index<DataKeyboardResponse>};

// The UTF-8 form of one character into `buf`; the number of bytes.
std::size_t encode_utf8(char32_t c, char (&buf)[4]) {
  // Only a Unicode scalar value is a character; anything else would make the
  // message invalid UTF-8, so it is written as the replacement character.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  // Each limit is the first value that no longer fits the shorter form: 0x7F takes one byte, 0x80
  // takes two. The replacement character 0xFFFD falls in the three-byte range.
  if (c < 0x80) {
    buf[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (c >> 6));
    buf[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    // For 0x20AC the three bytes come out as E2 82 AC: the top 4 bits, then two groups of 6.
    buf[0] = static_cast<char>(0xE0 | (c >> 12));
    buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  buf[0] = static_cast<char>(0xF0 | (c >> 18));
  buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  buf[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace

// Accepts a bare name, or an object with one member. Named keys may also come as an object whose
// value is null, which gives the same key as the bare name.
json::ReadResult<Key> parse_key(json::Reader& r) {
  int c = r.peek_ws();
  if (c == -1) return r.fail(json::ErrorCode::EofWhileParsingValue);
  if (c == '"') {
    auto s = r.parse_str();
    if (!s) return std::unexpected(std::move(s.error()));
    auto i = key_index(*s);
    if (!i) return r.fail(unknown_key(*s));
    // Indexes from kNamedCount upward belong to keys that need a value, so the name alone is not
    // enough.
    if (*i >= Key::kNamedCount) return r.fail(newtype_needed());
    return key_at(*i);
  }
  if (c != '{') return r.fail(json::ErrorCode::ExpectedValue);
  auto i = records::open_named_member(r, Key::kNames);
  if (!i) return std::unexpected(std::move(i.error()));
  Key key;
  if (*i == kLayoutIndex) {
    if (r.peek_ws() != '"') return std::unexpected(r.invalid_type_here(kCharacter));
    auto s = r.parse_str();
    if (!s) return std::unexpected(std::move(s.error()));
    auto ch = single_char(*s);
    if (!ch) return r.fail(json::invalid_value(json::Unexpected::str(*s), kCharacter));
    key = Key::layout(*ch);
  } else if (*i == kRawIndex) {
    auto code = json::parse_int<std::uint16_t>(r, kRawCode);
    if (!code) return std::unexpected(std::move(code.error()));
    key = Key::raw_code(*code);
  } else {
    // The only value allowed for a named key is null; testing the first character gives a type
    // error for anything else before parse_null runs.
    if (r.peek_ws() != 'n') return std::unexpected(r.invalid_type_here("unit"));
    if (auto s = r.parse_null(); !s) return std::unexpected(std::move(s.error()));
    key = key_at(*i);
  }
  c = r.peek_ws();
  if (c == -1) return r.fail(json::ErrorCode::EofWhileParsingObject);
  // A second member is refused here, since a comma is not the closing brace.
  if (c != '}') return r.fail(json::ErrorCode::ExpectedValue);
  r.end_object();
  return key;
}

// Tree counterpart of parse_key, with the same split by name index. Since the whole object is at
// hand, the member count is checked before the key name.
json::ReadResult<Key> read_key(json::Value&& v) {
  if (v.is_string()) {
    auto i = key_index(v.as_string());
    if (!i) return std::unexpected(unknown_key(v.as_string()));
    if (*i >= Key::kNamedCount) return std::unexpected(newtype_needed());
    return key_at(*i);
  }
  if (!v.is_object()) return std::unexpected(json::invalid_type(v.unexpected(), "string or map"));
  auto& members = v.as_object();
  if (members.size() != 1)
    return std::unexpected(json::invalid_value(json::Unexpected::map(), "map with a single key"));
  auto i = key_index(members[0].key);
  if (!i) return std::unexpected(unknown_key(members[0].key));
  json::Value& inner = members[0].value;
  if (*i == kLayoutIndex) {
    if (!inner.is_string())
      return std::unexpected(json::invalid_type(inner.unexpected(), kCharacter));
    auto ch = single_char(inner.as_string());
    if (!ch) return std::unexpected(json::invalid_value(inner.unexpected(), kCharacter));
    return Key::layout(*ch);
  }
  if (*i == kRawIndex) {
    auto code = json::content_to_u16(inner);
    if (!code) return std::unexpected(std::move(code.error()));
    return Key::raw_code(*code);
  }
  // An empty object also counts as no value on this route, whereas parse_key takes null alone.
  bool empty_map = inner.is_object() && inner.as_object().empty();
  if (!inner.is_null() && !empty_map)
    return std::unexpected(json::invalid_type(inner.unexpected(), "unit"));
  return key_at(*i);
}

// Named keys are written as a bare string, the other two as a one-member object, for example
// {"Raw":30}. Both forms are accepted again by parse_key and read_key.
void write_key(json::Output& out, const Key& key) {
  switch (key.code) {
    case Key::Code::Layout: {
      char buf[4];
      std::size_t n = encode_utf8(key.ch, buf);
      out.append("{\"Layout\":");
      json::write_string(out, std::string_view(buf, n));
      out.push_back('}');
      return;
    }
    case Key::Code::Raw:
      out.append("{\"Raw\":");
      json::write_u64(out, key.raw);
      out.push_back('}');
      return;
    default:
      // The code doubles as the index into the names, so it must be a valid enum value.
      json::write_string(out, Key::kNames[static_cast<std::size_t>(key.code)]);
      return;
  }
}

json::ReadResult<DataKeyboard> parse_keyboard_content(json::Reader& r) {
  return json::parse_tagged(kKeyboard, r);
}
json::ReadResult<DataKeyboard> read_keyboard_content(json::Value&& v) {
  return json::read_tagged(kKeyboard, std::move(v));
}
void write_keyboard(json::Output& out, const DataKeyboard& v) {
  json::write_tagged(kKeyboard, v, out);
}
// Puts the tagged value under "c" of the surrounding message, as the response version below does.
void write_keyboard_content(json::ObjectWriter& message, const DataKeyboard& v) {
  write_keyboard(message.key("c"), v);
}

json::ReadResult<DataKeyboardResponse> parse_keyboard_response_content(json::Reader& r) {
  return json::parse_tagged(kResponse, r);
}
json::ReadResult<DataKeyboardResponse> read_keyboard_response_content(json::Value&& v) {
  return json::read_tagged(kResponse, std::move(v));
}
void write_keyboard_response(json::Output& out, const DataKeyboardResponse& v) {
  json::write_tagged(kResponse, v, out);
}
void write_keyboard_response_content(json::ObjectWriter& message, const DataKeyboardResponse& v) {
  write_keyboard_response(message.key("c"), v);
}

}  // namespace libzandorix::ipc
