#pragma once

// Compact JSON writers: no whitespace anywhere, members in the order written.
// Strings escape exactly the quotation mark, the reverse solidus and the
// characters below 0x20 (\b \f \n \r \t by name, the rest as \u00XX with lower-case
// hex digits); the solidus and non-ASCII text are copied as they are. Integers are
// decimal, "-" before negative values, no leading zeros. None of these can fail.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "qem_common/json/output.hpp"
#include "qem_common/json/shared_bytes.hpp"

namespace qem_common::json {

void write_string(Output& out, std::string_view text);
void write_i64(Output& out, std::int64_t v);
void write_u64(Output& out, std::uint64_t v);
inline void write_i32(Output& out, std::int32_t v) { write_i64(out, v); }
inline void write_u32(Output& out, std::uint32_t v) { write_u64(out, v); }
inline void write_bool(Output& out, bool v) { out.append(v ? "true" : "false"); }
inline void write_null(Output& out) { out.append("null"); }
void write_opt_string(Output& out, const std::optional<std::string>& v);

// "[", the byte values separated by ",", "]"; no bytes give "[]".
void write_byte_array(Output& out, std::span<const std::uint8_t> bytes);
inline void write_byte_buf(Output& out, const SharedBytes& bytes) {
  write_byte_array(out, bytes.bytes());
}
// ["a","b"]
void write_string_pair(Output& out, std::string_view a, std::string_view b);

// An object being written: the buffer and whether it has a member yet. The
// opening brace is the caller's; close() writes the closing one.
class ObjectWriter {
 public:
  // Starts a new object: writes "{".
  static ObjectWriter open(Output& out) {
    out.push_back('{');
    return ObjectWriter(out, false);
  }
  // Continues an object whose "{" (and maybe members) are already written.
  ObjectWriter(Output& out, bool has_members) : out_(&out), has_members_(has_members) {}

  // "," unless this is the first member, the key as a JSON string and ":". The
  // caller writes the value next.
  Output& key(std::string_view key) {
    if (has_members_) out_->push_back(',');
    has_members_ = true;
    write_string(*out_, key);
    out_->push_back(':');
    return *out_;
  }
  void close() { out_->push_back('}'); }
  Output& out() { return *out_; }
  bool has_members() const { return has_members_; }

 private:
  Output* out_;
  bool has_members_;
};

// An array being written: "," before every element but the first.
class SequenceWriter {
 public:
  static SequenceWriter open(Output& out) {
    out.push_back('[');
    return SequenceWriter(out);
  }
  explicit SequenceWriter(Output& out) : out_(&out) {}
  Output& element() {
    if (has_elements_) out_->push_back(',');
    has_elements_ = true;
    return *out_;
  }
  void close() { out_->push_back(']'); }

 private:
  Output* out_;
  bool has_elements_ = false;
};

// Field writers shared by every record.
inline void write_i32_field(ObjectWriter& obj, std::string_view key, std::int32_t v) {
  write_i64(obj.key(key), v);
}
inline void write_u32_field(ObjectWriter& obj, std::string_view key, std::uint32_t v) {
  write_u64(obj.key(key), v);
}
inline void write_u64_field(ObjectWriter& obj, std::string_view key, std::uint64_t v) {
  write_u64(obj.key(key), v);
}
inline void write_bool_field(ObjectWriter& obj, std::string_view key, bool v) {
  write_bool(obj.key(key), v);
}
inline void write_string_field(ObjectWriter& obj, std::string_view key, std::string_view v) {
  write_string(obj.key(key), v);
}
inline void write_opt_string_field(ObjectWriter& obj, std::string_view key,
                                   const std::optional<std::string>& v) {
  write_opt_string(obj.key(key), v);
}
// The content member "c" with null or the count.
inline void write_opt_usize_content(ObjectWriter& obj, const std::optional<std::uint64_t>& v) {
  Output& out = obj.key("c");
  if (v)
    write_u64(out, *v);
  else
    write_null(out);
}
// An object with one string member per entry, in the map's own order; {} when
// empty. Any map from text to text.
template <class Map>
void write_string_map(Output& out, const Map& map) {
  ObjectWriter obj = ObjectWriter::open(out);
  for (const auto& [k, v] : map) write_string(obj.key(k), v);
  obj.close();
}

inline void write_i32_element(SequenceWriter& seq, std::int32_t v) { write_i64(seq.element(), v); }

}  // namespace qem_common::json
