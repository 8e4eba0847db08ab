/*
 * Turns IPC messages into JSON and back through a table whose rows stand in the order of the
 * alternatives of Data::Variant. Encoding picks the row by the index of the held alternative;
 * decoding finds it by the tag name and lets that row build the Data. A row's parse takes content
 * straight from the text, its read takes content already buffered as a Value, and absent supplies
 * a message that came without content. Codecs handle one content type each, and one, record and
 * unit wrap them into rows. A new kind of message needs a name, an alternative and a row at the
 * same position.
 */
#include "libzandorix/ipc/data.hpp"

#include <algorithm>
#include <array>

#include "libzandorix/ipc/records/record_codec.hpp"
#include "qem_common/json/tagged.hpp"
#include "qem_common/json/writer.hpp"

namespace libzandorix::ipc {

namespace json = qem_common::json;
using json::ContentRule;
using json::Output;
using json::Reader;
using json::ReadResult;
using json::ReadStatus;
using json::Value;

namespace {

// The position in this list is the link to Data::Variant and to kEntries: "Login" is 0,
// "ClickTime" is 4. A name put in the wrong place still compiles but labels messages as another
// kind. Too many names fail to compile, while too few leave empty names at the end.
constexpr std::array<std::string_view, Data::kVariantCount> kNames = {
    "Login",
    "ChatMessage",
    "SwitchPermission",
    "SystemInfo",
    "ClickTime",
    "MouseMoveTime",
    "Authorize",
    "Close",
    "UserSid",
    "OnlineStatus",
    "Config",
    "Options",
    "NatType",
    "ConfirmedKey",
    "RawMessage",
    "Socks",
    "FS",
    "Test",
    "SyncConfig",
    "ClipboardFileEnabled",
    "PrivacyModeState",
    "TestRendezvousServer",
    "Deployed",
    "Keyboard",
    "KeyboardResponse",
    "Mouse",
    "Control",
    "Theme",
    "Language",
    "Empty",
    "Disconnected",
    "DataPortableService",
    "SwitchSidesRequest",
    "SwitchSidesUuid",
    "SwitchSidesBack",
    "UrlLink",
    "VoiceCallIncoming",
    "StartVoiceCall",
    "VoiceCallResponse",
    "CloseVoiceCall",
    "FileTransferLog",
    "CmErr",
    "ReadJobInitResult",
    "FileBlockFromCM",
    "FileReadDone",
    "FileReadError",
    "FileDigestFromCM",
    "AllFilesResult",
    "CheckHwcodec",
    "VideoConnCount",
    "WaylandScreencastRestoreToken",
    "HwCodecConfig",
    "RemoveTrustedDevices",
    "ClearTrustedDevices",
    "InstallOption",
    "ControllingSessionCount",
    "SocksWs",
    "HasNoActiveConns",
    "Whiteboard",
    "ControlPermissionsRemoteModify"};

// Finds the position of V in Data::Variant at compile time by trying I = 0, 1, 2 and so on until
// the types match. A type at position 2 costs two recursive steps. A V that is no alternative runs
// past the end of the variant and stops the build.
template <class V, std::size_t I = 0>
constexpr std::size_t index_of() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, Data::Variant>, V>) {
    return I;
  } else {
    return index_of<V, I + 1>();
  }
}

// Carries an error over from a result of one type to a result of another, since std::unexpected
// converts to either. The error is moved out, so call it only on a result already tested as failed
// and don't use that error again.
template <class T>
std::unexpected<json::ReadError> failure(ReadResult<T>& r) {
  return std::unexpected(std::move(r.error()));
}

// --- content codecs (records/record_codec.hpp) that live with this table --------

using records::OptionalCodec;
using records::PairCodec;
using records::UsizeCodec;
using records::ValueCodec;

// A list of shared byte buffers; the buffered reader reserves at most 1 MiB of
// entries up front.
struct ByteBufListCodec {
  using T = std::vector<SharedBytes>;
  static ReadResult<T> parse(Reader& r) {
    T out;
    // The callback consumes one element per call and appends it, so the order of the text is kept.
    // On a bad element it returns that element's own error, and the partly filled list is dropped
    // with this function.
    auto s = json::parse_seq(r, "a sequence", [&](Reader& rr) -> ReadStatus {
      auto b = json::parse_byte_buf(rr);
      if (!b) return failure(b);
      out.push_back(std::move(*b));
      return {};
    });
    if (!s) return failure(s);
    return out;
  }
  static ReadResult<T> read(Value&& v) {
    T out;
    // Only an array has a size to ask for; any other kind of value goes on to read_seq, which has
    // to judge it. The reserve must come before v is moved. With 16-byte entries, 1 MiB would
    // allow 65536 of them up front, and a longer list simply grows through push_back.
    if (v.is_array())
      out.reserve(std::min(v.as_array().size(), json::kMaxReserveBytes / sizeof(SharedBytes)));
    auto s = json::read_seq(std::move(v), "a sequence", [&](Value&& e) -> ReadStatus {
      auto b = json::content_to_byte_buf(std::move(e));
      if (!b) return failure(b);
      out.push_back(std::move(*b));
      return {};
    });
    if (!s) return failure(s);
    return out;
  }
  static void write(Output& out, const T& v) {
    // The writer brackets the elements: element() must be called once for each buffer to get the
    // place to write it, and close() ends the list, also when v is empty.
    json::SequenceWriter seq = json::SequenceWriter::open(out);
    for (const auto& b : v) json::write_byte_buf(seq.element(), b);
    seq.close();
  }
};

// The proxy record: null or the record of the configuration hooks.
struct OptSocksCodec {
  using T = std::optional<Socks5Server>;
  static ReadResult<T> parse(Reader& r) { return parse_socks5_server(r); }
  // Unlike the parse hook, which deals with null itself and returns an optional, the buffered hook
  // returns a plain record. Null therefore has to be caught here, and a good record is wrapped
  // into the optional.
  static ReadResult<T> read(Value&& v) {
    if (v.is_null()) return T();
    auto s = read_socks5_server_content(std::move(v));
    if (!s) return failure(s);
    return T(std::move(*s));
  }
  static void write(Output& out, const T& v) { write_socks5_server(out, v); }
};

// Both hooks return the optional themselves, so their results pass through without rewrapping.
struct ConfigRecordsCodec {
  using T = std::optional<ConfigRecords>;
  static ReadResult<T> parse(Reader& r) { return parse_config_records(r); }
  static ReadResult<T> read(Value&& v) {
    if (v.is_null()) return T();
    return read_config_records_content(std::move(v));
  }
  static void write(Output& out, const T& v) { write_config_records_value(out, v); }
};

// The codecs whose reader and writer live with their records.
#define LIBZANDORIX_IPC_HOOK_CODEC(Codec, Type, stem)                                    \
  struct Codec {                                                                         \
    using T = Type;                                                                      \
    static ReadResult<T> parse(Reader& r) { return parse_##stem##_content(r); }          \
    static ReadResult<T> read(Value&& v) { return read_##stem##_content(std::move(v)); } \
    static void write(Output& out, const T& v) { write_##stem(out, v); }                 \
  };
// Each line pastes its stem into three function names: login gives parse_login_content,
// read_login_content and write_login. A hook with another name or a result that doesn't convert to
// Type shows up as a build error here.
LIBZANDORIX_IPC_HOOK_CODEC(LoginCodec, Login, login)
LIBZANDORIX_IPC_HOOK_CODEC(ReadJobInitResultCodec, ReadJobInitResult, read_job_init_result)
LIBZANDORIX_IPC_HOOK_CODEC(FileBlockFromCMCodec, FileBlockFromCM, file_block_from_cm)
LIBZANDORIX_IPC_HOOK_CODEC(FileReadDoneCodec, FileReadDone, file_read_done)
LIBZANDORIX_IPC_HOOK_CODEC(FileReadErrorCodec, FileReadError, file_read_error)
LIBZANDORIX_IPC_HOOK_CODEC(FileDigestFromCMCodec, FileDigestFromCM, file_digest_from_cm)
LIBZANDORIX_IPC_HOOK_CODEC(AllFilesResultCodec, AllFilesResult, all_files_result)
LIBZANDORIX_IPC_HOOK_CODEC(SwitchSidesUuidCodec, SwitchSidesUuid, switch_sides_uuid)
LIBZANDORIX_IPC_HOOK_CODEC(FSCodec, FS, fs)
LIBZANDORIX_IPC_HOOK_CODEC(KeyboardCodec, DataKeyboard, keyboard)
LIBZANDORIX_IPC_HOOK_CODEC(KeyboardResponseCodec, DataKeyboardResponse, keyboard_response)
LIBZANDORIX_IPC_HOOK_CODEC(MouseCodec, DataMouse, mouse)
LIBZANDORIX_IPC_HOOK_CODEC(ControlCodec, DataControl, control)
LIBZANDORIX_IPC_HOOK_CODEC(PortableServiceCodec, DataPortableService, portable_service)
LIBZANDORIX_IPC_HOOK_CODEC(PrivacyModeStateCodec, PrivacyModeStateContent, privacy_mode_state)
LIBZANDORIX_IPC_HOOK_CODEC(WhiteboardCodec, WhiteboardContent, whiteboard)
#undef LIBZANDORIX_IPC_HOOK_CODEC

// --- the records with named fields of this table ---------------------------------

constexpr records::RecordTable kChatMessage{
    "struct variant Data::ChatMessage",
    std::array{records::field<&Data::ChatMessage::text>("text")}};
constexpr records::RecordTable kSwitchPermission{
    "struct variant Data::SwitchPermission",
    std::array{records::field<&Data::SwitchPermission::name>("name"),
               records::field<&Data::SwitchPermission::enabled>("enabled")}};
// Data::Config: a name and an optional value, written as a pair.
constexpr records::RecordTable kConfig{
    "a tuple of size 2",
    std::array{
        records::field<&Data::Config::name>("name"),
        records::field<&Data::Config::value, OptionalCodec<ValueCodec<std::string>>>("value")}};

using ChatMessageCodec = records::RecordCodec<kChatMessage>;
using SwitchPermissionCodec = records::RecordCodec<kSwitchPermission>;
using ConfigCodec = records::RecordElementsCodec<kConfig>;

// --- the table -----------------------------------------------------------------

using Entry = json::Variant<Data>;

// std::get throws std::bad_variant_access when d holds another alternative. The writers below rely
// on their row having been picked by d.index(), which holds as long as table and variant share one
// order.
template <class V>
const V& held(const Data& d) {
  return std::get<V>(d.value);
}

// A variant holding `value` read and written by F.
template <class V, class F>
constexpr Entry one(ContentRule rule = ContentRule::Required) {
  // V is a wrapper with a member called value, and F reads and writes that member alone. The
  // lambdas capture nothing: V and F are fixed by the template arguments, so a row needs no state
  // beyond its functions.
  Entry e;
  e.name = kNames[index_of<V>()];
  e.rule = rule;
  e.parse = [](Reader& r) -> ReadResult<Data> {
    auto v = F::parse(r);
    if (!v) return failure(v);
    return Data(V{std::move(*v)});
  };
  e.read = [](Value&& x) -> ReadResult<Data> {
    auto v = F::read(std::move(x));
    if (!v) return failure(v);
    return Data(V{std::move(*v)});
  };
  // Only an optional row can stand in for missing content. V{} leaves value empty, so a message
  // such as SystemInfo without content becomes one holding no string, the same as an explicit null
  // would. Use kOptional only with codecs whose T is an optional.
  if (rule == ContentRule::Optional) e.absent = [] { return Data(V{}); };
  e.write = [](const Data& d, Output& out) { F::write(out, held<V>(d).value); };
  return e;
}

// A variant that is its record (F::T is V).
template <class V, class F>
constexpr Entry record() {
  // The codec yields V itself, so nothing is wrapped on the way in and the whole alternative is
  // handed to the codec on the way out. The rule is left at the default of Entry.
  Entry e;
  e.name = kNames[index_of<V>()];
  e.parse = [](Reader& r) -> ReadResult<Data> {
    auto v = F::parse(r);
    if (!v) return failure(v);
    return Data(std::move(*v));
  };
  e.read = [](Value&& x) -> ReadResult<Data> {
    auto v = F::read(std::move(x));
    if (!v) return failure(v);
    return Data(std::move(*v));
  };
  e.write = [](const Data& d, Output& out) { F::write(out, held<V>(d)); };
  return e;
}

// Builds the row for an alternative that carries no data. The readers only check that the content
// is acceptable for a unit, passing the names along for the error, and then make a fresh V{}. No
// write function is set, as the Unit rule leaves no content to write.
template <class V>
constexpr Entry unit() {
  Entry e;
  e.name = kNames[index_of<V>()];
  e.rule = ContentRule::Unit;
  e.parse = [](Reader& r) -> ReadResult<Data> {
    auto s = json::parse_unit_content(r, "Data", kNames[index_of<V>()]);
    if (!s) return failure(s);
    return Data(V{});
  };
  e.read = [](Value&& x) -> ReadResult<Data> {
    auto s = json::content_expect_unit(std::move(x), "Data", kNames[index_of<V>()]);
    if (!s) return failure(s);
    return Data(V{});
  };
  // A missing content is the normal form for these messages, so it gives the same V{} as the two
  // readers.
  e.absent = [] { return Data(V{}); };
  return e;
}

constexpr auto kOptional = ContentRule::Optional;
using D = Data;

// Rows are looked up by number, never by their name, so they must follow the order of kNames and
// of Data::Variant. Swapping two rows compiles, but content would then be read by the wrong codec
// and held would throw on writing. The array size is fixed, so a forgotten last row leaves a
// default Entry without functions.
const std::array<Entry, Data::kVariantCount> kEntries = {
    record<D::Login, LoginCodec>(),
    record<D::ChatMessage, ChatMessageCodec>(),
    record<D::SwitchPermission, SwitchPermissionCodec>(),
    one<D::SystemInfo, OptionalCodec<ValueCodec<std::string>>>(kOptional),
    one<D::ClickTime, ValueCodec<std::int64_t>>(),
    one<D::MouseMoveTime, ValueCodec<std::int64_t>>(),
    unit<D::Authorize>(),
    unit<D::Close>(),
    one<D::UserSid, OptionalCodec<ValueCodec<std::uint32_t>>>(kOptional),
    one<D::OnlineStatus, OptionalCodec<PairCodec<ValueCodec<std::int64_t>, ValueCodec<bool>>>>(
        kOptional),
    record<D::Config, ConfigCodec>(),
    one<D::Options, OptionalCodec<ValueCodec<StringMap>>>(kOptional),
    one<D::NatType, OptionalCodec<ValueCodec<std::int32_t>>>(kOptional),
    one<D::ConfirmedKey, OptionalCodec<PairCodec<ValueCodec<Bytes>, ValueCodec<Bytes>>>>(kOptional),
    one<D::RawMessage, ValueCodec<Bytes>>(),
    one<D::Socks, OptSocksCodec>(kOptional),
    one<D::FS, FSCodec>(),
    unit<D::Test>(),
    one<D::SyncConfig, ConfigRecordsCodec>(kOptional),
    one<D::ClipboardFileEnabled, ValueCodec<bool>>(),
    one<D::PrivacyModeState, PrivacyModeStateCodec>(),
    unit<D::TestRendezvousServer>(),
    unit<D::Deployed>(),
    one<D::Keyboard, KeyboardCodec>(),
    one<D::KeyboardResponse, KeyboardResponseCodec>(),
    one<D::Mouse, MouseCodec>(),
    one<D::Control, ControlCodec>(),
    one<D::Theme, ValueCodec<std::string>>(),
    one<D::Language, ValueCodec<std::string>>(),
    unit<D::Empty>(),
    unit<D::Disconnected>(),
    one<D::DataPortableService, PortableServiceCodec>(),
    one<D::SwitchSidesRequest, ValueCodec<std::string>>(),
    record<D::SwitchSidesUuid, SwitchSidesUuidCodec>(),
    unit<D::SwitchSidesBack>(),
    one<D::UrlLink, ValueCodec<std::string>>(),
    unit<D::VoiceCallIncoming>(),
    unit<D::StartVoiceCall>(),
    one<D::VoiceCallResponse, ValueCodec<bool>>(),
    one<D::CloseVoiceCall, ValueCodec<std::string>>(),
    one<D::FileTransferLog, PairCodec<ValueCodec<std::string>, ValueCodec<std::string>>>(),
    one<D::CmErr, ValueCodec<std::string>>(),
    record<D::ReadJobInitResult, ReadJobInitResultCodec>(),
    record<D::FileBlockFromCM, FileBlockFromCMCodec>(),
    record<D::FileReadDone, FileReadDoneCodec>(),
    record<D::FileReadError, FileReadErrorCodec>(),
    record<D::FileDigestFromCM, FileDigestFromCMCodec>(),
    record<D::AllFilesResult, AllFilesResultCodec>(),
    unit<D::CheckHwcodec>(),
    one<D::VideoConnCount, OptionalCodec<UsizeCodec>>(kOptional),
    one<D::WaylandScreencastRestoreToken,
        PairCodec<ValueCodec<std::string>, ValueCodec<std::string>>>(),
    one<D::HwCodecConfig, OptionalCodec<ValueCodec<std::string>>>(kOptional),
    one<D::RemoveTrustedDevices, ByteBufListCodec>(),
    unit<D::ClearTrustedDevices>(),
    one<D::InstallOption,
        OptionalCodec<PairCodec<ValueCodec<std::string>, ValueCodec<std::string>>>>(kOptional),
    one<D::ControllingSessionCount, UsizeCodec>(),
    one<D::SocksWs, OptionalCodec<PairCodec<OptSocksCodec, ValueCodec<std::string>>>>(kOptional),
    one<D::HasNoActiveConns, OptionalCodec<ValueCodec<bool>>>(kOptional),
    one<D::Whiteboard, WhiteboardCodec>(),
    one<D::ControlPermissionsRemoteModify, OptionalCodec<ValueCodec<bool>>>(kOptional),
};

// The function at the end maps a message to its row by the variant index. This object must stay
// below kEntries: objects in one source file are initialized from top to bottom, and it is built
// from that table.
const json::TaggedEnum<Data> kDataEnum{"Data", "adjacently tagged enum Data", kEntries,
                                       [](const Data& d) { return d.index(); }};

}  // namespace

// Any index past the end gives an empty view instead of an error, and that includes
// std::variant_npos. Other results point at string literals and stay valid for the whole run.
std::string_view Data::variant_name(std::size_t index) {
  return index < kNames.size() ? kNames[index] : std::string_view();
}

// Searches the names in order and returns a position that parse_content and read_content accept.
// When nothing matches, the error is built with the full list of known names.
ReadResult<std::size_t> Data::variant_index(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (json::same_name(kNames[i], name)) return i;
  return std::unexpected(json::unknown_variant(name, kNames));
}

ReadResult<std::size_t> Data::read_tag(Reader& r) { return json::parse_tag(kDataEnum, r); }

// The index should come from read_tag or variant_index. One outside the table makes at() throw
// std::out_of_range; it isn't reported through the ReadResult.
ReadResult<Data> Data::parse_content(std::size_t index, Reader& r) {
  return kEntries.at(index).parse(r);
}

// Does the same for content that was buffered, for instance because it was met before its tag. The
// value is consumed even when reading fails.
ReadResult<Data> Data::read_content(std::size_t index, Value&& v) {
  return kEntries.at(index).read(std::move(v));
}

void encode_message(const Data& message, Output& out) {
  json::write_tagged(kDataEnum, message, out);
}

// The text must hold exactly one message. A failure inside the message is returned first; only
// after a good one is the rest checked, so blanks at the end pass while a second message after the
// first is refused as trailing characters.
ReadResult<Data> decode_message(std::string_view text) {
  Reader r(text);
  auto message = json::parse_tagged(kDataEnum, r);
  if (!message) return message;
  if (r.peek_ws() != -1) return r.fail(json::ErrorCode::TrailingCharacters);
  return message;
}

}  // namespace libzandorix::ipc
