#include "libzandorix/ipc/records/privacy_mode_state.hpp"

#include "libzandorix/ipc/records/record_codec.hpp"

namespace libzandorix::ipc {

namespace json = qem_common::json;

namespace {

using privacy_mode::kPrivacyModeStateNames;

constexpr std::string_view kEnumName = "PrivacyModeState";
constexpr std::string_view kTriple = "a tuple of size 3";

// The states are all unit variants: "c" absent or null.
template <std::size_t I>
constexpr json::Variant<PrivacyModeState> state_variant() {
  return json::Variant<PrivacyModeState>{
      kPrivacyModeStateNames[I],
      json::ContentRule::Unit,
      [](json::Reader& r) -> json::ReadResult<PrivacyModeState> {
        if (auto s = json::parse_unit_content(r, kEnumName, kPrivacyModeStateNames[I]); !s)
          return std::unexpected(std::move(s.error()));
        return static_cast<PrivacyModeState>(I);
      },
      [](json::Value&& v) -> json::ReadResult<PrivacyModeState> {
        if (auto s = json::content_expect_unit(std::move(v), kEnumName, kPrivacyModeStateNames[I]);
            !s)
          return std::unexpected(std::move(s.error()));
        return static_cast<PrivacyModeState>(I);
      },
      []() { return static_cast<PrivacyModeState>(I); },
      nullptr};
}

constexpr json::Variant<PrivacyModeState> kVariants[] = {state_variant<0>(), state_variant<1>(),
                                                         state_variant<2>()};
constexpr json::TaggedEnum<PrivacyModeState> kEnum{
    kEnumName, "adjacently tagged enum PrivacyModeState", kVariants,
    [](const PrivacyModeState& s) { return static_cast<std::size_t>(s); }};

}  // namespace

json::ReadResult<PrivacyModeState> parse_privacy_mode_state_value(json::Reader& r) {
  return json::parse_tagged(kEnum, r);
}
json::ReadResult<PrivacyModeState> read_privacy_mode_state_value(json::Value&& v) {
  return json::read_tagged(kEnum, std::move(v));
}
void write_privacy_mode_state_value(json::Output& out, PrivacyModeState state) {
  json::write_tagged(kEnum, state, out);
}

json::ReadResult<PrivacyModeStateContent> parse_privacy_mode_state_content(json::Reader& r) {
  PrivacyModeStateContent out;
  auto s = json::parse_tuple(r, 3, kTriple, kTriple,
                             [&](std::size_t i, json::Reader& rr) -> json::ReadStatus {
                               if (i == 0) {
                                 auto id = json::parse_i32(rr);
                                 if (!id) return std::unexpected(std::move(id.error()));
                                 std::get<0>(out) = *id;
                               } else if (i == 1) {
                                 auto st = parse_privacy_mode_state_value(rr);
                                 if (!st) return std::unexpected(std::move(st.error()));
                                 std::get<1>(out) = *st;
                               } else {
                                 auto key = json::parse_string(rr);
                                 if (!key) return std::unexpected(std::move(key.error()));
                                 std::get<2>(out) = std::move(*key);
                               }
                               return {};
                             });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

json::ReadResult<PrivacyModeStateContent> read_privacy_mode_state_content(json::Value&& v) {
  PrivacyModeStateContent out;
  auto s = json::read_tuple(std::move(v), 3, kTriple, kTriple,
                            [&](std::size_t i, json::Value&& e) -> json::ReadStatus {
                              if (i == 0) {
                                auto id = json::content_to_i32(e);
                                if (!id) return std::unexpected(std::move(id.error()));
                                std::get<0>(out) = *id;
                              } else if (i == 1) {
                                auto st = read_privacy_mode_state_value(std::move(e));
                                if (!st) return std::unexpected(std::move(st.error()));
                                std::get<1>(out) = *st;
                              } else {
                                auto key = json::content_to_string(std::move(e));
                                if (!key) return std::unexpected(std::move(key.error()));
                                std::get<2>(out) = std::move(*key);
                              }
                              return {};
                            });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

void write_privacy_mode_state(json::Output& out, const PrivacyModeStateContent& v) {
  out.push_back('[');
  json::write_i32(out, std::get<0>(v));
  out.push_back(',');
  write_privacy_mode_state_value(out, std::get<1>(v));
  out.push_back(',');
  json::write_string(out, std::get<2>(v));
  out.push_back(']');
}

void write_privacy_mode_state_content(json::ObjectWriter& message,
                                      const PrivacyModeStateContent& v) {
  write_privacy_mode_state(message.key("c"), v);
}

}  // namespace libzandorix::ipc
