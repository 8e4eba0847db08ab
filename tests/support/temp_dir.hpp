#pragma once

// A private temporary folder for one test, removed with everything in it when the
// object goes, and whole-file reads and writes.

#include <filesystem>
#include <string>
#include <string_view>

namespace test_support {

class TempDir {
 public:
  // <system temporary folder>/<prefix>-XXXXXX, mode 0700; throws when it cannot be made.
  explicit TempDir(std::string_view prefix = "zx-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The folder, or `child` inside it, as text.
  std::string str(const std::string& child = "") const {
    return child.empty() ? path_.string() : (path_ / child).string();
  }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Writes a file inside the folder and returns its path.
  std::filesystem::path write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// The whole content of a file, "" when it cannot be read.
std::string read_file(const std::filesystem::path& p);
// Replaces the content of a file (binary, no conversion).
void write_file(const std::filesystem::path& p, std::string_view content);

}  // namespace test_support
