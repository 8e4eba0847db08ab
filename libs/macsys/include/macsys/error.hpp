#pragma once

// The error vocabulary of every layer: the platform facilities here report it, and
// qem_common and above use the same type (qem_common/error.hpp), so an error from
// the OS boundary travels up unchanged.

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace macsys {

// The I/O error kinds that callers tell apart. The message is the exact text the
// caller shows or logs.
enum class ErrorKind {
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  BrokenPipe,
  UnexpectedEof,
  ConnectionReset,
  ConnectionRefused,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  AddrInUse,
  Unsupported,
  Other,
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;

  Error() = default;
  Error(ErrorKind k, std::string m) : kind(k), message(std::move(m)) {}
  explicit Error(std::string m) : kind(ErrorKind::Other), message(std::move(m)) {}

  // Prefixes context, keeping the kind: "open config: " + message.
  Error context(std::string_view prefix) const {
    return Error(kind, std::string(prefix) + message);
  }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> make_error(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}
inline std::unexpected<Error> make_error(std::string message) {
  return std::unexpected<Error>(Error(ErrorKind::Other, std::move(message)));
}

}  // namespace macsys

// An error logs as its message.
template <>
struct fmt::formatter<macsys::Error> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const macsys::Error& e, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
