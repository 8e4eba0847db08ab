#pragma once

// Lenient records: the configuration records as they travel in IPC messages.
// Unlike the strict records, a record here is read field by field: a member that
// is missing, or whose value has the wrong form, leaves that field at its
// default and the rest of the record is read normally. What still fails the
// whole content: malformed JSON, a record that is neither an object nor an
// array, an array form longer than the record, a field given twice in one
// object, and (through its own codec) a proxy record that cannot be read.
//
// A record is a table of lenient fields in declaration order, which is also the
// order of the array form (the writer never writes that form).

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libzandorix/ipc/records/record_codec.hpp"
#include "qem_common/config/key_pair.hpp"
#include "qem_common/secret.hpp"
#include "qem_common/json/error.hpp"
#include "qem_common/json/output.hpp"
#include "qem_common/json/reader.hpp"
#include "qem_common/json/tagged.hpp"
#include "qem_common/json/value.hpp"
#include "qem_common/json/values.hpp"
#include "qem_common/json/writer.hpp"

namespace libzandorix::ipc::records {

namespace json = qem_common::json;

// --- lenient value codecs --------------------------------------------------------------
//
// parse(Reader&, T&) and read(Value&&, T&) store the value or the default and fail
// only for malformed JSON; write(Output&, const T&) writes the value.

namespace lenient_detail {

inline bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// The byte arrays of a key pair read from the text, or none when the value is
// of another form (the value is then consumed all the same).
json::ReadResult<std::optional<std::pair<json::Bytes, json::Bytes>>> parse_key_pair(
    json::Reader& r);
std::optional<std::pair<json::Bytes, json::Bytes>> read_key_pair(json::Value&& v);

// Moves the bytes into `dst` (a text or a qem_common::Secret); what is left in
// `src` is wiped.
template <class Text>
void assign_bytes(Text& dst, json::Bytes&& src) {
  dst.assign(std::string_view(reinterpret_cast<const char*>(src.data()), src.size()));
  qem_common::wipe(src);
}

template <class Bytes>
std::span<const std::uint8_t> bytes_of(const Bytes& b) {
  return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
}

// [[secret bytes],[public bytes]].
inline void write_key_halves(json::Output& out, std::span<const std::uint8_t> secret,
                             std::span<const std::uint8_t> pub) {
  out.push_back('[');
  json::write_byte_array(out, secret);
  out.push_back(',');
  json::write_byte_array(out, pub);
  out.push_back(']');
}

}  // namespace lenient_detail

// A JSON string; anything else gives the empty text.
struct LenientText {
  template <class T>
  static json::ReadStatus parse(json::Reader& r, T& out) {
    if (r.peek_ws() == '"') {
      auto s = r.parse_str();
      if (!s) return std::unexpected(std::move(s.error()));
      out = T(*s);
      return {};
    }
    out = T();
    return r.skip_value();
  }
  template <class T>
  static json::ReadStatus read(json::Value&& v, T& out) {
    if (v.is_string())
      out = T(std::move(v.as_string()));
    else
      out = T();
    return {};
  }
  template <class T>
  static void write(json::Output& out, const T& v) {
    json::write_string(out, std::string_view(v));
  }
  template <class T>
  static bool empty(const T& v) {
    return std::string_view(v).empty();
  }
};

// An integer token within the signed 32-bit range; anything else gives 0.
struct LenientI32 {
  static std::int32_t from(const json::Number& n) {
    auto v = json::number_to_int<std::int32_t>(n, "i32");
    return v ? *v : 0;
  }
  static json::ReadStatus parse(json::Reader& r, std::int32_t& out) {
    if (lenient_detail::starts_number(r.peek_ws())) {
      auto n = r.parse_number();
      if (!n) return std::unexpected(std::move(n.error()));
      out = from(*n);
      return {};
    }
    out = 0;
    return r.skip_value();
  }
  static json::ReadStatus read(json::Value&& v, std::int32_t& out) {
    auto x = json::content_to_i32(v);
    out = x ? *x : 0;
    return {};
  }
  static void write(json::Output& out, std::int32_t v) { json::write_i32(out, v); }
};

// true or false; anything else (the strings "true" and "false" too) gives false.
struct LenientBool {
  static json::ReadStatus parse(json::Reader& r, bool& out) {
    int c = r.peek_ws();
    if (c == 't' || c == 'f') {
      auto b = r.parse_true_false();
      if (!b) return std::unexpected(std::move(b.error()));
      out = *b;
      return {};
    }
    out = false;
    return r.skip_value();
  }
  static json::ReadStatus read(json::Value&& v, bool& out) {
    out = v.kind() == json::Value::Kind::Bool && v.as_bool();
    return {};
  }
  static void write(json::Output& out, bool v) { json::write_bool(out, v); }
};

// An array of exactly two byte arrays (secret key, public key); anything else
// gives an empty pair.
struct LenientKeyPair {
  using KeyPair = qem_common::config::KeyPair;
  static void set(KeyPair& out, std::optional<std::pair<json::Bytes, json::Bytes>>&& pair) {
    if (pair) {
      lenient_detail::assign_bytes(out.secret_key, std::move(pair->first));
      lenient_detail::assign_bytes(out.public_key, std::move(pair->second));
    } else {
      out = KeyPair();
    }
  }
  static json::ReadStatus parse(json::Reader& r, KeyPair& out) {
    auto pair = lenient_detail::parse_key_pair(r);
    if (!pair) return std::unexpected(std::move(pair.error()));
    set(out, std::move(*pair));
    return {};
  }
  static json::ReadStatus read(json::Value&& v, KeyPair& out) {
    set(out, lenient_detail::read_key_pair(std::move(v)));
    return {};
  }
  static void write(json::Output& out, const KeyPair& v) {
    lenient_detail::write_key_halves(out, lenient_detail::bytes_of(v.secret_key),
                                     lenient_detail::bytes_of(v.public_key));
  }
};

// An object whose every value is of one kind; a key given twice keeps the later
// value. One value of another kind, or a value that is no object, gives the
// empty map. `Kind` supplies the element: is(first byte), parse, read, write.
template <class Kind>
struct LenientMap {
  template <class M>
  static json::ReadStatus parse(json::Reader& r, M& out) {
    out.clear();
    if (r.peek_ws() != '{') return r.skip_value();
    if (auto s = r.enter(); !s) return s;
    r.advance();
    bool ok = true;
    bool first = true;
    for (;;) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      // The key may live in the reader's scratch buffer: copy it before the value.
      std::string k(**key);
      if (auto s = r.parse_colon(); !s) return s;
      if (ok && Kind::is(r.peek_ws())) {
        auto v = Kind::parse(r);
        if (!v) return std::unexpected(std::move(v.error()));
        out.insert_or_assign(std::move(k), std::move(*v));
      } else {
        ok = false;
        if (auto s = r.skip_value(); !s) return s;
      }
    }
    r.end_object();
    if (!ok) out.clear();
    return {};
  }
  template <class M>
  static json::ReadStatus read(json::Value&& v, M& out) {
    out.clear();
    if (!v.is_object()) return {};
    for (auto& m : v.as_object()) {
      auto x = Kind::read(std::move(m.value));
      if (!x) {
        out.clear();
        return {};
      }
      out.insert_or_assign(std::string(m.key), std::move(*x));
    }
    return {};
  }
  template <class M>
  static void write(json::Output& out, const M& map) {
    auto obj = json::ObjectWriter::open(out);
    for (const auto& [k, v] : map) Kind::write(obj.key(k), v);
    obj.close();
  }
};

struct BoolElement {
  static bool is(int c) { return c == 't' || c == 'f'; }
  static json::ReadResult<bool> parse(json::Reader& r) { return r.parse_true_false(); }
  static std::optional<bool> read(json::Value&& v) {
    if (v.kind() != json::Value::Kind::Bool) return std::nullopt;
    return v.as_bool();
  }
  static void write(json::Output& out, bool v) { json::write_bool(out, v); }
};

struct TextElement {
  static bool is(int c) { return c == '"'; }
  static json::ReadResult<std::string> parse(json::Reader& r) {
    auto s = r.parse_str();
    if (!s) return std::unexpected(std::move(s.error()));
    return std::string(*s);
  }
  static std::optional<std::string> read(json::Value&& v) {
    if (!v.is_string()) return std::nullopt;
    return std::string(v.as_string());
  }
  static void write(json::Output& out, const std::string& v) { json::write_string(out, v); }
};

using LenientBoolMap = LenientMap<BoolElement>;
using LenientStringMap = LenientMap<TextElement>;

// --- lenient records ------------------------------------------------------------------------

template <class R>
struct LenientField {
  std::string_view name;
  json::ReadStatus (*parse)(json::Reader&, R&) = nullptr;
  json::ReadStatus (*read)(json::Value&&, R&) = nullptr;
  void (*write)(json::Output&, const R&) = nullptr;
  // The member is left out of the written object when this says so.
  bool (*omit)(const R&) = nullptr;
};

template <class R, std::size_t N>
struct LenientTable {
  std::string_view expecting;  // "struct Config", for a record of the wrong kind
  std::array<LenientField<R>, N> fields;
};

template <class R, std::size_t N>
LenientTable(std::string_view, std::array<LenientField<R>, N>) -> LenientTable<R, N>;

enum class Omit : std::uint8_t { Never, WhenEmpty };

// A field held in `Member`, read by the lenient codec `Codec`.
template <auto Member, class Codec, Omit O = Omit::Never>
constexpr auto lenient_field(std::string_view name) {
  using R = typename MemberOf<Member>::Record;
  LenientField<R> f{name,
                    [](json::Reader& r, R& rec) { return Codec::parse(r, rec.*Member); },
                    [](json::Value&& v, R& rec) { return Codec::read(std::move(v), rec.*Member); },
                    [](json::Output& out, const R& rec) { Codec::write(out, rec.*Member); },
                    nullptr};
  if constexpr (O == Omit::WhenEmpty)
    f.omit = [](const R& rec) { return Codec::empty(rec.*Member); };
  return f;
}

// The record read from the text: an object (members in any order, unknown ones
// passed over at any depth, each field at most once) or an array of the field
// values in declaration order (shorter arrays leave the rest at their defaults).
template <class R, std::size_t N>
json::ReadResult<R> parse_lenient_record(const LenientTable<R, N>& t, json::Reader& r) {
  static_assert(N <= 64);
  R rec{};
  int c = r.peek_ws();
  if (c == '[') {
    if (auto s = r.enter(); !s) return std::unexpected(std::move(s.error()));
    r.advance();
    bool first = true;
    for (std::size_t i = 0;; ++i) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (i == N) return r.fail(json::invalid_length(N + 1, t.expecting));
      if (auto s = t.fields[i].parse(r, rec); !s) return std::unexpected(std::move(s.error()));
    }
    r.end_array();
    return rec;
  }
  if (c != '{') {
    if (c == -1) return r.fail(json::ErrorCode::EofWhileParsingValue);
    return std::unexpected(r.invalid_type_here(t.expecting));
  }
  if (auto s = r.enter(); !s) return std::unexpected(std::move(s.error()));
  r.advance();
  auto seen = json::parse_members(
      r, N, [&t](std::size_t i) { return t.fields[i].name; },
      [&](std::size_t i, json::Reader& rr) { return t.fields[i].parse(rr, rec); });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return rec;
}

// The buffered counterpart, with the same rules.
template <class R, std::size_t N>
json::ReadResult<R> read_lenient_record(const LenientTable<R, N>& t, json::Value&& v) {
  R rec{};
  if (v.is_array()) {
    auto& items = v.as_array();
    if (items.size() > N) return std::unexpected(json::invalid_length(items.size(), t.expecting));
    for (std::size_t i = 0; i < items.size(); ++i)
      if (auto s = t.fields[i].read(std::move(items[i]), rec); !s)
        return std::unexpected(std::move(s.error()));
    return rec;
  }
  if (!v.is_object()) return std::unexpected(json::invalid_type(v.unexpected(), t.expecting));
  auto seen = json::read_members(
      std::move(v), N, [&t](std::size_t i) { return t.fields[i].name; },
      [&](std::size_t i, json::Value&& member) { return t.fields[i].read(std::move(member), rec); });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return rec;
}

// "{", every member not omitted, in declaration order, "}".
template <class R, std::size_t N>
void write_lenient_record(const LenientTable<R, N>& t, const R& rec, json::Output& out) {
  auto obj = json::ObjectWriter::open(out);
  for (const auto& f : t.fields) {
    if (f.omit && f.omit(rec)) continue;
    f.write(obj.key(f.name), rec);
  }
  obj.close();
}

}  // namespace libzandorix::ipc::records
