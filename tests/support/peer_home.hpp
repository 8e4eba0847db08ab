#pragma once

// A private HOME for tests, so configuration and log lookups never touch the real
// user's files. `peer::use_private_home()` (peer_process.hpp) keeps one for the
// whole program; `ScopedHome` gives one test a fresh one of its own.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "temp_dir.hpp"

namespace peer {

// A fresh folder <tmp>/<prefix>-XXXXXX (mode 0700) as HOME while the object lives;
// then HOME as it was before (set or unset) and the folder removed with its contents.
// Throws when the folder cannot be made.
class ScopedHome {
 public:
  explicit ScopedHome(std::string_view prefix = "zx-home");
  ~ScopedHome();
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }

  // Points HOME at `home`, or unsets it when there is none. A ScopedHome alive
  // still puts the value it found back when it goes.
  static void set(const std::optional<std::string>& home);

 private:
  std::optional<std::string> saved_;
  test_support::TempDir dir_;
};

}  // namespace peer
