#pragma once

// The shared value readers and writers of the IPC message JSON under the names the
// records of this module use. They live in the JSON core (qem_common::json), which
// the configuration store's own JSON records use as well; these are the same
// functions.

#include <string_view>

#include "qem_common/json/tagged.hpp"
#include "qem_common/json/values.hpp"
#include "qem_common/json/writer.hpp"

namespace libzandorix::ipc {

// Direct readers.
using qem_common::json::parse_bool;
using qem_common::json::parse_bool_element;
using qem_common::json::parse_bool_value;
using qem_common::json::parse_byte_buf;
using qem_common::json::parse_bytes;
using qem_common::json::parse_bytes_element;
using qem_common::json::parse_i32;
using qem_common::json::parse_i32_element;
using qem_common::json::parse_i64;
using qem_common::json::parse_map_key;
using qem_common::json::parse_opt_usize;
using qem_common::json::parse_string;
using qem_common::json::parse_string_element;
using qem_common::json::parse_string_value;
using qem_common::json::parse_u32;
using qem_common::json::parse_u32_element;
using qem_common::json::parse_u64;
using qem_common::json::parse_u64_element;
using qem_common::json::parse_unit_content;
// Buffered readers.
using qem_common::json::content_expect_unit;
using qem_common::json::content_to_bool;
using qem_common::json::content_to_byte_buf;
using qem_common::json::content_to_bytes;
using qem_common::json::content_to_i32;
using qem_common::json::content_to_string;
using qem_common::json::content_to_u32;
using qem_common::json::content_to_u64;
using qem_common::json::content_to_usize;
// The envelope's pieces shared with the nested enums.
using qem_common::json::buffer_content;
using qem_common::json::read_tagged_key;
using qem_common::json::TaggedKey;
// Writers.
using qem_common::json::write_bool_field;
using qem_common::json::write_byte_array;
using qem_common::json::write_byte_buf;
using qem_common::json::write_i32_element;
using qem_common::json::write_i32_field;
using qem_common::json::write_opt_string_field;
using qem_common::json::write_opt_usize_content;
using qem_common::json::write_string_pair;
using qem_common::json::write_u32_field;
using qem_common::json::write_u64_field;

// The tag member of a message: "t", ":" and the variant name (after the "{").
inline void write_tag(qem_common::json::ObjectWriter& obj, std::string_view name) {
  qem_common::json::write_string(obj.key("t"), name);
}
// The closing brace of a message or record.
inline void close_object(qem_common::json::ObjectWriter& obj) { obj.close(); }

}  // namespace libzandorix::ipc
