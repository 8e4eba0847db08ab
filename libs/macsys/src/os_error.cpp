/*
 * Turns errno values into the library's errors and texts. A single table, searched by known, maps
 * an errno both to the ErrorKind callers branch on and to the finer name os_error_debug prints.
 * os_error joins the two halves, kind and text, into one Error. An errno missing from the table
 * still yields a usable result, with the fallback kind and strerror's message.
 */
#include "macsys/os_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace macsys {

namespace {

// What callers tell apart of an errno: the kind, and the finer name the
// structured form shows. Values not listed are Other / Uncategorized.
struct KnownErrno {
  int err;
  ErrorKind kind;
  std::string_view name;
};

// Several rows have kind Other but a name of their own: EADDRNOTAVAIL gives Other from
// os_error_kind, yet prints as AddrNotAvailable in os_error_debug.
constexpr KnownErrno kKnown[] = {
    {ENOENT, ErrorKind::NotFound, "NotFound"},
    {EACCES, ErrorKind::PermissionDenied, "PermissionDenied"},
    {EPERM, ErrorKind::PermissionDenied, "PermissionDenied"},
    {EEXIST, ErrorKind::AlreadyExists, "AlreadyExists"},
    {ECONNREFUSED, ErrorKind::ConnectionRefused, "ConnectionRefused"},
    {ECONNRESET, ErrorKind::ConnectionReset, "ConnectionReset"},
    {EPIPE, ErrorKind::BrokenPipe, "BrokenPipe"},
    {EADDRINUSE, ErrorKind::AddrInUse, "AddrInUse"},
    {EADDRNOTAVAIL, ErrorKind::Other, "AddrNotAvailable"},
    {EINVAL, ErrorKind::InvalidInput, "InvalidInput"},
    {ETIMEDOUT, ErrorKind::TimedOut, "TimedOut"},
    {ENOTDIR, ErrorKind::Other, "NotADirectory"},
    {EISDIR, ErrorKind::Other, "IsADirectory"},
    {ENOTEMPTY, ErrorKind::Other, "DirectoryNotEmpty"},
    {ELOOP, ErrorKind::Other, "FilesystemLoop"},
    {EROFS, ErrorKind::Other, "ReadOnlyFilesystem"},
    {EAGAIN, ErrorKind::Other, "WouldBlock"},
    {EINTR, ErrorKind::Other, "Interrupted"},
    {ENOSPC, ErrorKind::Other, "StorageFull"},
    {ENAMETOOLONG, ErrorKind::Other, "InvalidFilename"},
};

// The result points into the static table, so it never dangles; null means the errno is not
// listed.
const KnownErrno* known(int err) {
  for (const KnownErrno& k : kKnown) {
    if (k.err == err) return &k;
  }
  return nullptr;
}

}  // namespace

std::string os_error_text(int err) { return os_error_text(std::strerror(err), err); }

std::string os_error_text(std::string_view message, int code) {
  return fmt::format("{} (os error {})", message, code);
}

std::string os_error_debug(int err) {
  const KnownErrno* k = known(err);
  // Doubled braces are fmt's escape for literal ones; ENOENT starts with Os { code: 2, kind:
  // NotFound.
  return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", err,
                     k != nullptr ? k->name : std::string_view("Uncategorized"),
                     std::strerror(err));
}

ErrorKind os_error_kind(int err) {
  const KnownErrno* k = known(err);
  return k != nullptr ? k->kind : ErrorKind::Other;
}

Error os_error(int err) { return {os_error_kind(err), os_error_text(err)}; }

}  // namespace macsys
