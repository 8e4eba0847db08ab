// What the WebRTC stack keeps for the life of the process, for the leak check of
// the sanitizer pass: GStreamer's DTLS element holds the process's one certificate
// and its OpenSSL state, and GLib and GStreamer keep their type and start-up
// blocks. None of these libraries is built with frame pointers, so a report names
// only the library. This binary runs no TLS code of ours, so naming OpenSSL here
// hides nothing of ours; the other test binaries use tests/lsan.supp alone.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so.3\n"
         "leak:libssl.so.3\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libgstreamer-1.0.so\n"
         "leak:libnice.so\n";
}
