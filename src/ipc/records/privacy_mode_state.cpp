/*
 * Reads and writes the privacy-mode state, alone or as the middle element of a three-part message
 * content. The tagged-enum table handles the state, and the tuple codec reuses that table for its
 * second element, so both forms spell a state alike. The content writer puts the whole triple
 * under "c".
 */
#include "libzandorix/ipc/records/privacy_mode_state.hpp"

#include "libzandorix/ipc/records/record_codec.hpp"

namespace libzandorix::ipc {

namespace json = qem_common::json;

namespace {

using privacy_mode::kPrivacyModeStateNames;

constexpr std::string_view kEnumName = "PrivacyModeState";

// Turns a table index back into the enumerator with that numeric value, the reverse of the cast in
// kEnum.
template <std::size_t I>
struct StateAt {
  static PrivacyModeState make() { return static_cast<PrivacyModeState>(I); }
};

// The states are all unit variants: "c" absent or null.
template <std::size_t I>
constexpr json::Variant<PrivacyModeState> state_variant() {
  return records::unit_variant_of<PrivacyModeState, I, kEnumName, kPrivacyModeStateNames,
                                  StateAt<I>>();
}

constexpr json::Variant<PrivacyModeState> kVariants[] = {state_variant<0>(), state_variant<1>(),
                                                         state_variant<2>()};
// The enumerator's number is used directly as its index: a state with value 2 selects
// state_variant<2>(). The enumerators must therefore stay 0, 1 and 2, in the order of their names.
constexpr json::TaggedEnum<PrivacyModeState> kEnum{
    kEnumName, "adjacently tagged enum PrivacyModeState", kVariants,
    [](const PrivacyModeState& s) { return static_cast<std::size_t>(s); }};

// The connection id, the state and the privacy-mode implementation key.
using ContentCodec =
    records::TupleCodec<"a tuple of size 3", records::ValueCodec<std::int32_t>,
                        records::TaggedCodec<kEnum>, records::ValueCodec<std::string>>;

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

// Expects the full triple, unlike the value functions above, which take a state alone.
json::ReadResult<PrivacyModeStateContent> parse_privacy_mode_state_content(json::Reader& r) {
  return ContentCodec::parse(r);
}

json::ReadResult<PrivacyModeStateContent> read_privacy_mode_state_content(json::Value&& v) {
  return ContentCodec::read(std::move(v));
}

void write_privacy_mode_state(json::Output& out, const PrivacyModeStateContent& v) {
  ContentCodec::write(out, v);
}

void write_privacy_mode_state_content(json::ObjectWriter& message,
                                      const PrivacyModeStateContent& v) {
  write_privacy_mode_state(message.key("c"), v);
}

}  // namespace libzandorix::ipc
