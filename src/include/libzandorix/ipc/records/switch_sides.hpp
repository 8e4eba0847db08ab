#pragma once

// The content of Data::SwitchSidesUuid: whether a switch-sides UUID is valid for a
// peer, or using it up, with the answer. Written as the array
// [uuid, peer id, "Check" or "Consume", null / true / false]; all four elements
// are required when reading.

#include <cstdint>
#include <optional>
#include <string>

#include "qem_common/json/output.hpp"
#include "qem_common/json/reader.hpp"
#include "qem_common/json/value.hpp"
#include "qem_common/json/writer.hpp"

namespace libzandorix::ipc {

enum class SwitchSidesUuidAction : std::uint8_t { Check, Consume };

struct SwitchSidesUuid {
  std::string uuid;
  std::string peer_id;
  SwitchSidesUuidAction action = SwitchSidesUuidAction::Check;
  std::optional<bool> answer;  // none in a request
  bool operator==(const SwitchSidesUuid&) const = default;
};

// The action: the string "Check" or "Consume", or an object with that one key
// and null (from buffered content also {}).
qem_common::json::ReadResult<SwitchSidesUuidAction> parse_switch_sides_uuid_action(
    qem_common::json::Reader& r);
qem_common::json::ReadResult<SwitchSidesUuidAction> read_switch_sides_uuid_action(
    qem_common::json::Value&& v);

qem_common::json::ReadResult<SwitchSidesUuid> parse_switch_sides_uuid_content(
    qem_common::json::Reader& r);
qem_common::json::ReadResult<SwitchSidesUuid> read_switch_sides_uuid_content(
    qem_common::json::Value&& v);
void write_switch_sides_uuid(qem_common::json::Output& out, const SwitchSidesUuid& v);
void write_switch_sides_uuid_content(qem_common::json::ObjectWriter& message,
                                     const SwitchSidesUuid& v);

}  // namespace libzandorix::ipc
