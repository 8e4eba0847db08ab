#include "libzandorix/platform/macos/sessions.hpp"

#include <fmt/format.h>

#include <chrono>
#include <set>

#include "macsys/console_owner.hpp"
#include "macsys/process_runner.hpp"
#include "macsys/user_db.hpp"
#include "qem_common/ascii.hpp"
#include "qem_common/utf8.hpp"

namespace libzandorix::platform::macos {

namespace {

// Each of these programs answers at once; one that hangs must not hold the update
// thread for long.
constexpr std::chrono::milliseconds kProgramTimeout{10'000};

std::optional<macsys::ProcessOutput> run(const char* path, std::vector<std::string> args) {
  auto out = macsys::run_program(path, std::move(args), kProgramTimeout);
  if (!out) return std::nullopt;
  return std::move(*out);
}

// Lines end at a line feed; a carriage return before it is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view first_word(std::string_view line) {
  std::size_t b = 0;
  while (b < line.size() && qem_common::is_ascii_space(line[b])) ++b;
  std::size_t e = b;
  while (e < line.size() && !qem_common::is_ascii_space(line[e])) ++e;
  return line.substr(b, e - b);
}

bool has_gui_domain(std::uint32_t uid) {
  const auto out = run(kLaunchctlPath, {"print", fmt::format("gui/{}", uid)});
  return out && out->status == 0;
}

}  // namespace

std::optional<std::uint32_t> parse_uid(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::vector<std::uint32_t> gui_session_uids() {
  std::set<std::uint32_t> uids;
  if (const auto who = run(kWhoPath, {})) {
    const std::string text = qem_common::lossy_utf8(who->out);
    for (const auto line : lines_of(text)) {
      const auto name = first_word(line);
      if (name.empty()) continue;
      const auto id = run(kIdPath, {"-u", std::string(name)});
      if (!id) continue;
      const auto uid = parse_uid(qem_common::trim_ascii_space(id->out));
      if (!uid || uids.contains(*uid)) continue;
      if (has_gui_domain(*uid)) uids.insert(*uid);
    }
  }
  if (const auto owner = parse_uid(console_owner("-n"))) {
    if (*owner == 0 || has_gui_domain(*owner)) uids.insert(*owner);
  }
  if (uids.empty()) uids.insert(0);
  return {uids.begin(), uids.end()};
}

std::string console_owner(std::string_view flag) {
  // The owner is read from the device itself: parsing a listing program's output,
  // found through the search path, would let PATH decide whom the update trusts.
  const auto uid = macsys::console_owner_uid();
  if (!uid) return {};
  if (flag == "-n") return fmt::format("{}", *uid);
  auto name = macsys::user_db().name_of(*uid);
  if (!name || name->empty()) return fmt::format("{}", *uid);
  return qem_common::lossy_utf8(*name);
}

}  // namespace libzandorix::platform::macos
