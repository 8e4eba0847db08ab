// IPC message content, read straight from the text (the tag came first) and from a
// buffered tree (the content came first): the two accept the same texts and read
// the same values. Each side is looser by design in a few forms, and a refusal by
// one side is only a fault where the text has none of them: the buffered reader
// also takes a variant index in the array form and {} as a tag object's value, and
// counts nesting differently; the direct reader takes a byte buffer's string with
// raw control characters or unpaired surrogate escapes.
//
// Input: one byte for the variant, then the content text.
#include "fuzz_check.hpp"
#include "libzandorix/ipc/data.hpp"

namespace ipc = libzandorix::ipc;
namespace json = qem_common::json;

namespace {

// True when the text may hold a string that only the direct reader takes as bytes.
bool has_raw_string(std::string_view text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c < 0x20) return true;
    if (c == '"') in_string = false;
    if (c == '\\' && i + 1 < text.size()) {
      // \uD800..\uDFFF: a surrogate (high or low), which may form no pair.
      if (text[i + 1] == 'u' && i + 3 < text.size() && (text[i + 2] == 'd' || text[i + 2] == 'D') &&
          std::string_view("89abcdefABCDEF").find(text[i + 3]) != std::string_view::npos)
        return true;
      ++i;
    }
  }
  return false;
}

// True when the text may hold one of the forms only the buffered reader takes.
bool has_looser_form(std::string_view text) {
  int depth = 0, deepest = 0;
  char last = 0;  // last byte outside whitespace and strings
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    if (c == ']' || c == '}') --depth;
    if (last == '{' && c == '}') return true;
    if (last == '[' && (c == '-' || (c >= '0' && c <= '9'))) return true;
    last = c;
  }
  return deepest >= 64;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t index = data[0] % ipc::Data::kVariantCount;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  if (!json::is_valid_utf8(text)) return 0;

  json::ReadResult<ipc::Data> direct = [&]() -> json::ReadResult<ipc::Data> {
    json::Reader r(text);
    auto v = ipc::Data::parse_content(index, r);
    if (v && r.peek_ws() != -1) return r.fail(json::ErrorCode::TrailingCharacters);
    return v;
  }();
  json::ReadResult<ipc::Data> buffered = [&]() -> json::ReadResult<ipc::Data> {
    json::Reader r(text);
    auto tree = r.parse_value();
    if (!tree) return std::unexpected(std::move(tree.error()));
    if (r.peek_ws() != -1) return r.fail(json::ErrorCode::TrailingCharacters);
    return ipc::Data::read_content(index, std::move(*tree));
  }();

  if (direct && buffered) {
    FUZZ_CHECK(*direct == *buffered, "the two readers read different values");
  } else if (direct && !has_raw_string(text)) {
    FUZZ_CHECK(false, "direct reader accepts what the buffered one refuses");
  } else if (buffered && !has_looser_form(text)) {
    FUZZ_CHECK(false, "buffered reader accepts what the direct one refuses");
  }
  return 0;
}
