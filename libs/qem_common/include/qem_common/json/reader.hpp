#pragma once

// The pull reader over one JSON text (the payload of one frame). It reads forward
// only, parses in place, copies a string only when it holds escapes (into its
// scratch buffer, which is wiped as it grows and when the reader ends: unescaped
// texts may be passwords), and keeps the nesting budget of the text: every array or object
// that is parsed into a value takes one unit while it is open; entering one when a
// single unit is left fails with "recursion limit exceeded", so at most 127 levels
// nest. Values that are skipped are walked with a stack of their own and take no
// budget, so a skipped member may nest to any depth without recursion.
//
// Whitespace is space, tab, line feed and carriage return only. The text must be
// valid UTF-8 (the connection checks each frame before reading it).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qem_common/json/error.hpp"
#include "qem_common/json/value.hpp"
#include "qem_common/utf8.hpp"

namespace qem_common::json {

namespace detail {
// An allocator that wipes every block it gives back: the reader's scratch buffer
// holds unescaped texts, passwords among them, and growing it frees old blocks.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    ::qem_common::wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};
using Scratch = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
}  // namespace detail

// A number token as the reader classified it: unsigned when it has no "-", no
// fraction, no exponent and fits 64 bits; signed when it has a "-", no fraction,
// no exponent and lies from -2^63 to -1; floating point otherwise ("-0", 1.0,
// 1e2, and integers outside both ranges).
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  Unexpected unexpected() const;
};

class Reader {
 public:
  static constexpr std::uint8_t kNestingBudget = 128;

  explicit Reader(std::string_view text)
      : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // Wipes the scratch buffer, also where it is held inside the reader.
  ~Reader() { ::qem_common::wipe(scratch_.data(), scratch_.capacity()); }

  std::string_view text() const { return {begin_, static_cast<std::size_t>(end_ - begin_)}; }
  std::size_t pos() const { return static_cast<std::size_t>(cur_ - begin_); }
  std::uint8_t budget() const { return budget_; }

  // --- bytes and whitespace ---------------------------------------------------
  void skip_ws() {
    while (cur_ != end_ && (*cur_ == ' ' || *cur_ == '\n' || *cur_ == '\r' || *cur_ == '\t'))
      ++cur_;
  }
  // The next byte after whitespace, or -1 at the end of the text.
  int peek_ws() {
    skip_ws();
    return cur_ == end_ ? -1 : static_cast<unsigned char>(*cur_);
  }
  int peek() const { return cur_ == end_ ? -1 : static_cast<unsigned char>(*cur_); }
  bool at_end() const { return cur_ == end_; }
  void advance() { ++cur_; }

  // --- errors -------------------------------------------------------------------
  // A syntax error at the byte being looked at (the last byte at the end of the text).
  ReadError error(ErrorCode code) const;
  // Places an error that has no offset yet at the last byte read.
  ReadError place(ReadError e) const;
  std::unexpected<ReadError> fail(ErrorCode code) const { return std::unexpected(error(code)); }
  std::unexpected<ReadError> fail(ReadError e) const {
    return std::unexpected(place(std::move(e)));
  }

  // --- nesting ------------------------------------------------------------------
  // Takes one unit of the budget for an array or object about to be entered.
  ReadStatus enter() {
    if (budget_ <= 1) [[unlikely]]
      return fail(ErrorCode::RecursionLimitExceeded);
    --budget_;
    return {};
  }
  void leave() { ++budget_; }

  // --- scalars ------------------------------------------------------------------
  // At 'n', 't' or 'f': reads the literal.
  ReadStatus parse_null();
  ReadResult<bool> parse_true_false();
  // At '-' or a digit: reads a number token.
  ReadResult<Number> parse_number();
  // At '"': reads a string. Raw control characters, bad escapes and unpaired
  // surrogate escapes are refused. The view points into the text, or into the
  // scratch buffer when the string holds escapes (valid until the next string).
  ReadResult<std::string_view> parse_str();
  // At '"': reads a string as bytes: raw control characters pass as bytes, and a
  // surrogate escape that forms no pair gives the three-byte form of its code unit
  // (a high surrogate followed by a \u escape of anything but a low surrogate is
  // still refused).
  ReadResult<std::string_view> parse_str_bytes();

  // --- structure ----------------------------------------------------------------
  // After whitespace, demands ':' ("EOF while parsing an object" at the end).
  ReadStatus parse_colon() {
    skip_ws();
    if (cur_ != end_ && *cur_ == ':') [[likely]] {
      ++cur_;
      return {};
    }
    return colon_slow();
  }
  // Reads one value of any kind and depth and discards it; takes no budget.
  ReadStatus skip_value();
  // parse_colon() then skip_value().
  ReadStatus skip_member_value();
  // Reads one value into a tree; arrays and objects take budget. The text of a
  // container is read twice: once to measure its tree, once to fill it.
  ReadResult<Value> parse_value();

  // Array elements: before each element call next_element(first). It skips
  // whitespace and gives false at ']' (not consumed); before any element but the
  // first it demands ','. Errors: "expected `,` or `]`", "trailing comma",
  // "EOF while parsing a list", "EOF while parsing a value" right after a ','.
  ReadResult<bool> next_element(bool& first) {
    skip_ws();
    if (cur_ != end_) [[likely]] {
      char c = *cur_;
      if (c == ']') return false;
      if (first) {
        first = false;
        return true;
      }
      if (c == ',') {
        const char* after = cur_ + 1;
        // The common case: an element follows the comma at once.
        if (after != end_ && *after != ']' && *after != ' ' && *after != '\n' && *after != '\r' &&
            *after != '\t') {
          cur_ = after;
          return true;
        }
      }
    }
    return next_element_slow(first);
  }
  // Consumes the ']' that next_element() stopped at and gives the budget back.
  void end_array() {
    ++cur_;
    leave();
  }
  // After the last element a tuple needs: whitespace, then ']' ("trailing comma"
  // for ",]", "trailing characters" for another element, "EOF while parsing a list").
  ReadStatus end_tuple();

  // Object members: before each member call next_key(first). It skips whitespace
  // and gives nullopt at '}' (not consumed); otherwise the key, unescaped. The
  // caller then reads the value (after parse_colon) or skips it.
  ReadResult<std::optional<std::string_view>> next_key(bool& first) {
    skip_ws();
    if (cur_ != end_) [[likely]] {
      if (*cur_ == '}') return std::optional<std::string_view>();
      if (first && *cur_ == '"') {
        first = false;
        return key_string();
      }
      if (!first && *cur_ == ',' && cur_ + 1 != end_ && cur_[1] == '"') {
        ++cur_;
        return key_string();
      }
    }
    return next_key_slow(first);
  }
  void end_object() {
    ++cur_;
    leave();
  }

  // For a value of the wrong kind at the current position: reads it far enough to
  // say what it is and returns the invalid-type error ("expected value" when no
  // value starts here, "EOF while parsing a value" at the end).
  ReadError invalid_type_here(std::string_view expected);

 private:
  template <bool Strict>
  ReadResult<std::string_view> parse_string_impl();
  ReadStatus colon_slow();
  ReadResult<bool> next_element_slow(bool& first);
  ReadResult<std::optional<std::string_view>> next_key_slow(bool& first);
  ReadResult<std::optional<std::string_view>> key_string() {
    auto key = parse_str();
    if (!key) return std::unexpected(std::move(key.error()));
    return std::optional<std::string_view>(*key);
  }
  ReadStatus parse_escape_into(detail::Scratch& out, bool strict);
  ReadResult<std::uint16_t> parse_hex4();
  ReadStatus expect_literal(std::string_view rest);
  ReadResult<Value> parse_scalar();
  ReadStatus measure_container(std::size_t& slots, std::size_t& chars);
  ReadStatus build_container(Value& node, Value::Cursor& c, std::uint32_t& count);
  ReadStatus build_node(Value& node, Value::Cursor& c);

  const char* begin_;
  const char* cur_;
  const char* end_;
  std::uint8_t budget_ = kNestingBudget;
  detail::Scratch scratch_;
};

// Every text handed to a Reader must pass the UTF-8 check first.
using qem_common::is_valid_utf8;

}  // namespace qem_common::json
