/*
 * Represents one message as a std::variant over small wrapper structs, so the alternative held
 * tells which message it is and its `value`, where it has one, carries the payload. The wrappers
 * sit in their own namespace and are aliased inside the outer struct, which pairs the variant with
 * a table of names in the same order. The record macro at the end is given that struct and the
 * stem portable_service.
 */
#pragma once

// The content of Data::DataPortableService, an adjacently tagged enum of eleven
// variants. The service neither creates nor acts on these messages; they are
// carried with their exact form.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "libzandorix/ipc/records/record_io.hpp"
#include "qem_common/json/values.hpp"

namespace libzandorix::ipc {

namespace portable_service_variants {

using Bytes = qem_common::json::Bytes;

struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Pong {
  bool operator==(const Pong&) const = default;
};
struct AuthToken {
  std::string value;
  bool operator==(const AuthToken&) const = default;
};
struct AuthResult {
  bool value = false;
  bool operator==(const AuthResult&) const = default;
};
// An empty optional and a count of 0 are different values and compare unequal.
struct ConnCount {
  std::optional<std::uint64_t> value;
  bool operator==(const ConnCount&) const = default;
};
struct Mouse {
  // Elements are told apart by position alone; the two trailing bools share a type, so swapping
  // them still compiles.
  std::tuple<Bytes, std::int32_t, std::string, std::uint32_t, bool, bool> value;
  bool operator==(const Mouse&) const = default;
};
struct Pointer {
  std::tuple<Bytes, std::int32_t> value;
  bool operator==(const Pointer&) const = default;
};
// Distinct from the keyboard record's ipc::Key; inside DataPortableService the alias hides that
// one.
struct Key {
  Bytes value;
  bool operator==(const Key&) const = default;
};
struct RequestStart {
  bool operator==(const RequestStart&) const = default;
};
struct WillClose {
  bool operator==(const WillClose&) const = default;
};
struct CmShowElevation {
  bool value = false;
  bool operator==(const CmShowElevation&) const = default;
};

}  // namespace portable_service_variants

struct DataPortableService {
  using Bytes = portable_service_variants::Bytes;

  using Ping = portable_service_variants::Ping;
  using Pong = portable_service_variants::Pong;
  using AuthToken = portable_service_variants::AuthToken;
  using AuthResult = portable_service_variants::AuthResult;
  using ConnCount = portable_service_variants::ConnCount;
  using Mouse = portable_service_variants::Mouse;
  using Pointer = portable_service_variants::Pointer;
  using Key = portable_service_variants::Key;
  using RequestStart = portable_service_variants::RequestStart;
  using WillClose = portable_service_variants::WillClose;
  using CmShowElevation = portable_service_variants::CmShowElevation;

  using Value = std::variant<Ping, Pong, AuthToken, AuthResult, ConnCount, Mouse, Pointer, Key,
                             RequestStart, WillClose, CmShowElevation>;
  // Default construction holds Ping, the first alternative.
  Value value;

  static constexpr std::string_view kEnumName = "DataPortableService";
  // Same order as the alternatives of Value: index 4 is ConnCount in both. A new variant must take
  // the same position in each list, and the array size must grow with it.
  static constexpr std::array<std::string_view, 11> kNames = {
      "Ping",    "Pong", "AuthToken",    "AuthResult", "ConnCount",      "Mouse",
      "Pointer", "Key",  "RequestStart", "WillClose",  "CmShowElevation"};
  bool operator==(const DataPortableService&) const = default;
};

LIBZANDORIX_IPC_RECORD_IO(DataPortableService, portable_service)

}  // namespace libzandorix::ipc
