/*
 * Converts a Login record to and from JSON by way of one constant table that pairs struct members
 * with their JSON names. Text input enters through the Reader function and an already parsed tree
 * through the Value function, and both use the same table as the writer, so reading and writing
 * agree on the names. The content writer puts the record under "c" in a message object that its
 * caller has opened.
 */
#include "libzandorix/ipc/records/login.hpp"

#include "libzandorix/ipc/records/record_codec.hpp"

namespace libzandorix::ipc {

namespace json = qem_common::json;

namespace {

using records::field;

// The strings are the wire format: a member can be renamed in the struct freely, but a changed
// string no longer matches JSON written with the old one. A member added to Login stays out of the
// JSON until it gets an entry here.
constexpr records::RecordTable kLogin{
    "struct variant Data::Login", std::to_array<records::Field<Login>>({
                                      field<&Login::id>("id"),
                                      field<&Login::is_file_transfer>("is_file_transfer"),
                                      field<&Login::is_view_camera>("is_view_camera"),
                                      field<&Login::is_terminal>("is_terminal"),
                                      field<&Login::peer_id>("peer_id"),
                                      field<&Login::name>("name"),
                                      field<&Login::avatar>("avatar"),
                                      field<&Login::authorized>("authorized"),
                                      field<&Login::port_forward>("port_forward"),
                                      field<&Login::keyboard>("keyboard"),
                                      field<&Login::clipboard>("clipboard"),
                                      field<&Login::audio>("audio"),
                                      field<&Login::file>("file"),
                                      field<&Login::file_transfer_enabled>("file_transfer_enabled"),
                                      field<&Login::restart>("restart"),
                                      field<&Login::recording>("recording"),
                                      field<&Login::block_input>("block_input"),
                                      field<&Login::privacy_mode>("privacy_mode"),
                                      field<&Login::from_switch>("from_switch"),
                                  })};

}  // namespace

json::ReadResult<Login> parse_login_content(json::Reader& r) {
  return records::parse_record(kLogin, r);
}

json::ReadResult<Login> read_login_content(json::Value&& v) {
  return records::read_record(kLogin, std::move(v));
}

void write_login(json::Output& out, const Login& v) { records::write_record(kLogin, v, out); }

void write_login_content(json::ObjectWriter& message, const Login& v) {
  write_login(message.key("c"), v);
}

}  // namespace libzandorix::ipc
