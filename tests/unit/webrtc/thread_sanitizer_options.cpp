// For the thread-sanitizer pass: GStreamer, GLib, libnice and OpenSSL are not
// built with the sanitizer. Their reference counts and queues hand messages,
// promises and buffers between their threads and ours through atomics the
// sanitizer cannot see, so every object that crosses looks raced. Accesses made
// inside those libraries are ignored; every access our own code makes, on any
// thread, is still checked. The other test binaries keep the default.
extern "C" const char* __tsan_default_options();
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
