#include "qem_common/debug_text.hpp"

#include <fmt/format.h>

namespace qem_common {

void append_debug_quoted(std::string& out, std::string_view text, QuoteStyle style) {
  const bool debug = style == QuoteStyle::Debug;
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c == '\0' && debug) {
          out += "\\0";
        } else if (c < 0x20 || (c == 0x7f && debug)) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string debug_quoted(std::string_view text, QuoteStyle style) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_quoted(out, text, style);
  return out;
}

}  // namespace qem_common
