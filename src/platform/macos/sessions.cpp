#include "libzandorix/platform/macos/sessions.hpp"

#include <fmt/format.h>

#include <chrono>
#include <set>

#include "macsys/console_owner.hpp"
#include "macsys/process_runner.hpp"
#include "macsys/user_db.hpp"

namespace libzandorix::platform::macos {

namespace {

// Each of these programs answers at once; one that hangs must not hold the update
// thread for long.
constexpr std::chrono::milliseconds kProgramTimeout{10'000};

std::optional<macsys::ProcessOutput> run(const char* path, std::vector<std::string> args) {
  macsys::ProcessRequest request;
  request.path = path;
  request.args = std::move(args);
  request.timeout = kProgramTimeout;
  auto out = macsys::process_runner().run(request);
  if (!out) return std::nullopt;
  return std::move(*out);
}

// Invalid UTF-8 sequences become U+FFFD, so a damaged line still yields its words.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const auto cont = [&](std::size_t k) {
    return k < in.size() && (static_cast<unsigned char>(in[k]) & 0xC0) == 0x80;
  };
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = cont(i + 1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      const auto c1 = i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) : 0;
      const bool ok1 = (c == 0xE0) ? (c1 >= 0xA0 && c1 <= 0xBF)
                       : (c == 0xED) ? (c1 >= 0x80 && c1 <= 0x9F)
                                     : (c1 >= 0x80 && c1 <= 0xBF);
      len = ok1 && cont(i + 2) ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      const auto c1 = i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) : 0;
      const bool ok1 = (c == 0xF0) ? (c1 >= 0x90 && c1 <= 0xBF)
                       : (c == 0xF4) ? (c1 >= 0x80 && c1 <= 0x8F)
                                     : (c1 >= 0x80 && c1 <= 0xBF);
      len = ok1 && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(in.substr(i, len));
      i += len;
    }
  }
  return out;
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

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view first_word(std::string_view line) {
  std::size_t b = 0;
  while (b < line.size() && is_ascii_space(line[b])) ++b;
  std::size_t e = b;
  while (e < line.size() && !is_ascii_space(line[e])) ++e;
  return line.substr(b, e - b);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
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
    const std::string text = utf8_lossy(who->out);
    for (const auto line : lines_of(text)) {
      const auto name = first_word(line);
      if (name.empty()) continue;
      const auto id = run(kIdPath, {"-u", std::string(name)});
      if (!id) continue;
      const auto uid = parse_uid(trim(id->out));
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
  return utf8_lossy(*name);
}

}  // namespace libzandorix::platform::macos
