#pragma once

// How a text shows in a debug line or error text: in double quotes, with `"` and
// `\` escaped, NUL, tab, line feed and carriage return as \0 \t \n \r, and every
// other control character (DEL too) as \u{hex}, so a log line never carries a raw
// control character. Other bytes pass through as they are.

#include <string>
#include <string_view>

namespace qem_common {

// Debug: the form above. BelowSpace: the older form some warnings keep, in
// which only the characters below 0x20 are escaped (NUL as \u{0} too) and DEL
// passes through.
enum class QuoteStyle { Debug, BelowSpace };

void append_debug_quoted(std::string& out, std::string_view text,
                         QuoteStyle style = QuoteStyle::Debug);
std::string debug_quoted(std::string_view text, QuoteStyle style = QuoteStyle::Debug);

}  // namespace qem_common
