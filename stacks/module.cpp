// What the module itself carries besides the areas' code: the stamp the program
// checks before it uses any table, and OpenSSL's first initialisation.

#include <openssl/crypto.h>

#ifndef ZANDORIX_STACKS_BUILD_STAMP
#error "ZANDORIX_STACKS_BUILD_STAMP is the text both halves are built with"
#endif

extern "C" {
__attribute__((visibility("default"))) extern const char zandorix_stacks_build_stamp[];
const char zandorix_stacks_build_stamp[] = ZANDORIX_STACKS_BUILD_STAMP;
}

namespace {
// The WebRTC stack's DTLS threads are never joined and may still hold OpenSSL
// state while the exit handlers run; OpenSSL's own clean-up at exit would free
// that state under them, and the process's exit reclaims it anyway. This has to
// be OpenSSL's first initialisation: the module's constructor runs before any
// code of the stacks that link OpenSSL themselves (libcurl, GStreamer) is reached.
[[maybe_unused]] const bool kNoOpenSslCleanupAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}  // namespace
