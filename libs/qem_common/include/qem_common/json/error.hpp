#pragma once

// Reading errors of the JSON core. A reading error never leaves the process as
// text a peer could see: the IPC envelope turns every one into an undecodable
// frame. Which documents are refused binds; the wording helps tests and debugging
// tell refusals apart.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace qem_common::json {

enum class ErrorCode : std::uint8_t {
  // Syntax errors: the text is not the JSON that was expected.
  EofWhileParsingValue,
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedIdent,
  ExpectedValue,
  KeyMustBeAString,
  TrailingComma,
  TrailingCharacters,
  RecursionLimitExceeded,
  InvalidEscape,
  InvalidNumber,
  ControlCharacterWhileParsingString,
  LoneLeadingSurrogateInHexEscape,
  UnexpectedEndOfHexEscape,
  InvalidUtf8,
  // Data errors: well-formed JSON of the wrong shape.
  InvalidType,
  InvalidValue,
  InvalidLength,
  UnknownVariant,
  MissingField,
  DuplicateField,
  Custom,
};

// The fixed text of a syntax error code ("EOF while parsing a value", ...).
std::string_view syntax_text(ErrorCode code);
bool is_syntax(ErrorCode code);

inline constexpr std::size_t kNoOffset = static_cast<std::size_t>(-1);

struct ReadError {
  ErrorCode code = ErrorCode::Custom;
  std::string message;
  // Byte index in the text where the error was found; kNoOffset until a reader
  // that knows the text places it (errors of buffered content are placed where the
  // reader stood when the tree was converted).
  std::size_t offset = kNoOffset;

  // message + " at line L column C" (line counted from 1, column in bytes from 1;
  // 0 just after a line feed).
  std::string describe(std::string_view text) const;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;
using ReadStatus = std::expected<void, ReadError>;

// What a reader found where it expected something else, for the message of an
// invalid-type or invalid-value error.
class Unexpected {
 public:
  enum class Kind : std::uint8_t {
    Null,
    Bool,
    Unsigned,
    Signed,
    Float,
    Str,
    Seq,
    Map,
    UnitVariant,
    NewtypeVariant,
  };
  static Unexpected null() { return Unexpected(Kind::Null); }
  static Unexpected boolean(bool v) {
    Unexpected u(Kind::Bool);
    u.b_ = v;
    return u;
  }
  static Unexpected unsigned_int(std::uint64_t v) {
    Unexpected u(Kind::Unsigned);
    u.u_ = v;
    return u;
  }
  static Unexpected signed_int(std::int64_t v) {
    Unexpected u(Kind::Signed);
    u.i_ = v;
    return u;
  }
  static Unexpected floating(double v) {
    Unexpected u(Kind::Float);
    u.f_ = v;
    return u;
  }
  // `s` must stay valid until the error is made.
  static Unexpected str(std::string_view s) {
    Unexpected u(Kind::Str);
    u.s_ = s;
    return u;
  }
  static Unexpected seq() { return Unexpected(Kind::Seq); }
  static Unexpected map() { return Unexpected(Kind::Map); }
  static Unexpected unit_variant() { return Unexpected(Kind::UnitVariant); }
  static Unexpected newtype_variant() { return Unexpected(Kind::NewtypeVariant); }

  Kind kind() const { return kind_; }
  // "null", "boolean `true`", "integer `5`", "floating point `1.5`",
  // "string \"x\"", "sequence", "map", "unit variant", "newtype variant".
  std::string text() const;

 private:
  explicit Unexpected(Kind k) : kind_(k) {}
  Kind kind_;
  union {
    bool b_;
    std::uint64_t u_;
    std::int64_t i_;
    double f_;
  };
  std::string_view s_;
};

ReadError syntax_error(ErrorCode code, std::size_t offset = kNoOffset);
ReadError invalid_type(const Unexpected& found, std::string_view expected);
ReadError invalid_value(const Unexpected& found, std::string_view expected);
ReadError invalid_length(std::size_t length, std::string_view expected);
// "unknown variant `x`, expected one of `A`, `B`, `C`".
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> names);
ReadError missing_field(std::string_view field);
ReadError duplicate_field(std::string_view field);
ReadError custom_error(std::string message);

// "2 elements in sequence", "1 element in sequence".
std::string elements_in_sequence(std::size_t n);

}  // namespace qem_common::json
