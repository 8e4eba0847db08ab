#include <pwd.h>
#include <unistd.h>

#include <string>

#include "qem_common/log.hpp"

namespace {

constexpr std::string_view kLogTarget = "service";

std::string effective_user_name() {
  struct passwd pw {};
  struct passwd* result = nullptr;
  char buffer[4096];
  if (getpwuid_r(geteuid(), &pw, buffer, sizeof buffer, &result) != 0 || result == nullptr) {
    return "Unknown";
  }
  return pw.pw_name;
}

}  // namespace

int main(int /*argc*/, char** /*argv*/) {
  ZLOG_INFO(kLogTarget, "Username: {}", effective_user_name());
  return 0;
}
