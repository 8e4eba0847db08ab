#include "macsys/os_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace macsys {

namespace {

// The kind names of the structured form, finer than ErrorKind.
std::string_view kind_name(int err) {
  switch (err) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EEXIST:
      return "AlreadyExists";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case EPIPE:
      return "BrokenPipe";
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case EINVAL:
      return "InvalidInput";
    case ETIMEDOUT:
      return "TimedOut";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case ELOOP:
      return "FilesystemLoop";
    case EROFS:
      return "ReadOnlyFilesystem";
    case EAGAIN:
      return "WouldBlock";
    case EINTR:
      return "Interrupted";
    case ENOSPC:
      return "StorageFull";
    case ENAMETOOLONG:
      return "InvalidFilename";
    default:
      return "Uncategorized";
  }
}

}  // namespace

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

std::string os_error_debug(int err) {
  return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", err, kind_name(err),
                     std::strerror(err));
}

ErrorKind os_error_kind(int err) {
  switch (err) {
    case ENOENT:
      return ErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return ErrorKind::PermissionDenied;
    case EEXIST:
      return ErrorKind::AlreadyExists;
    case ECONNREFUSED:
      return ErrorKind::ConnectionRefused;
    case ECONNRESET:
      return ErrorKind::ConnectionReset;
    case EPIPE:
      return ErrorKind::BrokenPipe;
    case EADDRINUSE:
      return ErrorKind::AddrInUse;
    case EINVAL:
      return ErrorKind::InvalidInput;
    case ETIMEDOUT:
      return ErrorKind::TimedOut;
    default:
      return ErrorKind::Other;
  }
}

Error os_error(int err) { return {os_error_kind(err), os_error_text(err)}; }

}  // namespace macsys
