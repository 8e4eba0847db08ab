#include <sys/stat.h>

#include <mutex>

#include "macsys/console_owner.hpp"
#include "zandorix/build_settings.hpp"

namespace macsys {

namespace {

struct ConsoleSetting {
  std::mutex mutex;
  std::string path = zandorix::build::kConsoleDevicePath;
};

ConsoleSetting& setting() {
  static auto* s = new ConsoleSetting;
  return *s;
}

}  // namespace

std::string console_device_path() {
  auto& s = setting();
  std::lock_guard lock(s.mutex);
  return s.path;
}

void set_console_device_path(std::string path) {
  auto& s = setting();
  std::lock_guard lock(s.mutex);
  s.path = std::move(path);
}

std::optional<std::uint32_t> console_owner_uid() {
  const std::string path = console_device_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(st.st_uid);
}

}  // namespace macsys
