/*
 * Replaces HOME with a fresh folder and later puts the old state back, using one function to write
 * the variable in both directions.
 */
#include "peer_home.hpp"

#include <cstdlib>

#include "peer_process.hpp"

namespace peer {

namespace {

std::optional<std::string> current_home() {
  if (const char* h = std::getenv("HOME")) return std::string(h);
  return std::nullopt;
}

}  // namespace

// If making the folder throws, HOME has not been touched yet.
ScopedHome::ScopedHome(std::string_view prefix) : saved_(current_home()), dir_(prefix) {
  set(dir_.str());
}

// The body runs before dir_ is destroyed, so HOME no longer names the folder when it is removed.
ScopedHome::~ScopedHome() { set(saved_); }

void ScopedHome::set(const std::optional<std::string>& home) {
  if (home) {
    ::setenv("HOME", home->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

void use_private_home() {
  if (std::getenv("ZANDORIX_KEEP_HOME")) return;
  // Built on the first call that gets here and destroyed at program exit; later calls change
  // nothing.
  static ScopedHome home("zandorix-home");
}

}  // namespace peer
