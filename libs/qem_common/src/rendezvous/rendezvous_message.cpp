/*
 * Converts rendezvous messages to and from the protobuf wire format without generated code. Each
 * message type has a table of FieldRow entries, and each entry holds the functions that read, size
 * and write one field. Parsing moves a Reader over the bytes, looks up each tag in the table and
 * keeps what has no matching row in unknown_fields, except groups, which are skipped. Writing
 * takes two steps that must agree byte for byte: the sizes are added up first, because length
 * prefixes precede their content, and a Writer then fills a buffer of exactly that size. Parse
 * helpers return false and leave the reason in a shared ParseError, which becomes an Error at the
 * public entry points.
 */
#include "qem_common/rendezvous/rendezvous_message.hpp"

#include <array>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qem_common/json/reader.hpp"

namespace qem_common::rendezvous {

namespace {

// ---------------------------------------------------------------------------
// Wire primitives.

enum Wire : std::uint8_t {
  // These numbers are the low three bits of a tag. The two values left over, 6 and 7, are refused
  // in read_tag, so the switches over a wire type need no default branch.
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// Whoever returns false must set the message first, since parse_error appends it to a string. It
// points at a literal, so nothing owns or frees it.
struct ParseError {
  const char* message = nullptr;
};

// A cursor over a half-open range; p never passes end because each read checks before it advances.
// After a failure p may stand in the middle of a field, so the whole parse is given up rather than
// resumed.
struct Reader {
  const std::uint8_t* p;
  const std::uint8_t* end;
  int depth;  // messages (and skipped groups) open around this range

  std::size_t remaining() const { return static_cast<std::size_t>(end - p); }
};

// At most 10 bytes, and the tenth may carry only the 64th bit.
bool read_varint(Reader& r, std::uint64_t& out, ParseError& err) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (r.p == r.end) {
      err.message = "unexpected end of input inside a varint";
      return false;
    }
    // Seven payload bits per byte, lowest group first, with the high bit meaning that more follow.
    // The bytes AC 02 give 0x2C, then 2 << 7, so 44 + 256 = 300.
    const std::uint8_t b = *r.p++;
    // Nine bytes have supplied 63 bits by now, so only bit 0 of this one still fits. The test also
    // refuses a tenth byte with its continuation bit set.
    if (i == 9 && b > 1) {
      err.message = "varint above 64 bits";
      return false;
    }
    // The byte is widened before the shift, as shifts of up to 63 would not fit a 32-bit operand.
    v |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if (!(b & 0x80)) {
      out = v;
      return true;
    }
  }
  err.message = "varint longer than 10 bytes";
  return false;
}

// Splits a tag into field number and wire type: 0x32 is 50, which gives number 6 and wire type 2.
// The 32-bit limit on the tag leaves at most 29 bits for the number, so the cast below loses
// nothing.
bool read_tag(Reader& r, std::uint32_t& number, std::uint8_t& wire, ParseError& err) {
  std::uint64_t tag = 0;
  if (!read_varint(r, tag, err)) return false;
  if (tag > 0xFFFFFFFFu) {
    err.message = "tag does not fit in 32 bits";
    return false;
  }
  number = static_cast<std::uint32_t>(tag >> 3);
  wire = static_cast<std::uint8_t>(tag & 7);
  if (wire == 6 || wire == 7) {
    err.message = "invalid wire type";
    return false;
  }
  if (number == 0) {
    err.message = "field number 0";
    return false;
  }
  return true;
}

// On success the len bytes after p are known to lie inside the range, so callers may use them and
// advance p by len without another check. p itself is left at the first content byte.
bool read_length(Reader& r, std::size_t& len, ParseError& err) {
  std::uint64_t v = 0;
  if (!read_varint(r, v, err)) return false;
  if (v > 0xFFFFFFFFu) {
    err.message = "length does not fit in 32 bits";
    return false;
  }
  // Compared as an integer and not as p + v, because forming a pointer beyond the buffer would
  // already be undefined.
  if (v > r.remaining()) {
    err.message = "length reaches past the end of the input";
    return false;
  }
  len = static_cast<std::size_t>(v);
  return true;
}

// Assembles n bytes, 4 or 8 here, lowest byte first. Going byte by byte makes the result
// independent of the host's byte order and of the alignment of p.
bool read_fixed(Reader& r, std::size_t n, std::uint64_t& out, ParseError& err) {
  if (r.remaining() < n) {
    err.message = "unexpected end of input inside a fixed-width field";
    return false;
  }
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{r.p[i]} << (8 * i);
  r.p += n;
  out = v;
  return true;
}

// Counts one more open level. The limit bounds the recursion of parse_message through nested
// messages, and with it the stack an input can use.
bool enter(Reader& r, ParseError& err) {
  if (r.depth + 1 > kMaxNesting) {
    err.message = "messages nested deeper than 100 levels";
    return false;
  }
  ++r.depth;
  return true;
}

// Skips a group whose start tag was just read: fields up to its end-group tag (whose
// number is not compared) or the end of the range; `closed`, when given, tells which
// it was. Iterative, so hostile nesting costs no stack; each level counts against
// the nesting limit.
bool skip_group(Reader& r, ParseError& err, bool* closed = nullptr) {
  const int outer = r.depth;
  if (!enter(r, err)) return false;
  // The depth doubles as the loop's stack: a start tag raises it, an end tag lowers it, and the
  // group is over once it is back at the outer value. With outer 2, the tags start, end, end take
  // it through 3, 4, 3, 2.
  while (r.depth > outer && r.p < r.end) {
    std::uint32_t number = 0;
    std::uint8_t wire = 0;
    if (!read_tag(r, number, wire, err)) return false;
    std::uint64_t ignored = 0;
    std::size_t len = 0;
    switch (wire) {
      case kVarint:
        if (!read_varint(r, ignored, err)) return false;
        break;
      case kFixed64:
        if (!read_fixed(r, 8, ignored, err)) return false;
        break;
      case kFixed32:
        if (!read_fixed(r, 4, ignored, err)) return false;
        break;
      case kLengthDelimited:
        if (!read_length(r, len, err)) return false;
        r.p += len;
        break;
      case kStartGroup:
        if (!enter(r, err)) return false;
        break;
      case kEndGroup:
        --r.depth;
        break;
    }
  }
  if (closed) *closed = r.depth == outer;
  // If the range ended first, levels are still counted as open; resetting the depth keeps them
  // from being charged to the fields that follow.
  r.depth = outer;
  return true;
}

// Reads the value of a field that has no usable row and appends it, so that write_unknown can send
// it again later. Fields stay in arrival order and duplicates are kept.
bool read_unknown(UnknownFields& out, std::uint32_t number, std::uint8_t wire, Reader& r, ParseError& err) {
  UnknownField f;
  f.number = number;
  switch (wire) {
    case kVarint:
      f.wire = UnknownField::Wire::Varint;
      if (!read_varint(r, f.value, err)) return false;
      break;
    case kFixed64:
      f.wire = UnknownField::Wire::Fixed64;
      if (!read_fixed(r, 8, f.value, err)) return false;
      break;
    case kFixed32:
      f.wire = UnknownField::Wire::Fixed32;
      if (!read_fixed(r, 4, f.value, err)) return false;
      break;
    case kLengthDelimited: {
      f.wire = UnknownField::Wire::LengthDelimited;
      std::size_t len = 0;
      if (!read_length(r, len, err)) return false;
      f.bytes.assign(r.p, r.p + len);
      r.p += len;
      break;
    }
    case kStartGroup:
      // Returns before the push_back below: a group is consumed but not stored, so it does not
      // reappear when the message is written.
      return skip_group(r, err);
    case kEndGroup:
      err.message = "end-group tag outside a group";
      return false;
  }
  out.push_back(std::move(f));
  return true;
}

// Must match the byte count of Writer::varint. Zero still takes one byte, 127 takes one, and 128
// takes two.
std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The wire type can be left out because it fills only the three low bits, which never change the
// length. Number 15 gives 120 and one byte, number 16 gives 128 and two.
std::size_t tag_size(std::uint32_t number) { return varint_size(std::uint64_t{number} << 3); }

// Fills a buffer sized in advance. A write that does not fit is dropped and sets overflow, which
// is never cleared, so callers can write a whole message and check once at the end, as write_to
// does.
struct Writer {
  std::uint8_t* p;
  std::uint8_t* end;

  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      // The cast keeps the low eight bits, of which the top one is now the continuation flag. For
      // 300 this puts AC, and the remaining 2 goes out as the last byte.
      put(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    put(static_cast<std::uint8_t>(v));
  }
  void tag(std::uint32_t number, std::uint8_t wire) { varint((std::uint64_t{number} << 3) | wire); }
  void raw(const void* data, std::size_t n) {
    // Compares with the space left, so a large n cannot wrap a pointer. The block is copied whole
    // or not at all.
    if (n > static_cast<std::size_t>(end - p)) {
      overflow = true;
      return;
    }
    // An empty container may return a null data pointer, which memcpy must not be given even for
    // zero bytes.
    if (n) std::memcpy(p, data, n);
    p += n;
  }
  void put(std::uint8_t b) {
    if (p == end) {
      overflow = true;
      return;
    }
    *p++ = b;
  }
  bool overflow = false;
};

// Has to mirror write_unknown case by case; any difference makes write_to fail with a size
// mismatch.
std::size_t unknown_size(const UnknownFields& fields) {
  std::size_t n = 0;
  for (const auto& f : fields) {
    n += tag_size(f.number);
    switch (f.wire) {
      case UnknownField::Wire::Varint: n += varint_size(f.value); break;
      case UnknownField::Wire::Fixed64: n += 8; break;
      case UnknownField::Wire::Fixed32: n += 4; break;
      case UnknownField::Wire::LengthDelimited: n += varint_size(f.bytes.size()) + f.bytes.size(); break;
    }
  }
  return n;
}

void write_unknown(const UnknownFields& fields, Writer& w) {
  for (const auto& f : fields) {
    // The enumerator's value goes straight into the tag, so the values of UnknownField::Wire have
    // to be the wire type numbers themselves.
    w.tag(f.number, static_cast<std::uint8_t>(f.wire));
    switch (f.wire) {
      case UnknownField::Wire::Varint: w.varint(f.value); break;
      case UnknownField::Wire::Fixed64:
        for (int i = 0; i < 8; ++i) w.put(static_cast<std::uint8_t>(f.value >> (8 * i)));
        break;
      case UnknownField::Wire::Fixed32:
        for (int i = 0; i < 4; ++i) w.put(static_cast<std::uint8_t>(f.value >> (8 * i)));
        break;
      case UnknownField::Wire::LengthDelimited:
        w.varint(f.bytes.size());
        w.raw(f.bytes.data(), f.bytes.size());
        break;
    }
  }
}

// ---------------------------------------------------------------------------
// Value codecs: how one value of a member's type is read, sized and written
// (without its tag).

template <class T>
concept ProtoMessage = requires(T m) { m.unknown_fields; };

// Left undefined on purpose of use: a field of a type without a specialization fails to compile.
template <class T>
struct ValueCodec;

template <>
struct ValueCodec<std::int32_t> {
  static constexpr std::uint8_t wire = kVarint;
  static bool is_default(std::int32_t v) { return v == 0; }
  static bool read(Reader& r, std::int32_t& out, ParseError& err) {
    std::uint64_t v = 0;
    if (!read_varint(r, v, err)) return false;
    // Reinterpreted as signed before the range check, so that the ten-byte form of -1 comes out as
    // -1. The five-byte form of 0xFFFFFFFF is 4294967295 here and is refused rather than wrapped
    // to -1.
    const auto s = static_cast<std::int64_t>(v);
    if (s < INT32_MIN || s > INT32_MAX) {
      err.message = "int32 value out of range";
      return false;
    }
    out = static_cast<std::int32_t>(s);
    return true;
  }
  // Sign-extended to 64 bits: a negative value always takes 10 bytes.
  static std::size_t size(std::int32_t v) { return varint_size(static_cast<std::uint64_t>(std::int64_t{v})); }
  static void write(Writer& w, std::int32_t v) { w.varint(static_cast<std::uint64_t>(std::int64_t{v})); }
};

template <>
struct ValueCodec<std::uint32_t> {
  static constexpr std::uint8_t wire = kVarint;
  static bool is_default(std::uint32_t v) { return v == 0; }
  static bool read(Reader& r, std::uint32_t& out, ParseError& err) {
    std::uint64_t v = 0;
    if (!read_varint(r, v, err)) return false;
    if (v > 0xFFFFFFFFu) {
      err.message = "uint32 value out of range";
      return false;
    }
    out = static_cast<std::uint32_t>(v);
    return true;
  }
  static std::size_t size(std::uint32_t v) { return varint_size(v); }
  static void write(Writer& w, std::uint32_t v) { w.varint(v); }
};

template <>
struct ValueCodec<std::int64_t> {
  static constexpr std::uint8_t wire = kVarint;
  static bool is_default(std::int64_t v) { return v == 0; }
  static bool read(Reader& r, std::int64_t& out, ParseError& err) {
    std::uint64_t v = 0;
    if (!read_varint(r, v, err)) return false;
    // Every 64-bit pattern is a valid value, so unlike the 32-bit codecs this one has no range to
    // check.
    out = static_cast<std::int64_t>(v);
    return true;
  }
  static std::size_t size(std::int64_t v) { return varint_size(static_cast<std::uint64_t>(v)); }
  static void write(Writer& w, std::int64_t v) { w.varint(static_cast<std::uint64_t>(v)); }
};

template <>
struct ValueCodec<bool> {
  static constexpr std::uint8_t wire = kVarint;
  static bool is_default(bool v) { return !v; }
  static bool read(Reader& r, bool& out, ParseError& err) {
    std::uint64_t v = 0;
    if (!read_varint(r, v, err)) return false;
    // Any nonzero varint counts as true, even a long one. Writing always gives a single 0 or 1,
    // which is why size is constant.
    out = v != 0;
    return true;
  }
  static std::size_t size(bool) { return 1; }
  static void write(Writer& w, bool v) { w.put(v ? 1 : 0); }
};

template <>
struct ValueCodec<std::string> {
  static constexpr std::uint8_t wire = kLengthDelimited;
  static bool is_default(const std::string& v) { return v.empty(); }
  static bool read(Reader& r, std::string& out, ParseError& err) {
    std::size_t len = 0;
    if (!read_length(r, len, err)) return false;
    // Checked before the assignment, so a bad string leaves the member as it was. Only reading
    // checks this; write sends the bytes as they are.
    if (!json::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(r.p), len))) {
      err.message = "string field is not valid UTF-8";
      return false;
    }
    out.assign(reinterpret_cast<const char*>(r.p), len);
    r.p += len;
    return true;
  }
  static std::size_t size(const std::string& v) { return varint_size(v.size()) + v.size(); }
  static void write(Writer& w, const std::string& v) {
    w.varint(v.size());
    w.raw(v.data(), v.size());
  }
};

template <>
struct ValueCodec<Bytes> {
  static constexpr std::uint8_t wire = kLengthDelimited;
  static bool is_default(const Bytes& v) { return v.empty(); }
  static bool read(Reader& r, Bytes& out, ParseError& err) {
    std::size_t len = 0;
    if (!read_length(r, len, err)) return false;
    // The content is copied, so the result does not depend on the input buffer staying alive.
    out.assign(r.p, r.p + len);
    r.p += len;
    return true;
  }
  static std::size_t size(const Bytes& v) { return varint_size(v.size()) + v.size(); }
  static void write(Writer& w, const Bytes& v) {
    w.varint(v.size());
    w.raw(v.data(), v.size());
  }
};

// ---------------------------------------------------------------------------
// Field tables: one row per field of a message, in field-number order.

template <class M>
struct FieldRow {
  // Within one table each number must be unique: parsing uses the first row that matches, while
  // sizing and writing run through all rows.
  std::uint32_t number;
  std::uint8_t wire;
  // Choice members are written after every other field of the message.
  bool choice;
  // Plain function pointers, filled from lambdas without captures; the member to work on is a
  // template argument, so the rows can be compile-time constants.
  bool (*read)(M&, Reader&, ParseError&);
  // Must return exactly the number of bytes that write puts out for the same message, including
  // when both skip the field.
  std::size_t (*size)(const M&);  // tag included; 0 when nothing is written
  void (*write)(const M&, Writer&);
};

template <class M>
std::span<const FieldRow<M>> fields_of();

// Declared ahead because the codec below calls these three, and they come back to it through the
// rows of fields that hold messages.
template <ProtoMessage M>
std::size_t message_size(const M& m);
template <ProtoMessage M>
void write_message(const M& m, Writer& w);
template <ProtoMessage M>
bool parse_message(M& m, Reader& r, ParseError& err);

// Has no is_default, so a nested message cannot be a Singular field; it needs Optional or
// Repeated, where presence does not depend on the value.
template <ProtoMessage M>
struct ValueCodec<M> {
  static constexpr std::uint8_t wire = kLengthDelimited;
  // Reads a fresh message from exactly the length-prefixed range.
  static bool read(Reader& r, M& out, ParseError& err) {
    std::size_t len = 0;
    if (!read_length(r, len, err)) return false;
    // The inner reader ends where the nested message ends, so no field inside can reach into the
    // outer one. It works on a copy of the depth, so the outer count needs no decrement
    // afterwards.
    Reader inner{r.p, r.p + len, r.depth};
    if (!enter(inner, err)) return false;
    M fresh;
    if (!parse_message(fresh, inner, err)) return false;
    r.p += len;
    // Reached only after a full parse, so a failure leaves out unchanged. Moving in a fresh
    // message also means that two occurrences are not merged field by field.
    out = std::move(fresh);
    return true;
  }
  static std::size_t size(const M& m) {
    const std::size_t n = message_size(m);
    return varint_size(n) + n;
  }
  static void write(Writer& w, const M& m) {
    // The length comes before the content, so the size is computed again at each nesting level.
    w.varint(message_size(m));
    write_message(m, w);
  }
};

// A singular scalar: written only when it is not its default; the last one read wins.
template <std::uint32_t N, auto Member>
struct Singular;
template <std::uint32_t N, class M, class T, T M::*Member>
struct Singular<N, Member> {
  using C = ValueCodec<T>;
  static constexpr FieldRow<M> row() {
    return {N, C::wire, false,
            [](M& m, Reader& r, ParseError& e) { return C::read(r, m.*Member, e); },
            [](const M& m) -> std::size_t {
              return C::is_default(m.*Member) ? 0 : tag_size(N) + C::size(m.*Member);
            },
            [](const M& m, Writer& w) {
              if (C::is_default(m.*Member)) return;
              w.tag(N, C::wire);
              C::write(w, m.*Member);
            }};
  }
};

// A nested message that may be absent: written whenever present, even empty; a
// second occurrence replaces the first.
template <std::uint32_t N, auto Member>
struct Optional;
template <std::uint32_t N, class M, class T, std::optional<T> M::*Member>
struct Optional<N, Member> {
  using C = ValueCodec<T>;
  static constexpr FieldRow<M> row() {
    return {N, C::wire, false,
            [](M& m, Reader& r, ParseError& e) {
              T fresh;
              if (!C::read(r, fresh, e)) return false;
              (m.*Member) = std::move(fresh);
              return true;
            },
            [](const M& m) -> std::size_t {
              // Tests presence, not content: an empty nested message costs its tag and a zero
              // length byte, which lets the reader tell it from an absent one.
              return (m.*Member) ? tag_size(N) + C::size(*(m.*Member)) : 0;
            },
            [](const M& m, Writer& w) {
              if (!(m.*Member)) return;
              w.tag(N, C::wire);
              C::write(w, *(m.*Member));
            }};
  }
};

// A repeated field: every element, empty ones included, each with its own tag.
template <std::uint32_t N, auto Member>
struct Repeated;
template <std::uint32_t N, class M, class T, std::vector<T> M::*Member>
struct Repeated<N, Member> {
  using C = ValueCodec<T>;
  static constexpr FieldRow<M> row() {
    return {N, C::wire, false,
            [](M& m, Reader& r, ParseError& e) {
              // A new value for each element, so nothing carries over from the one before, and a
              // failed read adds nothing to the vector.
              T value{};
              if (!C::read(r, value, e)) return false;
              (m.*Member).push_back(std::move(value));
              return true;
            },
            [](const M& m) -> std::size_t {
              std::size_t n = 0;
              for (const auto& v : m.*Member) n += tag_size(N) + C::size(v);
              return n;
            },
            [](const M& m, Writer& w) {
              for (const auto& v : m.*Member) {
                w.tag(N, C::wire);
                C::write(w, v);
              }
            }};
  }
};

// Alternative `Index` (1 or 2) of a two-field choice: setting it clears the other;
// written whatever its value when set.
template <std::uint32_t N, std::size_t Index, auto Member>
struct ChoiceMember;
template <std::uint32_t N, std::size_t Index, class M, class V, V M::*Member>
struct ChoiceMember<N, Index, Member> {
  using T = std::variant_alternative_t<Index, V>;
  using C = ValueCodec<T>;
  static constexpr FieldRow<M> row() {
    return {N, C::wire, true,
            [](M& m, Reader& r, ParseError& e) {
              // The value is read before the choice is touched, so a failed read keeps the
              // alternative that was set.
              T value{};
              if (!C::read(r, value, e)) return false;
              (m.*Member).template emplace<Index>(std::move(value));
              return true;
            },
            [](const M& m) -> std::size_t {
              // Gives null when the other alternative, or none, is set. Selecting by index instead
              // of by type also works if both alternatives have the same type.
              const T* v = std::get_if<Index>(&(m.*Member));
              return v ? tag_size(N) + C::size(*v) : 0;
            },
            [](const M& m, Writer& w) {
              const T* v = std::get_if<Index>(&(m.*Member));
              if (!v) return;
              w.tag(N, C::wire);
              C::write(w, *v);
            }};
  }
};

// Reads until the range is used up, adding to what m already holds. Fields may come in any order;
// an empty range succeeds and changes nothing.
template <ProtoMessage M>
bool parse_message(M& m, Reader& r, ParseError& err) {
  const auto rows = fields_of<M>();
  while (r.p < r.end) {
    std::uint32_t number = 0;
    std::uint8_t wire = 0;
    if (!read_tag(r, number, wire, err)) return false;
    const FieldRow<M>* row = nullptr;
    for (const auto& candidate : rows) {
      if (candidate.number == number) {
        row = &candidate;
        break;
      }
    }
    // A known number with an unexpected wire type is treated as unknown rather than as an error,
    // so its value is kept and not misread through the wrong codec.
    if (row && row->wire == wire) {
      if (!row->read(m, r, err)) return false;
    } else if (!read_unknown(m.unknown_fields, number, wire, r, err)) {
      return false;
    }
  }
  return true;
}

template <ProtoMessage M>
std::size_t message_size(const M& m) {
  std::size_t n = unknown_size(m.unknown_fields);
  for (const auto& row : fields_of<M>()) n += row.size(m);
  return n;
}

// Two passes over the same table. For P11 the fields 5 and 6 thus follow field 12, and the unknown
// fields come last. message_size can use one pass, as order does not affect a sum.
template <ProtoMessage M>
void write_message(const M& m, Writer& w) {
  const auto rows = fields_of<M>();
  for (const auto& row : rows)
    if (!row.choice) row.write(m, w);
  for (const auto& row : rows)
    if (row.choice) row.write(m, w);
  write_unknown(m.unknown_fields, w);
}

// Defines fields_of for one type. The rows are static, so the returned span stays valid after the
// call.
#define QEM_FIELDS(Type, ...)                                                 \
  template <>                                                                 \
  std::span<const FieldRow<Type>> fields_of<Type>() {                         \
    static constexpr FieldRow<Type> rows[] = {__VA_ARGS__};                   \
    return rows;                                                              \
  }

// Shorthands for the tables below, undefined again after them because such short names would clash
// easily. The first argument is the field number on the wire.
#define S(n, T, m) Singular<n, &T::m>::row()
#define O(n, T, m) Optional<n, &T::m>::row()
#define R(n, T, m) Repeated<n, &T::m>::row()
// Here i is the index inside the variant, not the field number: P11 maps field 5 to alternative 1
// and field 6 to alternative 2 of the same member.
#define C(n, i, T, m) ChoiceMember<n, i, &T::m>::row()

// fields_of has no general definition, so a message type needs a table here before it can be
// parsed, sized or written. Changing a number or a row's kind changes the wire format.
QEM_FIELDS(ConfigUpdate, S(1, ConfigUpdate, serial), R(2, ConfigUpdate, rendezvous_servers))
QEM_FIELDS(TestNatRequest, S(1, TestNatRequest, serial))
QEM_FIELDS(TestNatResponse, S(1, TestNatResponse, port), O(2, TestNatResponse, cu))
QEM_FIELDS(KeyExchange, R(1, KeyExchange, keys), S(2, KeyExchange, version), S(3, KeyExchange, signed_params))
QEM_FIELDS(HttpHeader, S(1, HttpHeader, name), S(2, HttpHeader, value))
QEM_FIELDS(HttpProxyRequest, S(1, HttpProxyRequest, method), S(2, HttpProxyRequest, path),
           R(3, HttpProxyRequest, headers), S(4, HttpProxyRequest, body))
QEM_FIELDS(HttpProxyResponse, S(1, HttpProxyResponse, status), R(2, HttpProxyResponse, headers),
           S(3, HttpProxyResponse, body), S(4, HttpProxyResponse, error))
QEM_FIELDS(TextRecord, S(1, TextRecord, text))
QEM_FIELDS(Int64Record, S(1, Int64Record, value))

using P06 = RendezvousPayload06;
using P07 = RendezvousPayload07;
using P08 = RendezvousPayload08;
using P09 = RendezvousPayload09;
using P10 = RendezvousPayload10;
using P11 = RendezvousPayload11;
using P12 = RendezvousPayload12;
using P13 = RendezvousPayload13;
using P15 = RendezvousPayload15;
using P16 = RendezvousPayload16;
using P18 = RendezvousPayload18;
using P19 = RendezvousPayload19;
using P22 = RendezvousPayload22;
using P23 = RendezvousPayload23;
using P24 = RendezvousPayload24;
using P29 = RendezvousPayload29;

// Numbers may have gaps. A field without a row, such as 1 in P07 or 8 in P19, lands in
// unknown_fields when it is received.
QEM_FIELDS(P06, S(1, P06, f1), S(2, P06, f2))
QEM_FIELDS(P07, S(2, P07, f2))
QEM_FIELDS(P08, S(1, P08, f1), S(2, P08, f2), S(3, P08, f3), S(4, P08, f4), S(5, P08, f5),
           S(6, P08, f6), S(7, P08, f7), S(8, P08, f8), S(9, P08, f9), S(10, P08, f10),
           S(11, P08, f11), S(12, P08, f12))
QEM_FIELDS(P09, S(1, P09, f1), S(2, P09, f2), S(3, P09, f3), S(4, P09, f4), S(5, P09, f5),
           S(6, P09, f6), S(7, P09, f7), O(8, P09, f8), O(9, P09, f9), S(10, P09, f10))
QEM_FIELDS(P10, S(1, P10, f1), S(2, P10, f2), S(3, P10, f3), S(4, P10, f4), S(5, P10, f5),
           S(6, P10, f6), S(7, P10, f7), S(8, P10, f8))
QEM_FIELDS(P11, S(1, P11, f1), S(2, P11, f2), S(3, P11, f3), S(4, P11, f4), C(5, 1, P11, choice),
           C(6, 2, P11, choice), S(7, P11, f7), S(8, P11, f8), S(9, P11, f9), S(10, P11, f10),
           S(11, P11, f11), S(12, P11, f12))
QEM_FIELDS(P12, S(1, P12, f1), S(2, P12, f2), S(3, P12, f3), O(4, P12, f4), O(5, P12, f5))
QEM_FIELDS(P13, S(1, P13, f1), S(2, P13, f2), S(3, P13, f3), S(4, P13, f4), S(5, P13, f5),
           S(6, P13, f6))
QEM_FIELDS(P15, S(1, P15, f1), S(2, P15, f2), S(3, P15, f3), S(4, P15, f4), S(5, P15, f5))
QEM_FIELDS(P16, S(1, P16, f1), S(2, P16, f2))
QEM_FIELDS(P18, S(1, P18, f1), S(2, P18, f2), S(3, P18, f3), S(4, P18, f4), S(5, P18, f5),
           S(6, P18, f6), S(7, P18, f7), S(8, P18, f8), O(9, P18, f9), O(10, P18, f10),
           S(11, P18, f11))
QEM_FIELDS(P19, S(1, P19, f1), S(2, P19, f2), S(3, P19, f3), C(4, 1, P19, choice),
           C(5, 2, P19, choice), S(6, P19, f6), S(7, P19, f7), S(9, P19, f9), S(10, P19, f10),
           S(11, P19, f11), S(12, P19, f12))
QEM_FIELDS(P22, S(1, P22, f1), S(2, P22, f2), S(3, P22, f3), S(4, P22, f4), S(5, P22, f5),
           S(6, P22, f6), S(7, P22, f7))
QEM_FIELDS(P23, S(1, P23, f1), R(2, P23, f2))
QEM_FIELDS(P24, S(1, P24, f1))
QEM_FIELDS(P29, S(1, P29, f1), S(2, P29, f2), S(3, P29, f3), S(4, P29, f4))

#undef S
#undef O
#undef R
#undef C
#undef QEM_FIELDS

// ---------------------------------------------------------------------------
// The union: alternative I of the payload variant travels in field I + 5.

using Payload = RendezvousMessage::Payload;
constexpr std::size_t kAlternatives = std::variant_size_v<Payload>;

template <std::size_t I>
bool read_payload(Payload& payload, Reader& r, ParseError& err) {
  std::variant_alternative_t<I, Payload> fresh;
  if (!ValueCodec<decltype(fresh)>::read(r, fresh, err)) return false;
  // Replaces whatever payload came before, of this field or another.
  payload.emplace<I>(std::move(fresh));
  return true;
}

// Builds a table with one reader per alternative, so a field number known only at run time can
// select a type fixed at compile time. The I + 1 passes over alternative 0, the empty one.
template <std::size_t... I>
constexpr auto payload_readers(std::index_sequence<I...>) {
  return std::array<bool (*)(Payload&, Reader&, ParseError&), sizeof...(I)>{&read_payload<I + 1>...};
}

// Slot 0 reads alternative 1, which travels in field 6. merge_from indexes this table without a
// bounds check, so the first and last payload field constants must span exactly its length.
constexpr auto kPayloadReaders = payload_readers(std::make_index_sequence<kAlternatives - 1>());

Error parse_error(const ParseError& err) {
  return Error(ErrorKind::InvalidData, std::string("protobuf parse error: ") + err.message);
}

// Reads the tags of a whole record one by one; `field(number, wire, reader, err)`
// reads each field's value, or fails with `err` set.
template <class Field>
Result<void> read_record(std::span<const std::uint8_t> bytes, Field&& field) {
  // Depth 0 stands for the outermost record. Empty input skips the loop and counts as success.
  Reader r{bytes.data(), bytes.data() + bytes.size(), 0};
  ParseError err;
  while (r.p < r.end) {
    std::uint32_t number = 0;
    std::uint8_t wire = 0;
    if (!read_tag(r, number, wire, err) || !field(number, wire, r, err))
      return std::unexpected(parse_error(err));
  }
  return {};
}

}  // namespace

Result<Bytes> RendezvousMessage::write_to() const {
  const std::uint32_t field = payload_field();
  std::size_t payload_size = 0;
  // First step: add up every byte to be written. The payload size is kept, as it is needed both in
  // this total and as the length prefix.
  std::size_t total = unknown_size(unknown_fields);
  if (field != 0) {
    payload_size = std::visit(
        [](const auto& m) -> std::size_t {
          if constexpr (std::is_same_v<std::decay_t<decltype(m)>, std::monostate>) return 0;
          else return message_size(m);
        },
        payload);
    // Counted even when the payload is empty, so its kind survives. An empty payload in field 6
    // becomes the two bytes 32 00.
    total += tag_size(field) + varint_size(payload_size) + payload_size;
  }
  Bytes out(total);
  Writer w{out.data(), out.data() + out.size()};
  if (field != 0) {
    w.tag(field, kLengthDelimited);
    w.varint(payload_size);
    std::visit(
        [&](const auto& m) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(m)>, std::monostate>) write_message(m, w);
        },
        payload);
  }
  write_unknown(unknown_fields, w);
  // Catches a disagreement between sizing and writing in either direction: overflow if more was
  // written than counted, a cursor short of the end if less. The buffer is then discarded instead
  // of returned.
  if (w.overflow || w.p != w.end) {
    return make_error(ErrorKind::Other, "protobuf writer size mismatch");
  }
  return out;
}

Result<UnknownFields> read_fields(std::span<const std::uint8_t> bytes) {
  UnknownFields out;
  auto read = read_record(bytes, [&](std::uint32_t number, std::uint8_t wire, Reader& r, ParseError& err) {
    // Groups are handled here because read_unknown does not report whether the end tag was found.
    // A group that runs to the end of the input is an error in this function; a closed one is
    // skipped and leaves no entry in the result.
    if (wire != kStartGroup) return read_unknown(out, number, wire, r, err);
    bool closed = false;
    if (!skip_group(r, err, &closed)) return false;
    if (!closed) err.message = "group not closed before the end of the input";
    return closed;
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

Result<RendezvousMessage> RendezvousMessage::merge_from(std::span<const std::uint8_t> bytes) {
  RendezvousMessage m;
  auto read = read_record(bytes, [&](std::uint32_t number, std::uint8_t wire, Reader& r, ParseError& err) {
    // Only a length-delimited value can be a payload. The same number with another wire type falls
    // through to the unknown fields and leaves the payload alone.
    if (number >= kFirstPayloadField && number <= kLastPayloadField && wire == kLengthDelimited)
      return kPayloadReaders[number - kFirstPayloadField](m.payload, r, err);
    return read_unknown(m.unknown_fields, number, wire, r, err);
  });
  // The partly filled message is dropped, so a caller gets either a complete parse or an error.
  if (!read) return std::unexpected(read.error());
  return m;
}

}  // namespace qem_common::rendezvous
