/*
 * Reads a machine id of 32 hex digits from a file, /etc/machine-id by default, and returns it in
 * the form of a UUID. The file is read again at each call, and content that does not fit becomes
 * an InvalidData error.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "macsys/machine_uid.hpp"

namespace macsys {
namespace {

constexpr std::size_t kMachineIdDigits = 32;
// A machine-id file is one line; anything much longer is not one.
constexpr std::streamsize kMaxReadBytes = 256;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

class MachineIdFileSource final : public MachineUidSource {
 public:
  explicit MachineIdFileSource(std::filesystem::path file) : file_(std::move(file)) {}

  Result<std::string> platform_uuid() override {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return make_error(file_.string() + ": " + std::strerror(errno));
    std::string text(static_cast<std::size_t>(kMaxReadBytes), '\0');
    in.read(text.data(), kMaxReadBytes);
    // Reading a short file sets the stream's fail state, which is expected; gcount tells how many
    // bytes arrived.
    text.resize(static_cast<std::size_t>(in.gcount()));
    // Only trailing blanks and line ends are dropped. A leading space or a second line makes the
    // check below fail.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
      text.pop_back();
    }
    if (text.size() != kMachineIdDigits || !std::all_of(text.begin(), text.end(), is_hex_digit)) {
      return make_error(ErrorKind::InvalidData, file_.string() + " holds no machine id");
    }
    // 8-4-4-4-12, upper case, as the platform prints its UUID.
    std::string uuid;
    // 32 digits and 4 hyphens.
    uuid.reserve(36);
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Indexes count input digits, not output characters. 0123456789abcdef0123456789abcdef
      // becomes 01234567-89AB-CDEF-0123-456789ABCDEF.
      if (i == 8 || i == 12 || i == 16 || i == 20) uuid.push_back('-');
      char c = text[i];
      uuid.push_back(c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return uuid;
  }

 private:
  std::filesystem::path file_;
};

}  // namespace

std::unique_ptr<MachineUidSource> create_machine_uid_source() {
  return create_machine_uid_source("/etc/machine-id");
}

std::unique_ptr<MachineUidSource> create_machine_uid_source(std::filesystem::path machine_id_file) {
  return std::make_unique<MachineIdFileSource>(std::move(machine_id_file));
}

}  // namespace macsys
