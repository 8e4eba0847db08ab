/*
 * Builds the errors of JSON reading and their wording. Syntax errors take a fixed text from their
 * code and carry a byte offset from the start, while data errors compose a message from what was
 * found and what was expected, and begin without an offset that the reader can fill in later. The
 * offset stays a plain number until describe() is handed the text again and turns it into a line
 * and column.
 */
#include "qem_common/json/error.hpp"

#include "qem_common/debug_text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace qem_common::json {

std::string_view syntax_text(ErrorCode code) {
  switch (code) {
    case ErrorCode::EofWhileParsingValue:
      return "EOF while parsing a value";
    case ErrorCode::EofWhileParsingList:
      return "EOF while parsing a list";
    case ErrorCode::EofWhileParsingObject:
      return "EOF while parsing an object";
    case ErrorCode::EofWhileParsingString:
      return "EOF while parsing a string";
    case ErrorCode::ExpectedColon:
      return "expected `:`";
    case ErrorCode::ExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case ErrorCode::ExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case ErrorCode::ExpectedIdent:
      return "expected ident";
    case ErrorCode::ExpectedValue:
      return "expected value";
    case ErrorCode::KeyMustBeAString:
      return "key must be a string";
    case ErrorCode::TrailingComma:
      return "trailing comma";
    case ErrorCode::TrailingCharacters:
      return "trailing characters";
    case ErrorCode::RecursionLimitExceeded:
      return "recursion limit exceeded";
    case ErrorCode::InvalidEscape:
      return "invalid escape";
    case ErrorCode::InvalidNumber:
      return "invalid number";
    case ErrorCode::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case ErrorCode::LoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case ErrorCode::UnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case ErrorCode::InvalidUtf8:
      return "invalid unicode code point";
    // Codes outside the syntax group have no fixed text; their messages are composed by the
    // functions further down.
    default:
      return "";
  }
}

// Depends on the order of the enumerators: a syntax code must be declared before InvalidType and a
// data code at or after it, or this test puts it in the wrong group.
bool is_syntax(ErrorCode code) { return code < ErrorCode::InvalidType; }

std::string ReadError::describe(std::string_view text) const {
  // Without an offset or a text to count in, the bare message is all that can be given. The empty
  // test also keeps text.size() - 1 below from wrapping around.
  if (offset == kNoOffset || text.empty()) return message;
  std::size_t at = offset < text.size() ? offset : text.size() - 1;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = text[at] == '\n' ? 0 : at - line_start + 1;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  // to_chars writes the shortest digits that read back as the same double, which gives 1 for 1.0;
  // the suffix keeps such a value from looking like an integer. 1e+20 already has an e and stays
  // as it is.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// kNoOffset marks the place as unknown, since these functions see a value and not the text;
// Reader::place() sets the offset where it is still missing.
ReadError data_error(ErrorCode code, std::string message) {
  return ReadError{code, std::move(message), kNoOffset};
}

}  // namespace

std::string Unexpected::text() const {
  switch (kind_) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", b_ ? "true" : "false");
    case Kind::Unsigned:
      return fmt::format("integer `{}`", u_);
    case Kind::Signed:
      return fmt::format("integer `{}`", i_);
    case Kind::Float:
      return fmt::format("floating point `{}`", float_text(f_));
    case Kind::Str: {
      std::string out = "string ";
      append_debug_quoted(out, s_);
      return out;
    }
    case Kind::Seq:
      return "sequence";
    case Kind::Map:
      return "map";
    case Kind::UnitVariant:
      return "unit variant";
    case Kind::NewtypeVariant:
      return "newtype variant";
  }
  return "value";
}

ReadError syntax_error(ErrorCode code, std::size_t offset) {
  return ReadError{code, std::string(syntax_text(code)), offset};
}

ReadError invalid_type(const Unexpected& found, std::string_view expected) {
  return data_error(ErrorCode::InvalidType,
                    fmt::format("invalid type: {}, expected {}", found.text(), expected));
}

ReadError invalid_value(const Unexpected& found, std::string_view expected) {
  return data_error(ErrorCode::InvalidValue,
                    fmt::format("invalid value: {}, expected {}", found.text(), expected));
}

ReadError invalid_length(std::size_t length, std::string_view expected) {
  return data_error(ErrorCode::InvalidLength,
                    fmt::format("invalid length {}, expected {}", length, expected));
}

// Lists the accepted names in their given order: two are joined by "or", and three or more follow
// "one of", separated by commas.
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string out = "unknown variant `";
  out += name;
  out += "`, expected ";
  if (names.empty()) {
    out += "no variants";
  } else if (names.size() == 1) {
    out += fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    out += fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      out += fmt::format("`{}`", names[i]);
    }
  }
  return data_error(ErrorCode::UnknownVariant, std::move(out));
}

ReadError missing_field(std::string_view field) {
  return data_error(ErrorCode::MissingField, fmt::format("missing field `{}`", field));
}

ReadError duplicate_field(std::string_view field) {
  return data_error(ErrorCode::DuplicateField, fmt::format("duplicate field `{}`", field));
}

ReadError custom_error(std::string message) {
  return data_error(ErrorCode::Custom, std::move(message));
}

std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}

}  // namespace qem_common::json
