/*
 * Builds the locations of configuration files, logs and IPC sockets from the home directory, the
 * organisation and the application name. The two names live in process-wide cells behind shared
 * mutexes and are read afresh on every call, so a rename affects later paths but not those already
 * handed out. Record files go through file_path, which places the name under config_dir and then
 * adds the extension. Without a home directory, the configuration and log functions give an empty
 * result that callers must check.
 */
#include "qem_common/config/paths.hpp"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "macsys/user_db.hpp"
#include "qem_common/json/reader.hpp"

namespace qem_common::config {

namespace {

struct SharedText {
  mutable std::shared_mutex mutex;
  std::string text;
};

// Allocated once and never destroyed, so threads still running at process exit can read it.
SharedText& app_name_cell() {
  static auto* cell = new SharedText{{}, std::string(kDefaultAppName)};
  return *cell;
}

SharedText& org_cell() {
  static auto* cell = new SharedText{{}, std::string(kDefaultOrg)};
  return *cell;
}

// Returns a copy, because a reference would be read after the lock is gone, while a setter may be
// replacing the text.
std::string read(const SharedText& cell) {
  std::shared_lock lock(cell.mutex);
  return cell.text;
}

// Joins with one "/" between the parts, added only where `left` does not already
// end with one. Unlike filesystem::path's operator/, an absolute right side does
// not replace the left.
std::string join(std::string left, std::string_view right) {
  if (left.empty() || left.back() != '/') left.push_back('/');
  left.append(right);
  return left;
}

std::string dashes_for_spaces(std::string text) {
  for (char& c : text) {
    if (c == ' ') c = '-';
  }
  return text;
}

// `from` must not be empty, or the search would match for ever. Moving past each replacement keeps
// inserted text from being searched again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

}  // namespace

std::string app_name() { return read(app_name_cell()); }

void set_app_name(std::string name) {
  auto& cell = app_name_cell();
  std::unique_lock lock(cell.mutex);
  cell.text = std::move(name);
}

std::string org() { return read(org_cell()); }

namespace paths {

// An unset or empty HOME falls back to the user database entry of the real uid, not the effective
// one.
std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  const auto& db = macsys::user_db();
  if (auto home = db.home_of(db.real_uid()); home && !home->empty()) {
    return std::filesystem::path(*home);
  }
  return std::nullopt;
}

// With organisation "a b" and application "C D" the last component is "a-b.C-D"; the dot is left
// out when either part is empty.
std::optional<std::filesystem::path> config_dir() {
  std::string org_part = dashes_for_spaces(org());
  std::string app_part = dashes_for_spaces(app_name());
  std::string bundle = org_part;
  if (!app_part.empty()) {
    if (!bundle.empty()) bundle.push_back('.');
    bundle.append(app_part);
  }

  auto home = home_dir();
  if (!home) return std::nullopt;
  std::string dir = join(join(home->native(), "Library/Application Support"), bundle);
  // A path that is not valid UTF-8 skips the replacement and so stays under Application Support.
  if (qem_common::json::is_valid_utf8(dir)) replace_all(dir, "Application Support", "Preferences");
  return std::filesystem::path(std::move(dir));
}

// An absolute path comes back unchanged, but the home directory is needed even then: without it
// the result is empty.
std::filesystem::path path(const std::filesystem::path& p) {
  auto dir = config_dir();
  if (!dir) return {};
  const std::string& rel = p.native();
  if (!rel.empty() && rel.front() == '/') return p;
  return std::filesystem::path(join(dir->native(), rel));
}

std::filesystem::path file_path(std::string_view suffix) {
  std::string name = app_name();
  name.append(suffix);
  return with_toml_extension(path(name));
}

// Appends rather than replaces an extension: "a/b.c" gives "a/b.c.toml" and "a/b/" gives
// "a/b.toml". Names "." and ".." are left alone.
std::filesystem::path with_toml_extension(const std::filesystem::path& p) {
  std::string text = p.native();
  // Trailing separators do not end the file name: "a/b/" names b.
  std::size_t end = text.find_last_not_of('/');
  if (end == std::string::npos) return p;  // empty, or the root alone
  std::size_t begin = text.find_last_of('/', end);
  begin = begin == std::string::npos ? 0 : begin + 1;
  std::string_view name(text.data() + begin, end + 1 - begin);
  if (name == ".." || name == ".") return p;
  text.resize(end + 1);
  text.append(".toml");
  return std::filesystem::path(std::move(text));
}

std::filesystem::path log_dir() {
  auto home = home_dir();
  if (!home) return {};
  return std::filesystem::path(join(home->native(), "Library/Logs/" + app_name()));
}

bool is_protected_postfix(std::string_view postfix) {
  return postfix == "_service" || postfix.starts_with("_uinput_");
}

// Protected postfixes share one directory for all users; others get one per uid, such as "-501".
std::string ipc_dir(std::uint32_t uid, std::string_view postfix) {
  std::string dir = "/tmp/" + app_name();
  if (is_protected_postfix(postfix)) return dir + "-service";
  return dir + "-" + std::to_string(uid);
}

// For postfix "_service" the path ends in "-service/ipc_service".
std::string ipc_path(std::string_view postfix) {
  std::string p = ipc_dir(macsys::user_db().effective_uid(), postfix);
  p.append("/ipc");
  p.append(postfix);
  return p;
}

}  // namespace paths

}  // namespace qem_common::config
