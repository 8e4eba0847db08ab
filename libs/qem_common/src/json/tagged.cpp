#include "qem_common/json/tagged.hpp"

namespace qem_common::json {

TaggedKey classify_buffered_key(std::string_view key, std::string_view tag_key,
                                std::string_view content_key) {
  if (same_name(key, tag_key)) return TaggedKey::Tag;
  if (same_name(key, content_key)) return TaggedKey::Content;
  return TaggedKey::Other;
}

ReadResult<TaggedKey> read_tagged_key(Reader& r, bool& first, std::string_view tag_key,
                                      std::string_view content_key) {
  auto key = r.next_key(first);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return TaggedKey::End;
  return classify_buffered_key(**key, tag_key, content_key);
}

ReadResult<Value> buffer_content(Reader& r) {
  if (auto s = r.parse_colon(); !s) return std::unexpected(std::move(s.error()));
  return r.parse_value();
}

}  // namespace qem_common::json
