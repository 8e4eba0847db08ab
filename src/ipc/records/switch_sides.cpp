/*
 * Converts the switch-sides message between JSON and its struct. The content is a fixed array of
 * four elements whose order is given by the table, and the action inside it is a plain name from a
 * short list. The action can also be read alone, with the same codec as the array uses.
 */
#include "libzandorix/ipc/records/switch_sides.hpp"

#include "libzandorix/ipc/records/record_codec.hpp"

namespace libzandorix::ipc {

namespace json = qem_common::json;

namespace {

constexpr std::string_view kActionNames[] = {"Check", "Consume"};

using ActionCodec = records::PlainEnumCodec<SwitchSidesUuidAction, kActionNames>;

// Read and written only as an array: the field names just label the table.
constexpr records::RecordTable kSwitchSidesUuid{
    "tuple variant Data::SwitchSidesUuid", "tuple variant Data::SwitchSidesUuid with 4 elements",
    std::array{
        records::field<&SwitchSidesUuid::uuid>("uuid"),
        records::field<&SwitchSidesUuid::peer_id>("peer_id"),
        records::field<&SwitchSidesUuid::action, ActionCodec>("action"),
        records::field<&SwitchSidesUuid::answer, records::OptionalCodec<records::ValueCodec<bool>>>(
            "answer"),
    }};

}  // namespace

json::ReadResult<SwitchSidesUuidAction> parse_switch_sides_uuid_action(json::Reader& r) {
  return ActionCodec::parse(r);
}

json::ReadResult<SwitchSidesUuidAction> read_switch_sides_uuid_action(json::Value&& v) {
  return ActionCodec::read(std::move(v));
}

// Elements are matched by position: ["u","p","Check",true] sets uuid to u, peer_id to p, action to
// Check and answer to true. Reordering the table changes the format in both directions.
json::ReadResult<SwitchSidesUuid> parse_switch_sides_uuid_content(json::Reader& r) {
  return records::parse_record_elements(kSwitchSidesUuid, r);
}

json::ReadResult<SwitchSidesUuid> read_switch_sides_uuid_content(json::Value&& v) {
  return records::read_record_elements(kSwitchSidesUuid, std::move(v));
}

void write_switch_sides_uuid(json::Output& out, const SwitchSidesUuid& v) {
  records::write_record_elements(kSwitchSidesUuid, v, out);
}

void write_switch_sides_uuid_content(json::ObjectWriter& message, const SwitchSidesUuid& v) {
  write_switch_sides_uuid(message.key("c"), v);
}

}  // namespace libzandorix::ipc
