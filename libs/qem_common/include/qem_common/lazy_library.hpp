#pragma once

// The large stacks the service needs only on some paths (OpenSSL for TLS,
// libcurl for HTTP, GStreamer for WebRTC) are not linked: every function of
// theirs that we call is a small stub that jumps through a slot, and the stack
// is opened, and every slot filled, the first time one is needed. A process that
// has not yet spoken TLS, HTTP or WebRTC maps none of them, which is most of what
// it would cost to start and to stay resident.
//
// `load` opens a stack ahead of use and reports why it could not be opened. A
// stub called before any `load` opens its stack itself; when that fails, the
// process ends with the reason on stderr, as it would have at start had the
// stack been linked.

#include "qem_common/error.hpp"

namespace qem_common::lazy {

enum class Library {
  OpenSsl,      // libssl and libcrypto
  Curl,         // libcurl (after OpenSSL)
  WebRtcStack,  // GStreamer with its WebRTC, SDP and ICE libraries (after OpenSSL)
};

// Opens the library's shared objects (by their sonames, as the dynamic linker
// would at start) and binds every stub. Once done, or once failed, it stays so.
Result<void> load(Library library);

// Whether `load` has succeeded (a test's view of what the process has mapped).
bool loaded(Library library);

}  // namespace qem_common::lazy
