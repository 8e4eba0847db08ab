// The TOML parser's compiled part, built into the service instead of loaded as a
// shared library. Like that library it is built without sanitizer
// instrumentation (see CMakeLists.txt): our checks are for our code, and the
// parser is fed only what parse_toml lets through.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
