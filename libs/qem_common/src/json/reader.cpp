/*
 * Reads JSON text with a cursor, cur_, that runs from begin_ to end_, and reports the first fault
 * it meets with its place. Callers can pull elements, members and scalars one by one, skip a
 * value, or have it built as a Value tree. Building goes over the text twice: measure_container()
 * counts the room, then build_container() fills one block of that size. Strings without escapes
 * are returned as views of the input and others as views of the shared scratch_ buffer, so a view
 * must be used before the next string is read.
 */
#include "qem_common/json/reader.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

namespace qem_common::json {

namespace {

// Bytes that end the fast scan of a string: the quotation mark, the reverse
// solidus and, for text, the control characters.
constexpr std::array<bool, 256> make_stop_table(bool controls) {
  std::array<bool, 256> t{};
  t['"'] = true;
  t['\\'] = true;
  if (controls)
    for (int c = 0; c < 0x20; ++c) t[c] = true;
  return t;
}
constexpr auto kStopText = make_stop_table(true);
constexpr auto kStopBytes = make_stop_table(false);

bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <bool Controls>
inline std::uint64_t stop_bytes(std::uint64_t v) {
  if constexpr (Controls) {
    return detail::text_stop_bytes(v);
  } else {
    using detail::kByteOnes, detail::zero_bytes;
    // XOR with a character repeated eight times turns the matching bytes into zero, so looking for
    // either character becomes a search for zero bytes in one word.
    return zero_bytes(v ^ (kByteOnes * '"')) | zero_bytes(v ^ (kByteOnes * '\\'));
  }
}

// Puts the top bits into a lead byte that tells the length, and six bits into each byte after it:
// 20AC becomes E2 82 AC. Surrogates are not refused here, so a caller that wants valid UTF-8 must
// have ruled them out.
void push_utf8(detail::Scratch& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Unexpected Number::unexpected() const {
  switch (kind) {
    case Kind::U64:
      return Unexpected::unsigned_int(u);
    case Kind::I64:
      return Unexpected::signed_int(i);
    case Kind::F64:
      return Unexpected::floating(f);
  }
  return Unexpected::floating(f);
}

ReadError Reader::error(ErrorCode code) const {
  std::size_t size = static_cast<std::size_t>(end_ - begin_);
  std::size_t at = pos();
  // At the end of the text there is no byte to point at, so the last one is named instead; an
  // empty text gives 0.
  if (at >= size) at = size ? size - 1 : 0;
  return syntax_error(code, at);
}

// Gives a data error the place of the byte just before the cursor, which is the last byte of a
// scalar that was just read. After 12 at the start of the text the cursor is at 2 and the offset
// becomes 1. An offset that is already set stays, so a syntax error keeps its own place.
ReadError Reader::place(ReadError e) const {
  if (e.offset == kNoOffset) {
    std::size_t at = pos();
    e.offset = at ? at - 1 : 0;
  }
  return e;
}

ReadStatus Reader::colon_slow() {
  if (cur_ == end_) return fail(ErrorCode::EofWhileParsingObject);
  return fail(ErrorCode::ExpectedColon);
}

// Returns true with the cursor where the element should start, or false with it still on the
// closing bracket, which the caller takes through end_array(). While first is set no comma is
// looked for, so in [,1] the comma is taken for the start of an element and refused by the value
// reader.
ReadResult<bool> Reader::next_element_slow(bool& first) {
  int c = peek_ws();
  if (c == ']') return false;
  if (first) {
    if (c == -1) return fail(ErrorCode::EofWhileParsingList);
    first = false;
    return true;
  }
  if (c == -1) return fail(ErrorCode::EofWhileParsingList);
  if (c != ',') return fail(ErrorCode::ExpectedListCommaOrEnd);
  ++cur_;
  int d = peek_ws();
  if (d == ']') return fail(ErrorCode::TrailingComma);
  if (d == -1) return fail(ErrorCode::EofWhileParsingValue);
  return true;
}

// An empty optional means the closing brace, still unread. A key leaves the cursor after its
// closing quotation mark, with the colon left for parse_colon(). The view may lie in scratch_, so
// it has to be copied or compared before the value is read.
ReadResult<std::optional<std::string_view>> Reader::next_key_slow(bool& first) {
  int c = peek_ws();
  if (c == '}') return std::optional<std::string_view>();
  if (!first) {
    if (c == -1) return fail(ErrorCode::EofWhileParsingObject);
    if (c != ',') return fail(ErrorCode::ExpectedObjectCommaOrEnd);
    ++cur_;
    c = peek_ws();
    if (c == '}') return fail(ErrorCode::TrailingComma);
    if (c == -1) return fail(ErrorCode::EofWhileParsingValue);
  } else if (c == -1) {
    return fail(ErrorCode::EofWhileParsingObject);
  }
  if (c != '"') return fail(ErrorCode::KeyMustBeAString);
  first = false;
  auto key = parse_str();
  if (!key) return std::unexpected(key.error());
  return std::optional<std::string_view>(*key);
}

// Matches the rest of a word whose first letter the caller has checked. A text that stops at tr
// gives the end-of-file error, while trux gives ExpectedIdent. What follows the word is left to
// the next read.
ReadStatus Reader::expect_literal(std::string_view rest) {
  for (char want : rest) {
    if (cur_ == end_) return fail(ErrorCode::EofWhileParsingValue);
    if (*cur_ != want) return fail(ErrorCode::ExpectedIdent);
    ++cur_;
  }
  return {};
}

ReadStatus Reader::parse_null() {
  ++cur_;
  return expect_literal("ull");
}

ReadResult<bool> Reader::parse_true_false() {
  if (*cur_ == 't') {
    ++cur_;
    if (auto s = expect_literal("rue"); !s) return std::unexpected(s.error());
    return true;
  }
  ++cur_;
  if (auto s = expect_literal("alse"); !s) return std::unexpected(s.error());
  return false;
}

// Checks the grammar while adding up the integer digits, so a plain integer needs no second
// conversion; fractions, exponents and integers out of range go through from_chars at the end. The
// cursor must be on a byte, not at end_.
ReadResult<Number> Reader::parse_number() {
  const char* start = cur_;
  bool negative = false;
  if (*cur_ == '-') {
    negative = true;
    ++cur_;
    if (cur_ == end_) return fail(ErrorCode::EofWhileParsingValue);
  }
  std::uint64_t magnitude = 0;
  bool overflow = false;
  if (*cur_ == '0') {
    ++cur_;
    if (cur_ != end_ && is_digit(*cur_)) return fail(ErrorCode::InvalidNumber);
  } else if (*cur_ >= '1' && *cur_ <= '9') {
    while (cur_ != end_ && is_digit(*cur_)) {
      std::uint64_t digit = static_cast<std::uint64_t>(*cur_ - '0');
      if (!overflow) {
        // Tests before multiplying, as the product itself would wrap. With 1844674407370955161 so
        // far, a 5 still fits and gives the largest 64-bit value, while a 6 sets overflow. The
        // digits after that are still consumed, so the cursor ends behind the number.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          overflow = true;
        } else {
          magnitude = magnitude * 10 + digit;
        }
      }
      ++cur_;
    }
  } else {
    return fail(ErrorCode::InvalidNumber);
  }
  bool is_float = false;
  if (cur_ != end_ && *cur_ == '.') {
    ++cur_;
    if (cur_ == end_) return fail(ErrorCode::EofWhileParsingValue);
    if (!is_digit(*cur_)) return fail(ErrorCode::InvalidNumber);
    while (cur_ != end_ && is_digit(*cur_)) ++cur_;
    is_float = true;
  }
  bool negative_exponent = false;
  if (cur_ != end_ && (*cur_ == 'e' || *cur_ == 'E')) {
    ++cur_;
    if (cur_ != end_ && (*cur_ == '+' || *cur_ == '-')) {
      negative_exponent = *cur_ == '-';
      ++cur_;
    }
    if (cur_ == end_) return fail(ErrorCode::EofWhileParsingValue);
    if (!is_digit(*cur_)) return fail(ErrorCode::InvalidNumber);
    while (cur_ != end_ && is_digit(*cur_)) ++cur_;
    is_float = true;
  }

  Number n;
  if (!is_float && !overflow) {
    if (!negative) {
      n.kind = Number::Kind::U64;
      n.u = magnitude;
      return n;
    }
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    // Zero is left out because an integer has no negative zero, so -0 becomes the double -0.0. The
    // limit is the magnitude of the smallest int64; negating it as a signed number would overflow,
    // which is why that value is taken from numeric_limits.
    if (magnitude != 0 && magnitude <= kMinMagnitude) {
      n.kind = Number::Kind::I64;
      n.i = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                       : -static_cast<std::int64_t>(magnitude);
      return n;
    }
  }
  // Everything else is a floating-point number; its value only ever appears in
  // error texts, since no integer form accepts it.
  n.kind = Number::Kind::F64;
  double d = 0;
  auto res = std::from_chars(start, cur_, d);
  // from_chars leaves d untouched when the value does not fit a double, so the result is chosen
  // here: 1e999 becomes infinity and -1e-999 becomes -0.0.
  if (res.ec == std::errc::result_out_of_range) {
    d = negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
    if (negative) d = -d;
  }
  n.f = d;
  return n;
}

ReadResult<std::uint16_t> Reader::parse_hex4() {
  std::uint16_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (cur_ == end_) return fail(ErrorCode::EofWhileParsingString);
    int h = hex_value(*cur_);
    if (h < 0) return fail(ErrorCode::InvalidEscape);
    v = static_cast<std::uint16_t>(v * 16 + h);
    ++cur_;
  }
  return v;
}

// At the byte after a reverse solidus.
ReadStatus Reader::parse_escape_into(detail::Scratch& out, bool strict) {
  if (cur_ == end_) return fail(ErrorCode::EofWhileParsingString);
  const char c = *cur_++;
  if (c != 'u') {
    // The one-letter escapes, and the character each stands for.
    constexpr std::string_view kLetters = "\"\\/bfnrt";
    constexpr std::string_view kMeanings = "\"\\/\b\f\n\r\t";
    // The two strings run in parallel: n is found at index 5 of kLetters, and index 5 of kMeanings
    // is the newline.
    const auto at = kLetters.find(c);
    if (at == std::string_view::npos) {
      // Steps back so that the error points at the unknown letter and not past it.
      --cur_;
      return fail(ErrorCode::InvalidEscape);
    }
    out.push_back(kMeanings[at]);
    return {};
  }
  auto n = parse_hex4();
  if (!n) return std::unexpected(n.error());
  std::uint16_t unit = *n;
  // A low surrogate with no high one before it. Outside strict mode it is kept in its three-byte
  // form, as DC00 becomes ED B0 80, which is not valid UTF-8 but keeps the value.
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    if (strict) return fail(ErrorCode::LoneLeadingSurrogateInHexEscape);
    push_utf8(out, unit);
    return {};
  }
  if (unit < 0xD800 || unit > 0xDBFF) {
    push_utf8(out, unit);
    return {};
  }
  // A high surrogate: a low one must follow as the next escape.
  if (cur_ == end_) return fail(ErrorCode::EofWhileParsingString);
  if (*cur_ != '\\') {
    if (strict) return fail(ErrorCode::UnexpectedEndOfHexEscape);
    push_utf8(out, unit);
    return {};
  }
  ++cur_;
  if (cur_ == end_) return fail(ErrorCode::EofWhileParsingString);
  if (*cur_ != 'u') {
    if (strict) return fail(ErrorCode::UnexpectedEndOfHexEscape);
    // The recursion goes one level deep at most: the next byte is known not to be u, so the nested
    // call takes the one-letter path.
    push_utf8(out, unit);
    // The reverse solidus began another (non-\u) escape.
    return parse_escape_into(out, strict);
  }
  ++cur_;
  auto low = parse_hex4();
  if (!low) return std::unexpected(low.error());
  if (*low < 0xDC00 || *low > 0xDFFF) return fail(ErrorCode::LoneLeadingSurrogateInHexEscape);
  // Each surrogate carries ten bits of what lies above 10000 in hexadecimal. For D83D and DE00 the
  // parts are F400 and 200, and the sum is 1F600.
  std::uint32_t cp = 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
                     (static_cast<std::uint32_t>(*low) - 0xDC00);
  push_utf8(out, cp);
  return {};
}

template <bool Strict>
ReadResult<std::string_view> Reader::parse_string_impl() {
  const auto& stop = Strict ? kStopText : kStopBytes;
  ++cur_;  // the opening quotation mark
  const char* start = cur_;
  for (;;) {
    // Words of eight bytes are loaded below, so a shorter rest is scanned byte by byte; loading a
    // word there would read past end_.
    if (end_ - cur_ < 8) {
      while (cur_ != end_ && !stop[static_cast<unsigned char>(*cur_)]) ++cur_;
      break;
    }
    std::uint64_t word;
    std::memcpy(&word, cur_, 8);
    // The first byte in memory is the lowest of the word on a little-endian machine, so the lowest
    // flag marks the first stop. A flag anywhere in bits 24 to 31 shifts down to 3 and puts the
    // cursor on the fourth byte.
    if (const std::uint64_t m = stop_bytes<Strict>(word)) {
      // The lowest flag is exact (only flags above a true one can be false).
      cur_ += std::countr_zero(m) >> 3;
      break;
    }
    cur_ += 8;
  }
  if (cur_ == end_) return fail(ErrorCode::EofWhileParsingString);
  if (*cur_ == '"') [[likely]] {
    std::string_view out(start, static_cast<std::size_t>(cur_ - start));
    ++cur_;
    return out;
  }
  return parse_string_escaped<Strict>(start);
}

template <bool Strict>
ReadResult<std::string_view> Reader::parse_string_escaped(const char* start) {
  const auto& stop = Strict ? kStopText : kStopBytes;
  // Escapes (or a refused control character): continue in the scratch buffer.
  scratch_.assign(start, cur_);
  // Alternates between decoding one escape and copying the plain run up to the next stop byte.
  for (;;) {
    if (cur_ == end_) return fail(ErrorCode::EofWhileParsingString);
    char c = *cur_;
    if (c == '"') {
      ++cur_;
      return std::string_view(scratch_);
    }
    if (c == '\\') {
      ++cur_;
      if (auto s = parse_escape_into(scratch_, Strict); !s) return std::unexpected(s.error());
      continue;
    }
    if (Strict && static_cast<unsigned char>(c) < 0x20)
      return fail(ErrorCode::ControlCharacterWhileParsingString);
    const char* run = cur_;
    while (cur_ != end_ && !stop[static_cast<unsigned char>(*cur_)]) ++cur_;
    if (run == cur_) {
      // Only reachable for a control character in byte mode, which stop excludes.
      scratch_.push_back(*cur_++);
    } else {
      scratch_.append(run, cur_);
    }
  }
}

ReadResult<std::string_view> Reader::parse_str_bytes() { return parse_string_impl<false>(); }

namespace {

// Reads past the null, boolean or number that starts with `c`; anything else
// starting there is no value. Inlined into each walker, as it runs per value.
[[gnu::always_inline]] inline ReadStatus skip_scalar(Reader& r, int c) {
  switch (c) {
    case 'n':
      return r.parse_null();
    case 't':
    case 'f':
      if (auto s = r.parse_true_false(); !s) return std::unexpected(s.error());
      return {};
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        if (auto s = r.parse_number(); !s) return std::unexpected(s.error());
        return {};
      }
      return r.fail(ErrorCode::ExpectedValue);
  }
}

}  // namespace

// Keeps one bit per open container on the heap instead of calling itself, so deep nesting uses no
// call stack; enter() is not called, so the nesting budget is not charged. The outer loop reads
// one value, and the inner loop deals with what may follow it. Strings, numbers and separators are
// still checked, so a malformed value is refused even though nothing is kept.
ReadStatus Reader::skip_value() {
  // Open containers: true for an object, false for an array.
  std::vector<bool> stack;
  for (;;) {
    // A value starts here.
    int c = peek_ws();
    switch (c) {
      case -1:
        return fail(ErrorCode::EofWhileParsingValue);
      case '"':
        if (auto s = parse_string_impl<true>(); !s) return std::unexpected(s.error());
        break;
      case '[': {
        ++cur_;
        int d = peek_ws();
        if (d == ']') {
          ++cur_;
          break;
        }
        if (d == -1) return fail(ErrorCode::EofWhileParsingList);
        stack.push_back(false);
        continue;  // the first element
      }
      case '{': {
        ++cur_;
        int d = peek_ws();
        if (d == '}') {
          ++cur_;
          break;
        }
        if (d == -1) return fail(ErrorCode::EofWhileParsingObject);
        if (d != '"') return fail(ErrorCode::KeyMustBeAString);
        if (auto s = parse_string_impl<true>(); !s) return std::unexpected(s.error());
        if (auto s = parse_colon(); !s) return s;
        stack.push_back(true);
        continue;  // the first member's value
      }
      default:
        if (auto s = skip_scalar(*this, c); !s) return s;
        break;
    }
    // A value ended: close containers until one wants another element.
    for (;;) {
      if (stack.empty()) return {};
      int d = peek_ws();
      if (stack.back()) {
        if (d == '}') {
          ++cur_;
          stack.pop_back();
          continue;
        }
        if (d == -1) return fail(ErrorCode::EofWhileParsingObject);
        if (d != ',') return fail(ErrorCode::ExpectedObjectCommaOrEnd);
        ++cur_;
        int e = peek_ws();
        if (e == '}') return fail(ErrorCode::TrailingComma);
        if (e == -1) return fail(ErrorCode::EofWhileParsingValue);
        if (e != '"') return fail(ErrorCode::KeyMustBeAString);
        if (auto s = parse_string_impl<true>(); !s) return std::unexpected(s.error());
        if (auto s = parse_colon(); !s) return s;
        // Leaves the inner loop alone: the cursor is now past the colon, where the outer loop
        // reads the member's value.
        break;
      }
      if (d == ']') {
        ++cur_;
        stack.pop_back();
        continue;
      }
      if (d == -1) return fail(ErrorCode::EofWhileParsingList);
      if (d != ',') return fail(ErrorCode::ExpectedListCommaOrEnd);
      ++cur_;
      int e = peek_ws();
      if (e == ']') return fail(ErrorCode::TrailingComma);
      if (e == -1) return fail(ErrorCode::EofWhileParsingValue);
      break;
    }
  }
}

ReadStatus Reader::skip_member_value() {
  if (auto s = parse_colon(); !s) return s;
  return skip_value();
}

// A bracket or brace ends in ExpectedValue here, so parse_value() and build_node() deal with
// containers before they call this.
ReadResult<Value> Reader::parse_scalar() {
  int c = peek_ws();
  switch (c) {
    case -1:
      return fail(ErrorCode::EofWhileParsingValue);
    case 'n':
      if (auto s = parse_null(); !s) return std::unexpected(s.error());
      return Value();
    case 't':
    case 'f': {
      auto b = parse_true_false();
      if (!b) return std::unexpected(b.error());
      return Value::boolean(*b);
    }
    case '"': {
      auto s = parse_str();
      if (!s) return std::unexpected(s.error());
      return Value::string(*s);
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = parse_number();
        if (!n) return std::unexpected(n.error());
        switch (n->kind) {
          case Number::Kind::U64:
            return Value::from_u64(n->u);
          case Number::Kind::I64:
            return Value::from_i64(n->i);
          case Number::Kind::F64:
            return Value::from_f64(n->f);
        }
      }
      return fail(ErrorCode::ExpectedValue);
  }
}

ReadResult<Value> Reader::parse_value() {
  int c = peek_ws();
  if (c != '[' && c != '{') return parse_scalar();
  // The start is kept so that the second pass can read the same bytes again. For {"a":[1,2]} the
  // first pass counts 4 slots, two for the member and one for each element, and 1 text byte for
  // the key. Knowing this beforehand means the block need not grow, which would break the pointers
  // that nodes hold into it.
  const char* start = cur_;
  std::size_t slots = 0, chars = 0;
  if (auto s = measure_container(slots, chars); !s) return std::unexpected(s.error());
  cur_ = start;
  Value out;
  Value::Cursor cursor;
  if (slots != 0 || chars != 0)
    cursor = Value::cursor_of(out.adopt_block(slots, chars), slots, chars);
  std::uint32_t count = 0;
  if (auto s = build_container(out, cursor, count); !s) return std::unexpected(s.error());
  // An empty container was given no block and so has no header to keep a count in.
  if (out.owner_)
    out.block()->count = count;
  else
    out.set_word(0);  // empty
  return out;
}

// At '[' or '{': walks the value as build_container() will, with the same budget
// and the same errors, without recursion, and counts the node slots (one per
// element, two per member) and text bytes (unescaped keys and strings) of its
// descendants.
ReadStatus Reader::measure_container(std::size_t& slots, std::size_t& chars) {
  struct Open {
    bool object;
    bool first;
  };
  // enter() has to refuse before depth reaches kNestingBudget, because the array has just that
  // many places.
  Open open[kNestingBudget];
  std::size_t depth = 0;
  for (;;) {
    // A value starts here.
    int c = peek_ws();
    switch (c) {
      case -1:
        return fail(ErrorCode::EofWhileParsingValue);
      case '"': {
        auto s = parse_str();
        if (!s) return std::unexpected(s.error());
        // Has to cover what put_string() will use, with the four length bytes it writes before a
        // long text; running short in the second pass aborts the process.
        chars += Value::text_room(s->size());
        break;
      }
      case '[':
      case '{':
        if (auto s = enter(); !s) return s;
        ++cur_;
        open[depth++] = Open{c == '{', true};
        break;
      default:
        if (auto s = skip_scalar(*this, c); !s) return s;
        break;
    }
    // The next value to read, closing the containers that end here.
    for (;;) {
      if (depth == 0) return {};
      Open& top = open[depth - 1];
      if (!top.object) {
        auto more = next_element(top.first);
        if (!more) return std::unexpected(more.error());
        if (*more) {
          ++slots;
          break;
        }
        end_array();
      } else {
        auto key = next_key(top.first);
        if (!key) return std::unexpected(key.error());
        if (*key) {
          slots += 2;
          chars += (*key)->size();
          if (auto s = parse_colon(); !s) return s;
          break;
        }
        end_object();
      }
      --depth;
    }
  }
}

// At '[' or '{' of a container measured before: fills its kind and its descendants
// and gives its count; the caller keeps the count where the node has room for it.
ReadStatus Reader::build_container(Value& node, Value::Cursor& c, std::uint32_t& count) {
  if (auto s = enter(); !s) return s;
  count = 0;
  bool first = true;
  if (*cur_++ == '[') {
    node.kind_ = Value::Kind::Array;
    for (;;) {
      auto more = next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      // The slot is taken before the element is read, so the element's own descendants land behind
      // it and ahead of its next sibling.
      if (auto s = build_node(*Value::new_node(c), c); !s) return s;
      ++count;
    }
    end_array();
  } else {
    node.kind_ = Value::Kind::Object;
    for (;;) {
      auto key = next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      // Copies the key into the block before going on, as the view may lie in scratch_, which
      // reading the value can overwrite.
      ValueMember* m = Value::new_member(c, **key);
      if (auto s = parse_colon(); !s) return s;
      if (auto s = build_node(m->value, c); !s) return s;
      ++count;
    }
    end_object();
  }
  return {};
}

ReadStatus Reader::build_node(Value& node, Value::Cursor& c) {
  int ch = peek_ws();
  if (ch == '[' || ch == '{') {
    std::byte* start = c.slot;
    std::uint32_t count = 0;
    if (auto s = build_container(node, c, count); !s) return s;
    // The second number is the span of slots taken by the descendants at every depth. A nested
    // [[1,2],3] has a count of 2 but a span of 4: the inner array, its two numbers and the 3.
    node.set_in_tree_container(count, static_cast<std::uint64_t>(c.slot - start) / sizeof(Value));
    return {};
  }
  if (ch == '"') {
    auto s = parse_str();
    if (!s) return std::unexpected(s.error());
    Value::put_string(c, node, *s);
    return {};
  }
  auto v = parse_scalar();
  if (!v) return std::unexpected(v.error());
  // Strings were handled above, so v owns no block, and its kind and word are the whole of the
  // value.
  node.kind_ = v->kind_;
  node.set_word(v->word());
  return {};
}

// Closes an array after the expected elements were read. If two were expected, [1,2,3] gives
// TrailingCharacters, although the third is well formed, and [1,2,] gives TrailingComma.
ReadStatus Reader::end_tuple() {
  int c = peek_ws();
  if (c == ']') {
    end_array();
    return {};
  }
  if (c == -1) return fail(ErrorCode::EofWhileParsingList);
  if (c == ',') {
    ++cur_;
    if (peek_ws() == ']') return fail(ErrorCode::TrailingComma);
  }
  return fail(ErrorCode::TrailingCharacters);
}

// Builds the error for a value of the wrong type. A scalar is read first, so a malformed one
// yields its syntax error and a good one is quoted in the message. A container is just named, and
// the cursor stays on its opening byte.
ReadError Reader::invalid_type_here(std::string_view expected) {
  int c = peek_ws();
  switch (c) {
    case -1:
      return error(ErrorCode::EofWhileParsingValue);
    case 'n': {
      if (auto s = parse_null(); !s) return s.error();
      return place(invalid_type(Unexpected::null(), expected));
    }
    case 't':
    case 'f': {
      auto b = parse_true_false();
      if (!b) return b.error();
      return place(invalid_type(Unexpected::boolean(*b), expected));
    }
    case '"': {
      auto s = parse_str();
      if (!s) return s.error();
      return place(invalid_type(Unexpected::str(*s), expected));
    }
    case '[':
      return place(invalid_type(Unexpected::seq(), expected));
    case '{':
      return place(invalid_type(Unexpected::map(), expected));
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = parse_number();
        if (!n) return n.error();
        return place(invalid_type(n->unexpected(), expected));
      }
      return error(ErrorCode::ExpectedValue);
  }
}

}  // namespace qem_common::json
