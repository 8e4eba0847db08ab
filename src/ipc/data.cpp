#include "libzandorix/ipc/data.hpp"

#include <algorithm>
#include <array>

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

template <class V, std::size_t I = 0>
constexpr std::size_t index_of() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, Data::Variant>, V>) {
    return I;
  } else {
    return index_of<V, I + 1>();
  }
}

template <class T>
std::unexpected<json::ReadError> failure(ReadResult<T>& r) {
  return std::unexpected(std::move(r.error()));
}

// --- content forms: a direct reader, a buffered reader and a writer each ---------

struct StringForm {
  using T = std::string;
  static ReadResult<T> parse(Reader& r) { return json::parse_string(r); }
  static ReadResult<T> read(Value&& v) { return json::content_to_string(std::move(v)); }
  static void write(Output& out, const T& v) { json::write_string(out, v); }
};

struct BoolForm {
  using T = bool;
  static ReadResult<T> parse(Reader& r) { return json::parse_bool(r); }
  static ReadResult<T> read(Value&& v) { return json::content_to_bool(v); }
  static void write(Output& out, T v) { json::write_bool(out, v); }
};

template <class Int>
struct IntForm {
  using T = Int;
  static constexpr std::string_view expected() {
    if constexpr (std::is_same_v<Int, std::int32_t>)
      return "i32";
    else if constexpr (std::is_same_v<Int, std::uint32_t>)
      return "u32";
    else if constexpr (std::is_same_v<Int, std::int64_t>)
      return "i64";
    else
      return "u64";
  }
  static ReadResult<T> parse(Reader& r) { return json::parse_int<Int>(r, expected()); }
  static ReadResult<T> read(Value&& v) { return json::content_to_int<Int>(v, expected()); }
  static void write(Output& out, T v) {
    if constexpr (std::is_signed_v<Int>)
      json::write_i64(out, v);
    else
      json::write_u64(out, v);
  }
};

// A size: read like u64, named "usize" in refusals.
struct UsizeForm {
  using T = std::uint64_t;
  static ReadResult<T> parse(Reader& r) { return json::parse_usize(r); }
  static ReadResult<T> read(Value&& v) { return json::content_to_usize(v); }
  static void write(Output& out, T v) { json::write_u64(out, v); }
};

struct BytesForm {
  using T = Bytes;
  static ReadResult<T> parse(Reader& r) { return json::parse_bytes(r); }
  static ReadResult<T> read(Value&& v) { return json::content_to_bytes(std::move(v)); }
  static void write(Output& out, const T& v) { json::write_byte_array(out, v); }
};

struct ByteBufForm {
  using T = SharedBytes;
  static ReadResult<T> parse(Reader& r) { return json::parse_byte_buf(r); }
  static ReadResult<T> read(Value&& v) { return json::content_to_byte_buf(std::move(v)); }
  static void write(Output& out, const T& v) { json::write_byte_buf(out, v); }
};

struct StringMapForm {
  using T = StringMap;
  static ReadResult<T> parse(Reader& r) { return json::parse_string_map(r); }
  static ReadResult<T> read(Value&& v) { return json::content_to_string_map(std::move(v)); }
  static void write(Output& out, const T& v) { json::write_string_map(out, v); }
};

// null for none; any other value is read by the inner form.
template <class F>
struct OptForm {
  using T = std::optional<typename F::T>;
  static ReadResult<T> parse(Reader& r) {
    auto null = json::parse_null_if_present(r);
    if (!null) return failure(null);
    if (*null) return T();
    auto v = F::parse(r);
    if (!v) return failure(v);
    return T(std::move(*v));
  }
  static ReadResult<T> read(Value&& v) {
    if (v.is_null()) return T();
    auto x = F::read(std::move(v));
    if (!x) return failure(x);
    return T(std::move(*x));
  }
  static void write(Output& out, const T& v) {
    if (v)
      F::write(out, *v);
    else
      json::write_null(out);
  }
};

constexpr std::string_view kTuple2 = "a tuple of size 2";

// An array of exactly two elements.
template <class A, class B>
struct PairForm {
  using T = std::pair<typename A::T, typename B::T>;
  static ReadResult<T> parse(Reader& r) {
    std::optional<typename A::T> a;
    std::optional<typename B::T> b;
    auto s =
        json::parse_tuple(r, 2, kTuple2, kTuple2, [&](std::size_t i, Reader& rr) -> ReadStatus {
          if (i == 0) {
            auto x = A::parse(rr);
            if (!x) return failure(x);
            a.emplace(std::move(*x));
          } else {
            auto x = B::parse(rr);
            if (!x) return failure(x);
            b.emplace(std::move(*x));
          }
          return {};
        });
    if (!s) return failure(s);
    return T(std::move(*a), std::move(*b));
  }
  static ReadResult<T> read(Value&& v) {
    std::optional<typename A::T> a;
    std::optional<typename B::T> b;
    auto s = json::read_tuple(std::move(v), 2, kTuple2, kTuple2,
                              [&](std::size_t i, Value&& e) -> ReadStatus {
                                if (i == 0) {
                                  auto x = A::read(std::move(e));
                                  if (!x) return failure(x);
                                  a.emplace(std::move(*x));
                                } else {
                                  auto x = B::read(std::move(e));
                                  if (!x) return failure(x);
                                  b.emplace(std::move(*x));
                                }
                                return {};
                              });
    if (!s) return failure(s);
    return T(std::move(*a), std::move(*b));
  }
  static void write(Output& out, const T& v) {
    out.push_back('[');
    A::write(out, v.first);
    out.push_back(',');
    B::write(out, v.second);
    out.push_back(']');
  }
};

// A list of shared byte buffers; the buffered reader reserves at most 1 MiB of
// entries up front.
struct ByteBufListForm {
  using T = std::vector<SharedBytes>;
  static ReadResult<T> parse(Reader& r) {
    T out;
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
    json::SequenceWriter seq = json::SequenceWriter::open(out);
    for (const auto& b : v) json::write_byte_buf(seq.element(), b);
    seq.close();
  }
};

// The proxy record: null or the record of the configuration hooks.
struct OptSocksForm {
  using T = std::optional<Socks5Server>;
  static ReadResult<T> parse(Reader& r) { return parse_socks5_server(r); }
  static ReadResult<T> read(Value&& v) {
    if (v.is_null()) return T();
    auto s = read_socks5_server_content(std::move(v));
    if (!s) return failure(s);
    return T(std::move(*s));
  }
  static void write(Output& out, const T& v) { write_socks5_server(out, v); }
};

struct ConfigRecordsForm {
  using T = std::optional<ConfigRecords>;
  static ReadResult<T> parse(Reader& r) { return parse_config_records(r); }
  static ReadResult<T> read(Value&& v) {
    if (v.is_null()) return T();
    return read_config_records_content(std::move(v));
  }
  static void write(Output& out, const T& v) { write_config_records_value(out, v); }
};

// The forms whose reader and writer live with their records.
#define LIBZANDORIX_IPC_HOOK_FORM(Form, Type, stem)                                      \
  struct Form {                                                                          \
    using T = Type;                                                                      \
    static ReadResult<T> parse(Reader& r) { return parse_##stem##_content(r); }          \
    static ReadResult<T> read(Value&& v) { return read_##stem##_content(std::move(v)); } \
    static void write(Output& out, const T& v) { write_##stem(out, v); }                 \
  };
LIBZANDORIX_IPC_HOOK_FORM(LoginForm, Login, login)
LIBZANDORIX_IPC_HOOK_FORM(ReadJobInitResultForm, ReadJobInitResult, read_job_init_result)
LIBZANDORIX_IPC_HOOK_FORM(FileBlockFromCMForm, FileBlockFromCM, file_block_from_cm)
LIBZANDORIX_IPC_HOOK_FORM(FileReadDoneForm, FileReadDone, file_read_done)
LIBZANDORIX_IPC_HOOK_FORM(FileReadErrorForm, FileReadError, file_read_error)
LIBZANDORIX_IPC_HOOK_FORM(FileDigestFromCMForm, FileDigestFromCM, file_digest_from_cm)
LIBZANDORIX_IPC_HOOK_FORM(AllFilesResultForm, AllFilesResult, all_files_result)
LIBZANDORIX_IPC_HOOK_FORM(SwitchSidesUuidForm, SwitchSidesUuid, switch_sides_uuid)
LIBZANDORIX_IPC_HOOK_FORM(FSForm, FS, fs)
LIBZANDORIX_IPC_HOOK_FORM(KeyboardForm, DataKeyboard, keyboard)
LIBZANDORIX_IPC_HOOK_FORM(KeyboardResponseForm, DataKeyboardResponse, keyboard_response)
LIBZANDORIX_IPC_HOOK_FORM(MouseForm, DataMouse, mouse)
LIBZANDORIX_IPC_HOOK_FORM(ControlForm, DataControl, control)
LIBZANDORIX_IPC_HOOK_FORM(PortableServiceForm, DataPortableService, portable_service)
LIBZANDORIX_IPC_HOOK_FORM(PrivacyModeStateForm, PrivacyModeStateContent, privacy_mode_state)
LIBZANDORIX_IPC_HOOK_FORM(WhiteboardForm, WhiteboardContent, whiteboard)
#undef LIBZANDORIX_IPC_HOOK_FORM

// --- the records with named fields of this table ---------------------------------

constexpr std::string_view kChatFields[] = {"text"};
constexpr std::string_view kSwitchPermissionFields[] = {"name", "enabled"};

struct ChatMessageForm {
  using T = Data::ChatMessage;
  static constexpr std::string_view kExpecting = "struct variant Data::ChatMessage";
  static ReadResult<T> parse(Reader& r) {
    T out;
    auto s =
        json::parse_struct(r, kExpecting, kChatFields, [&](std::size_t, Reader& rr) -> ReadStatus {
          auto v = json::parse_string(rr);
          if (!v) return failure(v);
          out.text = std::move(*v);
          return {};
        });
    if (!s) return failure(s);
    return out;
  }
  static ReadResult<T> read(Value&& v) {
    T out;
    auto s = json::read_struct(std::move(v), kExpecting, kChatFields,
                               [&](std::size_t, Value&& e) -> ReadStatus {
                                 auto x = json::content_to_string(std::move(e));
                                 if (!x) return failure(x);
                                 out.text = std::move(*x);
                                 return {};
                               });
    if (!s) return failure(s);
    return out;
  }
  static void write(Output& out, const T& v) {
    auto obj = json::ObjectWriter::open(out);
    json::write_string_field(obj, "text", v.text);
    obj.close();
  }
};

struct SwitchPermissionForm {
  using T = Data::SwitchPermission;
  static constexpr std::string_view kExpecting = "struct variant Data::SwitchPermission";
  static ReadResult<T> parse(Reader& r) {
    T out;
    auto s = json::parse_struct(r, kExpecting, kSwitchPermissionFields,
                                [&](std::size_t i, Reader& rr) -> ReadStatus {
                                  if (i == 0) {
                                    auto v = json::parse_string(rr);
                                    if (!v) return failure(v);
                                    out.name = std::move(*v);
                                  } else {
                                    auto v = json::parse_bool(rr);
                                    if (!v) return failure(v);
                                    out.enabled = *v;
                                  }
                                  return {};
                                });
    if (!s) return failure(s);
    return out;
  }
  static ReadResult<T> read(Value&& v) {
    T out;
    auto s = json::read_struct(std::move(v), kExpecting, kSwitchPermissionFields,
                               [&](std::size_t i, Value&& e) -> ReadStatus {
                                 if (i == 0) {
                                   auto x = json::content_to_string(std::move(e));
                                   if (!x) return failure(x);
                                   out.name = std::move(*x);
                                 } else {
                                   auto x = json::content_to_bool(e);
                                   if (!x) return failure(x);
                                   out.enabled = *x;
                                 }
                                 return {};
                               });
    if (!s) return failure(s);
    return out;
  }
  static void write(Output& out, const T& v) {
    auto obj = json::ObjectWriter::open(out);
    json::write_string_field(obj, "name", v.name);
    json::write_bool_field(obj, "enabled", v.enabled);
    obj.close();
  }
};

// Data::Config: a name and an optional value.
struct ConfigPairForm {
  using Inner = PairForm<StringForm, OptForm<StringForm>>;
  using T = Data::Config;
  static ReadResult<T> parse(Reader& r) {
    auto p = Inner::parse(r);
    if (!p) return failure(p);
    return T{std::move(p->first), std::move(p->second)};
  }
  static ReadResult<T> read(Value&& v) {
    auto p = Inner::read(std::move(v));
    if (!p) return failure(p);
    return T{std::move(p->first), std::move(p->second)};
  }
  static void write(Output& out, const T& v) {
    out.push_back('[');
    json::write_string(out, v.name);
    out.push_back(',');
    json::write_opt_string(out, v.value);
    out.push_back(']');
  }
};

// --- the table -----------------------------------------------------------------

using Entry = json::Variant<Data>;

template <class V>
const V& held(const Data& d) {
  return std::get<V>(d.value);
}

// A variant holding `value` of form F.
template <class V, class F>
constexpr Entry one(ContentRule rule = ContentRule::Required) {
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
  if (rule == ContentRule::Optional) e.absent = [] { return Data(V{}); };
  e.write = [](const Data& d, Output& out) { F::write(out, held<V>(d).value); };
  return e;
}

// A variant that is its record (F::T is V).
template <class V, class F>
constexpr Entry record() {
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
  e.absent = [] { return Data(V{}); };
  return e;
}

constexpr auto kOptional = ContentRule::Optional;
using D = Data;

const std::array<Entry, Data::kVariantCount> kEntries = {
    record<D::Login, LoginForm>(),
    record<D::ChatMessage, ChatMessageForm>(),
    record<D::SwitchPermission, SwitchPermissionForm>(),
    one<D::SystemInfo, OptForm<StringForm>>(kOptional),
    one<D::ClickTime, IntForm<std::int64_t>>(),
    one<D::MouseMoveTime, IntForm<std::int64_t>>(),
    unit<D::Authorize>(),
    unit<D::Close>(),
    one<D::UserSid, OptForm<IntForm<std::uint32_t>>>(kOptional),
    one<D::OnlineStatus, OptForm<PairForm<IntForm<std::int64_t>, BoolForm>>>(kOptional),
    record<D::Config, ConfigPairForm>(),
    one<D::Options, OptForm<StringMapForm>>(kOptional),
    one<D::NatType, OptForm<IntForm<std::int32_t>>>(kOptional),
    one<D::ConfirmedKey, OptForm<PairForm<BytesForm, BytesForm>>>(kOptional),
    one<D::RawMessage, BytesForm>(),
    one<D::Socks, OptSocksForm>(kOptional),
    one<D::FS, FSForm>(),
    unit<D::Test>(),
    one<D::SyncConfig, ConfigRecordsForm>(kOptional),
    one<D::ClipboardFileEnabled, BoolForm>(),
    one<D::PrivacyModeState, PrivacyModeStateForm>(),
    unit<D::TestRendezvousServer>(),
    unit<D::Deployed>(),
    one<D::Keyboard, KeyboardForm>(),
    one<D::KeyboardResponse, KeyboardResponseForm>(),
    one<D::Mouse, MouseForm>(),
    one<D::Control, ControlForm>(),
    one<D::Theme, StringForm>(),
    one<D::Language, StringForm>(),
    unit<D::Empty>(),
    unit<D::Disconnected>(),
    one<D::DataPortableService, PortableServiceForm>(),
    one<D::SwitchSidesRequest, StringForm>(),
    record<D::SwitchSidesUuid, SwitchSidesUuidForm>(),
    unit<D::SwitchSidesBack>(),
    one<D::UrlLink, StringForm>(),
    unit<D::VoiceCallIncoming>(),
    unit<D::StartVoiceCall>(),
    one<D::VoiceCallResponse, BoolForm>(),
    one<D::CloseVoiceCall, StringForm>(),
    one<D::FileTransferLog, PairForm<StringForm, StringForm>>(),
    one<D::CmErr, StringForm>(),
    record<D::ReadJobInitResult, ReadJobInitResultForm>(),
    record<D::FileBlockFromCM, FileBlockFromCMForm>(),
    record<D::FileReadDone, FileReadDoneForm>(),
    record<D::FileReadError, FileReadErrorForm>(),
    record<D::FileDigestFromCM, FileDigestFromCMForm>(),
    record<D::AllFilesResult, AllFilesResultForm>(),
    unit<D::CheckHwcodec>(),
    one<D::VideoConnCount, OptForm<UsizeForm>>(kOptional),
    one<D::WaylandScreencastRestoreToken, PairForm<StringForm, StringForm>>(),
    one<D::HwCodecConfig, OptForm<StringForm>>(kOptional),
    one<D::RemoveTrustedDevices, ByteBufListForm>(),
    unit<D::ClearTrustedDevices>(),
    one<D::InstallOption, OptForm<PairForm<StringForm, StringForm>>>(kOptional),
    one<D::ControllingSessionCount, UsizeForm>(),
    one<D::SocksWs, OptForm<PairForm<OptSocksForm, StringForm>>>(kOptional),
    one<D::HasNoActiveConns, OptForm<BoolForm>>(kOptional),
    one<D::Whiteboard, WhiteboardForm>(),
    one<D::ControlPermissionsRemoteModify, OptForm<BoolForm>>(kOptional),
};

const json::TaggedEnum<Data> kDataEnum{"Data", "adjacently tagged enum Data", kEntries,
                                       [](const Data& d) { return d.index(); }};

}  // namespace

std::string_view Data::variant_name(std::size_t index) {
  return index < kNames.size() ? kNames[index] : std::string_view();
}

ReadResult<std::size_t> Data::variant_index(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (json::same_name(kNames[i], name)) return i;
  return std::unexpected(json::unknown_variant(name, kNames));
}

ReadResult<std::size_t> Data::read_tag(Reader& r) { return json::parse_tag(kDataEnum, r); }

ReadResult<Data> Data::parse_content(std::size_t index, Reader& r) {
  return kEntries.at(index).parse(r);
}

ReadResult<Data> Data::read_content(std::size_t index, Value&& v) {
  return kEntries.at(index).read(std::move(v));
}

void encode_message(const Data& message, Output& out) {
  json::write_tagged(kDataEnum, message, out);
}

ReadResult<Data> decode_message(std::string_view text) {
  Reader r(text);
  auto message = json::parse_tagged(kDataEnum, r);
  if (!message) return message;
  if (r.peek_ws() != -1) return r.fail(json::ErrorCode::TrailingCharacters);
  return message;
}

}  // namespace libzandorix::ipc
