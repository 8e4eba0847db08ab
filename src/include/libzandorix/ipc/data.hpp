/*
 * Defines the value that carries one IPC message: a struct around a std::variant in which each
 * kind of message has a type of its own, so the kind is known from the type alone. The position of
 * a type in Variant is its number, and that number links the steps of encoding and decoding:
 * variant_name turns it into the tag, variant_index and read_tag turn a tag back into it, and
 * parse_content and read_content use it to choose the content to read. Content that arrives before
 * its tag cannot be typed yet, which is why there is a buffered route beside the direct one.
 */
#pragma once

// Data: the IPC message, one value per frame, written as adjacently tagged JSON
// {"t": variant name, "c": content}. The 60 variants are the alternatives of
// Data::Variant in number order; each alternative is its own type, named after the
// variant, so `std::get<Data::ClickTime>(msg.value).value` reads a ClickTime.
//
// Only Connection::send and Connection::next turn messages into JSON and back
// (through encode_message and decode_message below).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "libzandorix/ipc/data_config.hpp"
#include "libzandorix/ipc/data_nested.hpp"
#include "libzandorix/ipc/data_records.hpp"
#include "qem_common/json/error.hpp"
#include "qem_common/json/output.hpp"
#include "qem_common/json/reader.hpp"
#include "qem_common/json/shared_bytes.hpp"
#include "qem_common/json/values.hpp"

namespace libzandorix::ipc {

using qem_common::json::Bytes;
using qem_common::json::SharedBytes;
using qem_common::json::StringMap;

struct Data {
// Makes an empty struct for a message that is only its tag. The types must differ even though they
// hold nothing, because is() and get() select by type. Two values of the same one are equal, as
// there is no member to compare.
#define LIBZANDORIX_IPC_UNIT(Name)                \
  struct Name {                                   \
    bool operator==(const Name&) const = default; \
  };
// Takes the payload type as variadic arguments because the preprocessor splits at commas:
// std::optional<std::pair<std::int64_t, bool>> arrives as two arguments, and __VA_ARGS__ joins
// them again. The braces after value start numbers at 0, bools at false, and strings, lists and
// optionals empty.
#define LIBZANDORIX_IPC_ONE(Name, ...)            \
  struct Name {                                   \
    __VA_ARGS__ value{};                          \
    bool operator==(const Name&) const = default; \
  };

  using Login = ipc::Login;  // 0
  // Written out rather than made by the macro, since its member is called text; code that reads it
  // uses get<ChatMessage>().text and not .value.
  struct ChatMessage {       // 1
    std::string text;
    bool operator==(const ChatMessage&) const = default;
  };
  struct SwitchPermission {  // 2
    std::string name;
    bool enabled = false;
    bool operator==(const SwitchPermission&) const = default;
  };
  // Payload types that share a variant's name need the ipc:: prefix: within the generated struct
  // FS, a plain FS would mean the struct being defined. An optional payload keeps "none" apart
  // from zero or empty: UserSid can hold nothing or 0, while ClickTime holds a number in either
  // case.
  LIBZANDORIX_IPC_ONE(SystemInfo, std::optional<std::string>)                      // 3
  LIBZANDORIX_IPC_ONE(ClickTime, std::int64_t)                                     // 4
  LIBZANDORIX_IPC_ONE(MouseMoveTime, std::int64_t)                                 // 5
  LIBZANDORIX_IPC_UNIT(Authorize)                                                  // 6
  LIBZANDORIX_IPC_UNIT(Close)                                                      // 7
  LIBZANDORIX_IPC_ONE(UserSid, std::optional<std::uint32_t>)                       // 8
  LIBZANDORIX_IPC_ONE(OnlineStatus, std::optional<std::pair<std::int64_t, bool>>)  // 9
  struct Config {                                                                  // 10
    // Within Data, plain Config is this name and value pair. The configuration record of the same
    // name is ipc::Config, which SyncConfig carries as the first half of ConfigRecords.
    std::string name;
    // No value and an empty string are different states here and compare unequal, so test
    // has_value() rather than the text's length.
    std::optional<std::string> value;
    bool operator==(const Config&) const = default;
  };
  // An absent map and a present but empty one are likewise distinct.
  LIBZANDORIX_IPC_ONE(Options, std::optional<StringMap>)                                   // 11
  LIBZANDORIX_IPC_ONE(NatType, std::optional<std::int32_t>)                                // 12
  LIBZANDORIX_IPC_ONE(ConfirmedKey, std::optional<std::pair<Bytes, Bytes>>)                // 13
  LIBZANDORIX_IPC_ONE(RawMessage, Bytes)                                                   // 14
  LIBZANDORIX_IPC_ONE(Socks, std::optional<ipc::Socks5Server>)                             // 15
  LIBZANDORIX_IPC_ONE(FS, ipc::FS)                                                         // 16
  LIBZANDORIX_IPC_UNIT(Test)                                                               // 17
  LIBZANDORIX_IPC_ONE(SyncConfig, std::optional<ipc::ConfigRecords>)                       // 18
  LIBZANDORIX_IPC_ONE(ClipboardFileEnabled, bool)                                          // 19
  LIBZANDORIX_IPC_ONE(PrivacyModeState, ipc::PrivacyModeStateContent)                      // 20
  LIBZANDORIX_IPC_UNIT(TestRendezvousServer)                                               // 21
  LIBZANDORIX_IPC_UNIT(Deployed)                                                           // 22
  LIBZANDORIX_IPC_ONE(Keyboard, ipc::DataKeyboard)                                         // 23
  LIBZANDORIX_IPC_ONE(KeyboardResponse, ipc::DataKeyboardResponse)                         // 24
  LIBZANDORIX_IPC_ONE(Mouse, ipc::DataMouse)                                               // 25
  LIBZANDORIX_IPC_ONE(Control, ipc::DataControl)                                           // 26
  LIBZANDORIX_IPC_ONE(Theme, std::string)                                                  // 27
  LIBZANDORIX_IPC_ONE(Language, std::string)                                               // 28
  LIBZANDORIX_IPC_UNIT(Empty)                                                              // 29
  LIBZANDORIX_IPC_UNIT(Disconnected)                                                       // 30
  LIBZANDORIX_IPC_ONE(DataPortableService, ipc::DataPortableService)                       // 31
  LIBZANDORIX_IPC_ONE(SwitchSidesRequest, std::string)                                     // 32
  using SwitchSidesUuid = ipc::SwitchSidesUuid;                                            // 33
  // Variants declared with using, such as the one above, Login and 42 to 47, are the records
  // themselves, so their fields are read without a .value step. Wrapped ones need it: for a
  // ReadDir request, get<Data::FS>() gives the wrapper, its .value the ipc::FS, and the .value of
  // that the inner variant.
  LIBZANDORIX_IPC_UNIT(SwitchSidesBack)                                                    // 34
  LIBZANDORIX_IPC_ONE(UrlLink, std::string)                                                // 35
  LIBZANDORIX_IPC_UNIT(VoiceCallIncoming)                                                  // 36
  LIBZANDORIX_IPC_UNIT(StartVoiceCall)                                                     // 37
  LIBZANDORIX_IPC_ONE(VoiceCallResponse, bool)                                             // 38
  LIBZANDORIX_IPC_ONE(CloseVoiceCall, std::string)                                         // 39
  LIBZANDORIX_IPC_ONE(FileTransferLog, std::pair<std::string, std::string>)                // 40
  LIBZANDORIX_IPC_ONE(CmErr, std::string)                                                  // 41
  using ReadJobInitResult = ipc::ReadJobInitResult;                                        // 42
  using FileBlockFromCM = ipc::FileBlockFromCM;                                            // 43
  using FileReadDone = ipc::FileReadDone;                                                  // 44
  using FileReadError = ipc::FileReadError;                                                // 45
  using FileDigestFromCM = ipc::FileDigestFromCM;                                          // 46
  using AllFilesResult = ipc::AllFilesResult;                                              // 47
  // SocksWs below has two levels of "none": the whole pair may be absent, or the pair may be
  // present with its string but without a proxy. Check the outer optional before looking at the
  // inner one.
  LIBZANDORIX_IPC_UNIT(CheckHwcodec)                                                       // 48
  LIBZANDORIX_IPC_ONE(VideoConnCount, std::optional<std::uint64_t>)                        // 49
  LIBZANDORIX_IPC_ONE(WaylandScreencastRestoreToken, std::pair<std::string, std::string>)  // 50
  LIBZANDORIX_IPC_ONE(HwCodecConfig, std::optional<std::string>)                           // 51
  LIBZANDORIX_IPC_ONE(RemoveTrustedDevices, std::vector<SharedBytes>)                      // 52
  LIBZANDORIX_IPC_UNIT(ClearTrustedDevices)                                                // 53
  LIBZANDORIX_IPC_ONE(InstallOption, std::optional<std::pair<std::string, std::string>>)   // 54
  LIBZANDORIX_IPC_ONE(ControllingSessionCount, std::uint64_t)                              // 55
  LIBZANDORIX_IPC_ONE(
      SocksWs, std::optional<std::pair<std::optional<ipc::Socks5Server>, std::string>>)  // 56
  LIBZANDORIX_IPC_ONE(HasNoActiveConns, std::optional<bool>)                             // 57
  LIBZANDORIX_IPC_ONE(Whiteboard, ipc::WhiteboardContent)                                // 58
  LIBZANDORIX_IPC_ONE(ControlPermissionsRemoteModify, std::optional<bool>)               // 59
#undef LIBZANDORIX_IPC_UNIT
#undef LIBZANDORIX_IPC_ONE

  using Variant = std::variant<
      Login, ChatMessage, SwitchPermission, SystemInfo, ClickTime, MouseMoveTime, Authorize, Close,
      UserSid, OnlineStatus, Config, Options, NatType, ConfirmedKey, RawMessage, Socks, FS, Test,
      SyncConfig, ClipboardFileEnabled, PrivacyModeState, TestRendezvousServer, Deployed, Keyboard,
      KeyboardResponse, Mouse, Control, Theme, Language, Empty, Disconnected, DataPortableService,
      SwitchSidesRequest, SwitchSidesUuid, SwitchSidesBack, UrlLink, VoiceCallIncoming,
      StartVoiceCall, VoiceCallResponse, CloseVoiceCall, FileTransferLog, CmErr, ReadJobInitResult,
      FileBlockFromCM, FileReadDone, FileReadError, FileDigestFromCM, AllFilesResult, CheckHwcodec,
      VideoConnCount, WaylandScreencastRestoreToken, HwCodecConfig, RemoveTrustedDevices,
      ClearTrustedDevices, InstallOption, ControllingSessionCount, SocksWs, HasNoActiveConns,
      Whiteboard, ControlPermissionsRemoteModify>;

  // Written as a literal instead of being taken from Variant, so that the assertion below has
  // something independent to compare with.
  static constexpr std::size_t kVariantCount = 60;
  // Stops the build when an alternative is added or dropped without changing the count. It does
  // not notice two alternatives trading places: the total stays 60 while their numbers, and so the
  // names looked up by number, shift.
  static_assert(std::variant_size_v<Variant> == kVariantCount);

  // Holds exactly one alternative at a time; assigning another destroys the old content together
  // with any reference get() returned to it.
  Variant value;

  // A default Data is a default Login, the first alternative, with index 0. It is not a blank
  // message, and is<Empty>() is false for it.
  Data() = default;
  // Lets a variant be passed where a Data is wanted: encode_message(Data::Close{}, out) builds the
  // message on the way. Excluding Data itself leaves copying and moving to the ordinary
  // constructors; otherwise this template could compete for a non-const Data, being a closer match
  // than const Data&. A complete Variant is accepted too.
  template <class T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, Data>)Data(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit from any variant

  // The number from the list above, for instance 4 for a ClickTime and 59 for a
  // ControlPermissionsRemoteModify.
  std::size_t index() const { return value.index(); }
  // The tag follows from the position alone, so reordering Variant changes which name a message
  // reports.
  std::string_view name() const { return variant_name(value.index()); }
  // T has to be one of the alternatives or the call does not compile: is<Data::FS>() is valid,
  // is<ipc::FS>() is not, because that type is only the wrapper's payload.
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  // Throws std::bad_variant_access when another alternative is held, so check with is() first or
  // branch on index().
  template <class T>
  const T& get() const {
    return std::get<T>(value);
  }
  // Allows the content to be edited or moved out in place. It cannot change which variant is held;
  // assign to value for that.
  template <class T>
  T& get() {
    return std::get<T>(value);
  }

  // Compares the kind before the content: ClickTime{5} and MouseMoveTime{5} are unequal although
  // both hold 5.
  bool operator==(const Data&) const = default;

  // The variant's name, which is also its tag on the wire ("Login" for 0).
  static std::string_view variant_name(std::size_t index);
  // The number of a variant name (exact, case-sensitive); any other name is an
  // unknown-variant error listing the 60 names.
  static qem_common::json::ReadResult<std::size_t> variant_index(std::string_view name);
  // The ':' after the tag key and the tag (a name, or {"Name":null}); the number.
  static qem_common::json::ReadResult<std::size_t> read_tag(qem_common::json::Reader& r);
  // The content of variant `index` read from the text at the reader's position.
  static qem_common::json::ReadResult<Data> parse_content(std::size_t index,
                                                          qem_common::json::Reader& r);
  // The content of variant `index` converted from the buffered content.
  static qem_common::json::ReadResult<Data> read_content(std::size_t index,
                                                         qem_common::json::Value&& v);
};

// Appends the JSON text of one message: {"t":name} or {"t":name,"c":content}.
void encode_message(const Data& message, qem_common::json::Output& out);
// Decodes the JSON text of one message (the frame's payload, already checked as
// UTF-8): the object form with "t" and "c" in either order, or [name, content].
// Trailing text other than whitespace is refused.
qem_common::json::ReadResult<Data> decode_message(std::string_view text);

}  // namespace libzandorix::ipc
