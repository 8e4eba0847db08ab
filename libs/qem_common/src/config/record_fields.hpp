// Field readers shared by the configuration records: each gives the field's value, or its
// default when the TOML value has the wrong type or shape.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "qem_common/config/settings.hpp"
#include "qem_common/config/toml_form.hpp"

namespace qem_common::config::detail {

inline std::string string_field(const TomlTable& t, std::string_view key) {
  const TomlValue* v = find(t, key);
  return v != nullptr && v->is_string() ? v->string : std::string();
}

inline std::int32_t int32_field(const TomlTable& t, std::string_view key) {
  const TomlValue* v = find(t, key);
  if (v == nullptr || v->kind != TomlValue::Kind::Integer) return 0;
  if (v->integer < std::numeric_limits<std::int32_t>::min() ||
      v->integer > std::numeric_limits<std::int32_t>::max()) {
    return 0;
  }
  return static_cast<std::int32_t>(v->integer);
}

// A table whose values are all strings; anything else gives the empty map.
inline OptionMap string_map(const TomlValue* v) {
  OptionMap out;
  if (v == nullptr || v->kind != TomlValue::Kind::Table) return out;
  for (const auto& e : v->table) {
    if (!e.value.is_string()) return {};
    out.insert_or_assign(e.key, e.value.string);
  }
  return out;
}

inline TomlValue string_map_table(const OptionMap& map) {
  TomlTable t;
  t.reserve(map.size());
  for (const auto& [k, v] : map) t.push_back({k, TomlValue::of(v)});
  return TomlValue::of(std::move(t));
}

}  // namespace qem_common::config::detail
