// A private HOME for test programs.
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace {

struct PrivateHome {
  PrivateHome() {
    if (std::getenv("ZANDORIX_KEEP_HOME")) return;
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() /
               ("zandorix-home-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec) {
      path = dir;
      ::setenv("HOME", dir.c_str(), 1);
    }
  }
  ~PrivateHome() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

}  // namespace

namespace peer {
void use_private_home() { static PrivateHome home; }
}  // namespace peer
