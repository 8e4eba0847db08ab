#pragma once

// The building blocks every IPC record is made of, so that a record is a table
// and not hand-copied reading code:
//
//  * value codecs: for one C++ type, a direct reader (from the text at the
//    reader's position), a buffered reader (consuming a tree) and a writer;
//  * field tables: the named fields of a record in declaration order, each a
//    member of the C++ struct with its codec. One table drives the object reader
//    (members in any order, others passed over, each field exactly once, the
//    first missing field reported) and the writer (members in declaration order);
//  * tuple codecs: a fixed-length array of values, each with its own codec;
//  * variant builders: the entries of a json::TaggedEnum for an enum held as a
//    std::variant, one per variant kind (unit, newtype, struct).
//
// Everything here is a plain function of its inputs; nothing keeps state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "qem_common/json/error.hpp"
#include "qem_common/json/output.hpp"
#include "qem_common/json/reader.hpp"
#include "qem_common/json/shared_bytes.hpp"
#include "qem_common/json/tagged.hpp"
#include "qem_common/json/value.hpp"
#include "qem_common/json/values.hpp"
#include "qem_common/json/writer.hpp"

namespace libzandorix::ipc::records {

namespace json = qem_common::json;

// A text usable as a template argument (expectation texts of tuple readers).
template <std::size_t N>
struct FixedText {
  char data[N]{};
  constexpr FixedText(const char (&s)[N]) {  // NOLINT: implicit on purpose
    for (std::size_t i = 0; i < N; ++i) data[i] = s[i];
  }
  constexpr std::string_view view() const { return {data, N - 1}; }
};

// --- value codecs ------------------------------------------------------------------
//
// A codec is a type with
//   static json::ReadResult<T> parse(json::Reader&);   // whitespace first
//   static json::ReadResult<T> read(json::Value&&);
//   static void write(json::Output&, const T&);

template <class T>
struct ValueCodec;

template <>
struct ValueCodec<std::int32_t> {
  static json::ReadResult<std::int32_t> parse(json::Reader& r) { return json::parse_i32(r); }
  static json::ReadResult<std::int32_t> read(json::Value&& v) { return json::content_to_i32(v); }
  static void write(json::Output& out, std::int32_t v) { json::write_i32(out, v); }
};
template <>
struct ValueCodec<std::uint32_t> {
  static json::ReadResult<std::uint32_t> parse(json::Reader& r) { return json::parse_u32(r); }
  static json::ReadResult<std::uint32_t> read(json::Value&& v) { return json::content_to_u32(v); }
  static void write(json::Output& out, std::uint32_t v) { json::write_u32(out, v); }
};
template <>
struct ValueCodec<std::int64_t> {
  static json::ReadResult<std::int64_t> parse(json::Reader& r) { return json::parse_i64(r); }
  static json::ReadResult<std::int64_t> read(json::Value&& v) { return json::content_to_i64(v); }
  static void write(json::Output& out, std::int64_t v) { json::write_i64(out, v); }
};
template <>
struct ValueCodec<std::uint64_t> {
  static json::ReadResult<std::uint64_t> parse(json::Reader& r) { return json::parse_u64(r); }
  static json::ReadResult<std::uint64_t> read(json::Value&& v) { return json::content_to_u64(v); }
  static void write(json::Output& out, std::uint64_t v) { json::write_u64(out, v); }
};
template <>
struct ValueCodec<bool> {
  static json::ReadResult<bool> parse(json::Reader& r) { return json::parse_bool(r); }
  static json::ReadResult<bool> read(json::Value&& v) { return json::content_to_bool(v); }
  static void write(json::Output& out, bool v) { json::write_bool(out, v); }
};
template <>
struct ValueCodec<std::string> {
  static json::ReadResult<std::string> parse(json::Reader& r) { return json::parse_string(r); }
  static json::ReadResult<std::string> read(json::Value&& v) {
    return json::content_to_string(std::move(v));
  }
  static void write(json::Output& out, const std::string& v) { json::write_string(out, v); }
};
template <>
struct ValueCodec<json::Bytes> {
  static json::ReadResult<json::Bytes> parse(json::Reader& r) { return json::parse_bytes(r); }
  static json::ReadResult<json::Bytes> read(json::Value&& v) {
    return json::content_to_bytes(std::move(v));
  }
  static void write(json::Output& out, const json::Bytes& v) { json::write_byte_array(out, v); }
};
template <>
struct ValueCodec<json::SharedBytes> {
  static json::ReadResult<json::SharedBytes> parse(json::Reader& r) {
    return json::parse_byte_buf(r);
  }
  static json::ReadResult<json::SharedBytes> read(json::Value&& v) {
    return json::content_to_byte_buf(std::move(v));
  }
  static void write(json::Output& out, const json::SharedBytes& v) { json::write_byte_buf(out, v); }
};

template <>
struct ValueCodec<json::StringMap> {
  static json::ReadResult<json::StringMap> parse(json::Reader& r) {
    return json::parse_string_map(r);
  }
  static json::ReadResult<json::StringMap> read(json::Value&& v) {
    return json::content_to_string_map(std::move(v));
  }
  static void write(json::Output& out, const json::StringMap& v) { json::write_string_map(out, v); }
};

// A size: read like u64, named "usize" in refusals.
struct UsizeCodec {
  static json::ReadResult<std::uint64_t> parse(json::Reader& r) { return json::parse_usize(r); }
  static json::ReadResult<std::uint64_t> read(json::Value&& v) { return json::content_to_usize(v); }
  static void write(json::Output& out, std::uint64_t v) { json::write_u64(out, v); }
};

// The C++ type a codec reads.
template <class Codec>
using CodecType = std::remove_cvref_t<decltype(*Codec::parse(std::declval<json::Reader&>()))>;

// Byte arrays read with a fast path for the form the writers produce (decimal
// bytes separated by bare commas); anything else in the array goes through the
// shared element reader, so what is accepted and refused does not change. For
// the large blocks of file data.
json::ReadResult<json::Bytes> parse_bytes_fast(json::Reader& r);
// An array as above, or a string taken as raw bytes (json::parse_byte_buf).
json::ReadResult<json::SharedBytes> parse_byte_buf_fast(json::Reader& r);

struct FastBytesCodec {
  static json::ReadResult<json::Bytes> parse(json::Reader& r) { return parse_bytes_fast(r); }
  static json::ReadResult<json::Bytes> read(json::Value&& v) {
    return json::content_to_bytes(std::move(v));
  }
  static void write(json::Output& out, const json::Bytes& v) { json::write_byte_array(out, v); }
};
struct FastByteBufCodec {
  static json::ReadResult<json::SharedBytes> parse(json::Reader& r) {
    return parse_byte_buf_fast(r);
  }
  static json::ReadResult<json::SharedBytes> read(json::Value&& v) {
    return json::content_to_byte_buf(std::move(v));
  }
  static void write(json::Output& out, const json::SharedBytes& v) { json::write_byte_buf(out, v); }
};

// null for none, else the inner form.
template <class Inner>
struct OptionalCodec {
  using T = std::optional<CodecType<Inner>>;
  static json::ReadResult<T> parse(json::Reader& r) {
    auto null = json::parse_null_if_present(r);
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) return T();
    auto v = Inner::parse(r);
    if (!v) return std::unexpected(std::move(v.error()));
    return T(std::move(*v));
  }
  static json::ReadResult<T> read(json::Value&& v) {
    if (v.is_null()) return T();
    auto inner = Inner::read(std::move(v));
    if (!inner) return std::unexpected(std::move(inner.error()));
    return T(std::move(*inner));
  }
  static void write(json::Output& out, const T& v) {
    if (v)
      Inner::write(out, *v);
    else
      json::write_null(out);
  }
};

// --- tuple codecs ----------------------------------------------------------------------

// A tuple-like `T` (std::tuple, std::pair) written as the array of its elements
// and read from an array of exactly that many: a short array is "invalid length
// k", expected `Expecting`.
template <class T, FixedText Expecting, class... Codecs>
struct TupleLikeCodec {
  static constexpr std::size_t kSize = sizeof...(Codecs);
  static_assert(std::tuple_size_v<T> == kSize);

  template <std::size_t... I>
  static json::ReadStatus parse_at(std::size_t i, json::Reader& r, T& out,
                                   std::index_sequence<I...>) {
    json::ReadStatus status;
    ((i == I ? (void)(status = [&]() -> json::ReadStatus {
       auto v = Codecs::parse(r);
       if (!v) return std::unexpected(std::move(v.error()));
       std::get<I>(out) = std::move(*v);
       return {};
     }())
             : (void)0),
     ...);
    return status;
  }
  template <std::size_t... I>
  static json::ReadStatus read_at(std::size_t i, json::Value&& v, T& out,
                                  std::index_sequence<I...>) {
    json::ReadStatus status;
    ((i == I ? (void)(status = [&]() -> json::ReadStatus {
       auto x = Codecs::read(std::move(v));
       if (!x) return std::unexpected(std::move(x.error()));
       std::get<I>(out) = std::move(*x);
       return {};
     }())
             : (void)0),
     ...);
    return status;
  }

  static json::ReadResult<T> parse(json::Reader& r) {
    T out{};
    auto s = json::parse_tuple(r, kSize, Expecting.view(), Expecting.view(),
                               [&](std::size_t i, json::Reader& rr) {
                                 return parse_at(i, rr, out, std::index_sequence_for<Codecs...>());
                               });
    if (!s) return std::unexpected(std::move(s.error()));
    return out;
  }
  static json::ReadResult<T> read(json::Value&& v) {
    T out{};
    auto s = json::read_tuple(std::move(v), kSize, Expecting.view(), Expecting.view(),
                              [&](std::size_t i, json::Value&& e) {
                                return read_at(i, std::move(e), out,
                                               std::index_sequence_for<Codecs...>());
                              });
    if (!s) return std::unexpected(std::move(s.error()));
    return out;
  }
  static void write(json::Output& out, const T& v) {
    out.push_back('[');
    std::apply(
        [&](const auto&... e) {
          std::size_t n = 0;
          ((n++ ? out.push_back(',') : void(), Codecs::write(out, e)), ...);
        },
        v);
    out.push_back(']');
  }
};

// A std::tuple of the codecs' types.
template <FixedText Expecting, class... Codecs>
using TupleCodec = TupleLikeCodec<std::tuple<CodecType<Codecs>...>, Expecting, Codecs...>;

// A std::pair: "a tuple of size 2".
template <class First, class Second>
using PairCodec = TupleLikeCodec<std::pair<CodecType<First>, CodecType<Second>>,
                                 "a tuple of size 2", First, Second>;

// --- field tables --------------------------------------------------------------------

template <class R>
struct Field {
  using Record = R;
  std::string_view name;
  // The value after the ':' (already consumed), into the record.
  json::ReadStatus (*parse)(json::Reader&, R&) = nullptr;
  json::ReadStatus (*read)(json::Value&&, R&) = nullptr;
  // The value only (the key is the table's).
  void (*write)(json::Output&, const R&) = nullptr;
};

template <auto Member>
struct MemberOf;
template <class R, class T, T R::*M>
struct MemberOf<M> {
  using Record = R;
  using Type = T;
};

// The field `name` held in `Member`, read and written by `Codec`.
template <auto Member, class Codec = ValueCodec<typename MemberOf<Member>::Type>>
constexpr Field<typename MemberOf<Member>::Record> field(std::string_view name) {
  using R = typename MemberOf<Member>::Record;
  return Field<R>{name,
                  [](json::Reader& r, R& rec) -> json::ReadStatus {
                    auto v = Codec::parse(r);
                    if (!v) return std::unexpected(std::move(v.error()));
                    rec.*Member = std::move(*v);
                    return {};
                  },
                  [](json::Value&& v, R& rec) -> json::ReadStatus {
                    auto x = Codec::read(std::move(v));
                    if (!x) return std::unexpected(std::move(x.error()));
                    rec.*Member = std::move(*x);
                    return {};
                  },
                  [](json::Output& out, const R& rec) { Codec::write(out, rec.*Member); }};
}

// The named fields of a record, in declaration order, and the expectation text
// of its reader ("struct variant Data::Login"). A record also read in its array
// form names that array in a short array's refusal (`expecting_length`, "tuple
// variant Data::SwitchSidesUuid with 4 elements"); by default the same text.
template <class R, std::size_t N>
struct RecordTable {
  std::string_view expecting;
  std::string_view expecting_length;
  std::array<Field<R>, N> fields;
  std::array<std::string_view, N> names{};

  constexpr RecordTable(std::string_view expecting_text, std::array<Field<R>, N> table)
      : RecordTable(expecting_text, expecting_text, table) {}
  constexpr RecordTable(std::string_view expecting_text, std::string_view expecting_length_text,
                        std::array<Field<R>, N> table)
      : expecting(expecting_text), expecting_length(expecting_length_text), fields(table) {
    for (std::size_t i = 0; i < N; ++i) names[i] = fields[i].name;
  }
};

template <class R, std::size_t N>
RecordTable(std::string_view, std::array<Field<R>, N>) -> RecordTable<R, N>;
template <class R, std::size_t N>
RecordTable(std::string_view, std::string_view, std::array<Field<R>, N>) -> RecordTable<R, N>;

// The object form, read from the text: every field exactly once, members in any
// order, other members passed over at any depth.
template <class R, std::size_t N>
json::ReadResult<R> parse_record(const RecordTable<R, N>& table, json::Reader& r) {
  R rec{};
  auto s = json::parse_struct(
      r, table.expecting, table.names,
      [&](std::size_t i, json::Reader& rr) { return table.fields[i].parse(rr, rec); });
  if (!s) return std::unexpected(std::move(s.error()));
  return rec;
}

// The object form, converted from the buffered content.
template <class R, std::size_t N>
json::ReadResult<R> read_record(const RecordTable<R, N>& table, json::Value&& v) {
  R rec{};
  auto s = json::read_struct(std::move(v), table.expecting, table.names,
                             [&](std::size_t i, json::Value&& value) {
                               return table.fields[i].read(std::move(value), rec);
                             });
  if (!s) return std::unexpected(std::move(s.error()));
  return rec;
}

// The members of the record into an object being written.
template <class R, std::size_t N>
void write_record_fields(const RecordTable<R, N>& table, const R& rec, json::ObjectWriter& obj) {
  for (const auto& f : table.fields) f.write(obj.key(f.name), rec);
}

// "{", the members in declaration order, "}".
template <class R, std::size_t N>
void write_record(const RecordTable<R, N>& table, const R& rec, json::Output& out) {
  auto obj = json::ObjectWriter::open(out);
  write_record_fields(table, rec, obj);
  obj.close();
}

// The array form: the fields in declaration order, exactly N of them.
template <class R, std::size_t N>
json::ReadResult<R> parse_record_elements(const RecordTable<R, N>& table, json::Reader& r) {
  R rec{};
  auto s = json::parse_tuple(
      r, N, table.expecting, table.expecting_length,
      [&](std::size_t i, json::Reader& rr) { return table.fields[i].parse(rr, rec); });
  if (!s) return std::unexpected(std::move(s.error()));
  return rec;
}

template <class R, std::size_t N>
json::ReadResult<R> read_record_elements(const RecordTable<R, N>& table, json::Value&& v) {
  R rec{};
  auto s = json::read_tuple(
      std::move(v), N, table.expecting, table.expecting_length,
      [&](std::size_t i, json::Value&& e) { return table.fields[i].read(std::move(e), rec); });
  if (!s) return std::unexpected(std::move(s.error()));
  return rec;
}

// "[", the values in declaration order, "]".
template <class R, std::size_t N>
void write_record_elements(const RecordTable<R, N>& table, const R& rec, json::Output& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out.push_back(',');
    table.fields[i].write(out, rec);
  }
  out.push_back(']');
}

// The codec of a whole record with the table `Table` (for a record nested as a
// value, such as the content of a struct variant).
template <const auto& Table>
struct RecordCodec {
  using R = typename std::remove_cvref_t<decltype(Table.fields[0])>::Record;
  static json::ReadResult<R> parse(json::Reader& r) { return parse_record(Table, r); }
  static json::ReadResult<R> read(json::Value&& v) { return read_record(Table, std::move(v)); }
  static void write(json::Output& out, const R& rec) { write_record(Table, rec, out); }
};

// The codec of a record held in its array form (a tuple variant's content).
template <const auto& Table>
struct RecordElementsCodec {
  using R = typename std::remove_cvref_t<decltype(Table.fields[0])>::Record;
  static json::ReadResult<R> parse(json::Reader& r) { return parse_record_elements(Table, r); }
  static json::ReadResult<R> read(json::Value&& v) {
    return read_record_elements(Table, std::move(v));
  }
  static void write(json::Output& out, const R& rec) { write_record_elements(Table, rec, out); }
};

// --- variant builders ------------------------------------------------------------------
//
// An enum E is a struct holding `typename E::Value value`, a std::variant whose
// alternatives are the variants in declaration order; `E::kEnumName` is its name
// in error texts and `E::kNames` the variant names.

template <class E, std::size_t I>
using AltOf = std::variant_alternative_t<I, typename E::Value>;

template <class E, std::size_t I, class... A>
E make_alt(A&&... args) {
  return E{typename E::Value(std::in_place_index<I>, std::forward<A>(args)...)};
}

template <class E>
std::size_t alt_index(const E& e) {
  return e.value.index();
}

// A variant without content: "c" absent or null. `Names[I]` is its name,
// `EnumName` the enum's name in refusals, `Make::make()` its value.
template <class E, std::size_t I, const auto& EnumName, const auto& Names, class Make>
constexpr json::Variant<E> unit_variant_of() {
  return json::Variant<E>{
      Names[I],
      json::ContentRule::Unit,
      [](json::Reader& r) -> json::ReadResult<E> {
        if (auto s = json::parse_unit_content(r, EnumName, Names[I]); !s)
          return std::unexpected(std::move(s.error()));
        return Make::make();
      },
      [](json::Value&& v) -> json::ReadResult<E> {
        if (auto s = json::content_expect_unit(std::move(v), EnumName, Names[I]); !s)
          return std::unexpected(std::move(s.error()));
        return Make::make();
      },
      []() -> E { return Make::make(); },
      nullptr};
}

template <class E, std::size_t I>
struct MakeAlt {
  static E make() { return make_alt<E, I>(); }
};

// A variant without content of an enum held as a std::variant.
template <class E, std::size_t I>
constexpr json::Variant<E> unit_variant() {
  return unit_variant_of<E, I, E::kEnumName, E::kNames, MakeAlt<E, I>>();
}

// A variant holding one value (the alternative's member `value`) read by `Codec`.
// With ContentRule::Optional an absent "c" reads as the value's default (none).
template <class E, std::size_t I, class Codec, json::ContentRule Rule = json::ContentRule::Required>
constexpr json::Variant<E> newtype_variant() {
  using Alt = AltOf<E, I>;
  return json::Variant<E>{
      E::kNames[I],
      Rule,
      [](json::Reader& r) -> json::ReadResult<E> {
        auto v = Codec::parse(r);
        if (!v) return std::unexpected(std::move(v.error()));
        return make_alt<E, I>(Alt{std::move(*v)});
      },
      [](json::Value&& v) -> json::ReadResult<E> {
        auto x = Codec::read(std::move(v));
        if (!x) return std::unexpected(std::move(x.error()));
        return make_alt<E, I>(Alt{std::move(*x)});
      },
      Rule == json::ContentRule::Optional
      ? +[]() -> E { return make_alt<E, I>(); }
      : nullptr,
      [](const E& e, json::Output& out) { Codec::write(out, std::get<I>(e.value).value); }};
}

// A variant whose alternative itself is the content, read by `Codec` (a struct
// variant's record, a tuple variant's elements).
template <class E, std::size_t I, class Codec>
constexpr json::Variant<E> whole_variant() {
  return json::Variant<E>{
      E::kNames[I],
      json::ContentRule::Required,
      [](json::Reader& r) -> json::ReadResult<E> {
        auto v = Codec::parse(r);
        if (!v) return std::unexpected(std::move(v.error()));
        return make_alt<E, I>(std::move(*v));
      },
      [](json::Value&& v) -> json::ReadResult<E> {
        auto x = Codec::read(std::move(v));
        if (!x) return std::unexpected(std::move(x.error()));
        return make_alt<E, I>(std::move(*x));
      },
      nullptr,
      [](const E& e, json::Output& out) { Codec::write(out, std::get<I>(e.value)); }};
}

// A struct variant: the alternative is a record with the table `Table`.
template <class E, std::size_t I, const auto& Table>
constexpr json::Variant<E> struct_variant() {
  return whole_variant<E, I, RecordCodec<Table>>();
}

// The json::TaggedEnum codec of E over its variant table.
template <const auto& Enum>
struct TaggedCodec {
  using E = std::remove_cvref_t<decltype(*json::parse_tagged(Enum, std::declval<json::Reader&>()))>;
  static json::ReadResult<E> parse(json::Reader& r) { return json::parse_tagged(Enum, r); }
  static json::ReadResult<E> read(json::Value&& v) { return json::read_tagged(Enum, std::move(v)); }
  static void write(json::Output& out, const E& e) { json::write_tagged(Enum, e, out); }
};

// --- plain enums of unit variants ---------------------------------------------------------
//
// A plain enum is written as its name, a bare string. It is read from that
// string, or from an object with exactly one member whose key is the name and
// whose value is null (from buffered content also {}).

// Enters the object the reader stands on, whose first key must be one of
// `names`, and reads up to that member's value; the index of the name.
json::ReadResult<std::size_t> open_named_member(json::Reader& r,
                                               std::span<const std::string_view> names);

// The index of the name read from the text.
json::ReadResult<std::size_t> parse_plain_enum(json::Reader& r,
                                               std::span<const std::string_view> names);
json::ReadResult<std::size_t> read_plain_enum(const json::Value& v,
                                              std::span<const std::string_view> names);

// The codec of a plain enum `T` (an enum class counting from 0) named by `Names`.
template <class T, const auto& Names>
struct PlainEnumCodec {
  static json::ReadResult<T> parse(json::Reader& r) {
    auto i = parse_plain_enum(r, Names);
    if (!i) return std::unexpected(std::move(i.error()));
    return static_cast<T>(*i);
  }
  static json::ReadResult<T> read(json::Value&& v) {
    auto i = read_plain_enum(v, Names);
    if (!i) return std::unexpected(std::move(i.error()));
    return static_cast<T>(*i);
  }
  static void write(json::Output& out, T v) {
    json::write_string(out, Names[static_cast<std::size_t>(v)]);
  }
};

}  // namespace libzandorix::ipc::records
