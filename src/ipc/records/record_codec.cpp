#include "libzandorix/ipc/records/record_codec.hpp"

#include <vector>

namespace libzandorix::ipc::records {

namespace {

std::optional<std::size_t> find_name(std::span<const std::string_view> names,
                                     std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (json::same_name(names[i], name)) return i;
  return std::nullopt;
}

json::ReadError unknown_name(std::span<const std::string_view> names, std::string_view name) {
  return json::unknown_variant(name, names);
}

}  // namespace

json::ReadResult<std::size_t> parse_plain_enum(json::Reader& r,
                                               std::span<const std::string_view> names) {
  int c = r.peek_ws();
  if (c == -1) return r.fail(json::ErrorCode::EofWhileParsingValue);
  if (c == '"') {
    auto s = r.parse_str();
    if (!s) return std::unexpected(std::move(s.error()));
    auto i = find_name(names, *s);
    if (!i) return r.fail(unknown_name(names, *s));
    return *i;
  }
  // Only the one-member object stands for a name; nothing else begins one.
  if (c != '{') return r.fail(json::ErrorCode::ExpectedValue);
  if (auto s = r.enter(); !s) return std::unexpected(std::move(s.error()));
  r.advance();
  c = r.peek_ws();
  if (c == -1) return r.fail(json::ErrorCode::EofWhileParsingObject);
  if (c == '}') return r.fail(json::ErrorCode::ExpectedValue);
  if (c != '"') return r.fail(json::ErrorCode::KeyMustBeAString);
  auto key = r.parse_str();
  if (!key) return std::unexpected(std::move(key.error()));
  auto index = find_name(names, *key);
  if (!index) return r.fail(unknown_name(names, *key));
  if (auto s = r.parse_colon(); !s) return std::unexpected(std::move(s.error()));
  if (r.peek_ws() != 'n') return std::unexpected(r.invalid_type_here("unit"));
  if (auto s = r.parse_null(); !s) return std::unexpected(std::move(s.error()));
  c = r.peek_ws();
  if (c == -1) return r.fail(json::ErrorCode::EofWhileParsingObject);
  if (c != '}') return r.fail(json::ErrorCode::ExpectedValue);
  r.end_object();
  return *index;
}

json::ReadResult<std::size_t> read_plain_enum(const json::Value& v,
                                              std::span<const std::string_view> names) {
  if (v.is_string()) {
    auto i = find_name(names, v.as_string());
    if (!i) return std::unexpected(unknown_name(names, v.as_string()));
    return *i;
  }
  if (!v.is_object()) return std::unexpected(json::invalid_type(v.unexpected(), "string or map"));
  const auto& members = v.as_object();
  if (members.size() != 1)
    return std::unexpected(json::invalid_value(json::Unexpected::map(), "map with a single key"));
  auto i = find_name(names, members[0].key);
  if (!i) return std::unexpected(unknown_name(names, members[0].key));
  const json::Value& inner = members[0].value;
  bool empty_map = inner.is_object() && inner.as_object().empty();
  if (!inner.is_null() && !empty_map)
    return std::unexpected(json::invalid_type(inner.unexpected(), "unit"));
  return *i;
}

}  // namespace libzandorix::ipc::records
