/*
 * Answers questions about the machine from /proc, /sys and /etc/os-release. Files are read whole
 * by read_fact_file; cpuinfo_blocks splits /proc/cpuinfo into key and value pairs per processor,
 * and the processor queries pick their fields from those blocks. Nothing is cached, so each query
 * reads its source again. Except for processors, which falls back to sysconf, queries report
 * absent or unparsable data as an error.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>

#include "macsys/system_facts.hpp"
#include "macsys/unique_fd.hpp"

namespace macsys {

namespace {

constexpr std::size_t kMaxFactFile = 1 << 20;  // bytes; /proc/cpuinfo of a large machine

// A small system file, whole (links are followed: /etc/os-release is one);
// refuses anything but a regular file and stops at kMaxFactFile.
Result<std::string> read_fact_file(const char* path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO before the file type check below can refuse
  // it.
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return make_error(fmt::format("{}: {}", path, std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return make_error(fmt::format("{}: not a regular file", path));
  std::string text;
  char buf[4096];
  // Reads to end of file instead of relying on st_size, which is 0 for files in /proc.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(fmt::format("{}: {}", path, std::strerror(errno)));
    }
    if (n == 0) break;
    // Checked before appending, so text never exceeds the limit; exactly 1048576 bytes still pass.
    if (text.size() + static_cast<std::size_t>(n) > kMaxFactFile)
      return make_error(fmt::format("{}: too large", path));
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// The result is a view into the caller's buffer and must not outlive it. Newlines are cut at the
// end only, where sysfs values carry one.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The "key : value" lines of /proc/cpuinfo, one block per logical processor.
std::vector<std::vector<std::pair<std::string, std::string>>> cpuinfo_blocks() {
  std::vector<std::vector<std::pair<std::string, std::string>>> blocks;
  auto text = read_fact_file("/proc/cpuinfo");
  // An unreadable file looks the same to callers as one without processors: no blocks.
  if (!text) return blocks;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Splits at the first colon, so a value may contain more of them; blank lines have none and
    // are skipped.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = trim(line.substr(0, colon));
    const auto value = trim(line.substr(colon + 1));
    if (key == "processor") blocks.emplace_back();
    // Lines before the first processor key belong to no block and are dropped.
    if (!blocks.empty()) blocks.back().emplace_back(std::string(key), std::string(value));
  }
  return blocks;
}

// The first match wins; null means the key is absent. The pointer is into block and valid only
// while that lives.
const std::string* field(const std::vector<std::pair<std::string, std::string>>& block,
                         std::string_view key) {
  for (const auto& [k, v] : block)
    if (k == key) return &v;
  return nullptr;
}

template <class T>
Result<T> parse_number(std::string_view text, const char* what) {
  T v{};
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Only the leading digits have to parse; text after the number is ignored, while a number too
  // large for T is an error.
  if (ec != std::errc{} || p == text.data())
    return make_error(fmt::format("{}: not a number", what));
  return v;
}

class LinuxSystemFacts final : public SystemFacts {
 public:
  std::vector<ProcessorInfo> processors() const override {
    std::vector<ProcessorInfo> out;
    for (const auto& block : cpuinfo_blocks()) {
      const std::string* brand = field(block, "model name");
      out.push_back(ProcessorInfo{brand ? *brand : std::string()});
    }
    if (out.empty()) {
      // Architectures whose cpuinfo has no processor blocks still count processors.
      const long n = ::sysconf(_SC_NPROCESSORS_CONF);
      // If sysconf fails it returns -1, the loop does not run and the list stays empty.
      for (long i = 0; i < n; ++i) out.push_back(ProcessorInfo{});
    }
    return out;
  }

  Result<std::uint64_t> cpu_frequency_hz() const override {
    constexpr const char* kPath = "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq";
    auto text = read_fact_file(kPath);
    if (!text) return std::unexpected(text.error());
    auto khz = parse_number<std::uint64_t>(trim(*text), kPath);
    if (!khz) return std::unexpected(khz.error());
    // The file holds kHz: 3600000 becomes 3600000000 Hz.
    return *khz * 1000;
  }

  Result<std::uint64_t> registry_max_frequency_mhz() const override {
    const auto blocks = cpuinfo_blocks();
    if (blocks.empty()) return make_error(std::string("no processor in /proc/cpuinfo"));
    const std::string* mhz = field(blocks.front(), "cpu MHz");
    if (!mhz) return make_error(std::string("no cpu MHz in /proc/cpuinfo"));
    const auto dot = mhz->find('.');
    // Drops the fraction without rounding: 2399.998 gives 2399. Without a dot, dot is npos and
    // substr keeps the whole text.
    return parse_number<std::uint64_t>(std::string_view(*mhz).substr(0, dot), "cpu MHz");
  }

  Result<std::int64_t> physical_cpu() const override {
    // Hardware threads of a core share both ids, and core ids repeat between packages, so distinct
    // pairs are counted: 2 packages with 4 cores of 2 threads make 16 blocks but 8 pairs.
    std::set<std::pair<std::string, std::string>> cores;
    for (const auto& block : cpuinfo_blocks()) {
      const std::string* package = field(block, "physical id");
      const std::string* core = field(block, "core id");
      if (!package || !core) return make_error(std::string("no core ids in /proc/cpuinfo"));
      cores.emplace(*package, *core);
    }
    if (cores.empty()) return make_error(std::string("no processor in /proc/cpuinfo"));
    return static_cast<std::int64_t>(cores.size());
  }

  Result<std::string> os_product_version() const override {
    auto text = read_fact_file("/etc/os-release");
    if (!text) return std::unexpected(text.error());
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      auto line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (!line.starts_with("VERSION_ID=")) continue;
      // 11 is the length of VERSION_ID= including the equals sign.
      line.remove_prefix(11);
      // The quotes are optional: "12" and 12 both give 12. The size check keeps a lone quote from
      // matching as both ends.
      if (line.size() >= 2 && line.front() == '"' && line.back() == '"')
        line = line.substr(1, line.size() - 2);
      return std::string(line);
    }
    return make_error(std::string("no VERSION_ID in /etc/os-release"));
  }
};

}  // namespace

const SystemFacts& real_system_facts() {
  static auto* facts = new LinuxSystemFacts;
  return *facts;
}

}  // namespace macsys
