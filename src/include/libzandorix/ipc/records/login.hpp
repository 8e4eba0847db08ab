#pragma once

// The content of Data::Login: one connection of a peer to the device as one
// process of the product announces it to another. Written as an object with the
// 19 members in declaration order; read from an object only, every field required
// exactly once, other members passed over.

#include <cstdint>
#include <string>

#include "qem_common/json/output.hpp"
#include "qem_common/json/reader.hpp"
#include "qem_common/json/value.hpp"
#include "qem_common/json/writer.hpp"

namespace libzandorix::ipc {

struct Login {
  std::int32_t id = 0;
  bool is_file_transfer = false;
  bool is_view_camera = false;
  bool is_terminal = false;
  std::string peer_id;
  std::string name;
  std::string avatar;
  bool authorized = false;
  std::string port_forward;
  bool keyboard = false;
  bool clipboard = false;
  bool audio = false;
  bool file = false;
  bool file_transfer_enabled = false;
  bool restart = false;
  bool recording = false;
  bool block_input = false;
  bool privacy_mode = false;
  bool from_switch = false;
  bool operator==(const Login&) const = default;
};

// The record read from the text (the reader stands before the value).
qem_common::json::ReadResult<Login> parse_login_content(qem_common::json::Reader& r);
// The record converted from the buffered content (consumed).
qem_common::json::ReadResult<Login> read_login_content(qem_common::json::Value&& v);
// The record as a JSON object.
void write_login(qem_common::json::Output& out, const Login& v);
// The content member: ",", "c", ":" and the record.
void write_login_content(qem_common::json::ObjectWriter& message, const Login& v);

}  // namespace libzandorix::ipc
