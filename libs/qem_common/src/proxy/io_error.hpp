/*
 * Turns a Boost.Asio error code into the library's Error: known codes get their matching kind, the
 * rest become Other, and the text is the code's own message.
 */
#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "qem_common/error.hpp"

namespace qem_common::detail {

// A socket error as the system's general error: its kind and its text.
inline Error io_error(const boost::system::error_code& ec) {
  namespace e = boost::asio::error;
  ErrorKind kind = ErrorKind::Other;
  // The comparison covers the category as well as the number, so Asio's own eof is not confused
  // with a system error of equal value.
  if (ec == e::connection_refused) kind = ErrorKind::ConnectionRefused;
  else if (ec == e::connection_reset) kind = ErrorKind::ConnectionReset;
  else if (ec == e::eof) kind = ErrorKind::UnexpectedEof;
  else if (ec == e::broken_pipe) kind = ErrorKind::BrokenPipe;
  else if (ec == e::timed_out) kind = ErrorKind::TimedOut;
  else if (ec == e::address_in_use) kind = ErrorKind::AddrInUse;
  else if (ec == e::access_denied) kind = ErrorKind::PermissionDenied;
  else if (ec == e::address_family_not_supported || ec == e::invalid_argument)
    kind = ErrorKind::InvalidInput;
  return Error(kind, ec.message());
}

}  // namespace qem_common::detail
