#include "libzandorix/ipc/records/switch_sides.hpp"

#include "libzandorix/ipc/records/record_codec.hpp"

namespace libzandorix::ipc {

namespace json = qem_common::json;

namespace {

constexpr std::string_view kActionNames[] = {"Check", "Consume"};
constexpr std::string_view kExpecting = "tuple variant Data::SwitchSidesUuid";
constexpr std::string_view kExpectingLength = "tuple variant Data::SwitchSidesUuid with 4 elements";

using ActionCodec = records::PlainEnumCodec<SwitchSidesUuidAction, kActionNames>;

}  // namespace

json::ReadResult<SwitchSidesUuidAction> parse_switch_sides_uuid_action(json::Reader& r) {
  return ActionCodec::parse(r);
}

json::ReadResult<SwitchSidesUuidAction> read_switch_sides_uuid_action(json::Value&& v) {
  return ActionCodec::read(std::move(v));
}

json::ReadResult<SwitchSidesUuid> parse_switch_sides_uuid_content(json::Reader& r) {
  SwitchSidesUuid out;
  auto s = json::parse_tuple(
      r, 4, kExpecting, kExpectingLength, [&](std::size_t i, json::Reader& rr) -> json::ReadStatus {
        switch (i) {
          case 0: {
            auto v = json::parse_string(rr);
            if (!v) return std::unexpected(std::move(v.error()));
            out.uuid = std::move(*v);
            return {};
          }
          case 1: {
            auto v = json::parse_string(rr);
            if (!v) return std::unexpected(std::move(v.error()));
            out.peer_id = std::move(*v);
            return {};
          }
          case 2: {
            auto v = ActionCodec::parse(rr);
            if (!v) return std::unexpected(std::move(v.error()));
            out.action = *v;
            return {};
          }
          default: {
            auto v = records::OptionalCodec<records::ValueCodec<bool>>::parse(rr);
            if (!v) return std::unexpected(std::move(v.error()));
            out.answer = *v;
            return {};
          }
        }
      });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

json::ReadResult<SwitchSidesUuid> read_switch_sides_uuid_content(json::Value&& v) {
  SwitchSidesUuid out;
  auto s = json::read_tuple(
      std::move(v), 4, kExpecting, kExpectingLength,
      [&](std::size_t i, json::Value&& e) -> json::ReadStatus {
        switch (i) {
          case 0: {
            auto x = json::content_to_string(std::move(e));
            if (!x) return std::unexpected(std::move(x.error()));
            out.uuid = std::move(*x);
            return {};
          }
          case 1: {
            auto x = json::content_to_string(std::move(e));
            if (!x) return std::unexpected(std::move(x.error()));
            out.peer_id = std::move(*x);
            return {};
          }
          case 2: {
            auto x = ActionCodec::read(std::move(e));
            if (!x) return std::unexpected(std::move(x.error()));
            out.action = *x;
            return {};
          }
          default: {
            auto x = records::OptionalCodec<records::ValueCodec<bool>>::read(std::move(e));
            if (!x) return std::unexpected(std::move(x.error()));
            out.answer = *x;
            return {};
          }
        }
      });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

void write_switch_sides_uuid(json::Output& out, const SwitchSidesUuid& v) {
  out.push_back('[');
  json::write_string(out, v.uuid);
  out.push_back(',');
  json::write_string(out, v.peer_id);
  out.push_back(',');
  ActionCodec::write(out, v.action);
  out.push_back(',');
  if (v.answer)
    json::write_bool(out, *v.answer);
  else
    json::write_null(out);
  out.push_back(']');
}

void write_switch_sides_uuid_content(json::ObjectWriter& message, const SwitchSidesUuid& v) {
  write_switch_sides_uuid(message.key("c"), v);
}

}  // namespace libzandorix::ipc
