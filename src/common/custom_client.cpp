/*
 * Applies a signed customisation file to the process's settings. Given the executable's path, it
 * reads custom.txt from the neighbouring Resources folder, decodes the base64 text, checks the
 * signature against the public key and parses the JSON object inside. Settings are touched just
 * after all of that has succeeded. The object may rename the application, fill default and
 * override maps through the key tables, and leave its other string values as client presets. The
 * maps are shared by the whole process and are meant to be filled during single-threaded start-up.
 */
#include "libzandorix/common/custom_client.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <system_error>

#include "macsys/unique_fd.hpp"
#include "qem_common/ascii.hpp"
#include "qem_common/config/identity.hpp"
#include "qem_common/config/paths.hpp"
#include "qem_common/json/reader.hpp"
#include "qem_common/log.hpp"
#include "qem_common/password_security/password_security.hpp"
#include "zandorix/build_settings.hpp"

namespace libzandorix::common {
namespace {

constexpr std::string_view kLogTarget = "libzandorix::common";
// A custom.txt is a few kilobytes; anything near this is not one.
constexpr std::size_t kMaxCustomFileBytes = 4 * 1024 * 1024;
constexpr std::size_t kPublicKeyBytes = crypto_sign_PUBLICKEYBYTES;  // 32

namespace config = qem_common::config;
namespace json = qem_common::json;
namespace ps = qem_common::password_security;
using config::SettingsMap;

// The spelling here, underscore or dash, is the one a value is stored under; table_of derives the
// dashed spelling used for lookup.
constexpr std::array<std::string_view, 29> kDisplayKeys = {
    "view_only",
    "show_monitors_toolbar",
    "collapse_toolbar",
    "show_remote_cursor",
    "follow_remote_cursor",
    "follow_remote_window",
    "zoom-cursor",
    "show_quality_monitor",
    "disable_audio",
    "enable-file-copy-paste",
    "disable_clipboard",
    "lock_after_session_end",
    "privacy_mode",
    "touch-mode",
    "i444",
    "reverse_mouse_wheel",
    "swap-left-right-mouse",
    "displays_as_individual_windows",
    "use_all_my_displays_for_the_remote_session",
    "view_style",
    "terminal-persistent",
    "scroll_style",
    "edge-scroll-edge-thickness",
    "image_quality",
    "custom_image_quality",
    "custom-fps",
    "codec-preference",
    "sync-init-clipboard",
    "trackpad-speed"};

constexpr std::array<std::string_view, 49> kLocalKeys = {
    "theme", "lang", "enable-confirm-closing-tabs", "enable-open-new-connections-in-tabs",
    "use-texture-render", "allow-d3d-render", "sync-ab-with-recent-sessions", "sync-ab-tags",
    "filter-ab-by-intersection", "remote-menubar-drag-left", "remote-menubar-drag-right",
    "hideAbTagsPanel", "remoteMenubarState", "peer-sorting", "peer-tab-index", "peer-tab-order",
    "peer-tab-visible", "peer-card-ui-type", "current-ab-name", "disable-floating-window",
    "floating-window-size", "floating-window-untouchable", "floating-window-transparency",
    "floating-window-svg", "keep-screen-on", "keep-awake-during-outgoing-sessions",
    "disable-group-panel", "disable-discovery-panel", "pre-elevate-service",
    "allow-remote-cm-modification", "allow-sync-clipboard-between-sessions", "enable-check-update",
    "printer-incomming-job-action", "allow-printer-auto-print", "printer-selected-name",
    "allow-auto-record-outgoing", "hide-recording-button", "video-save-directory",
    "enable-tcp-punch", "enable-udp-punch", "enable-ipv6-punch", "enable-port-forward-mux",
    "enable-webrtc", "relay-fallback-delay", "touch-mode", "show-virtual-mouse",
    "show-virtual-joystick",
    // The option that sends the user interface's HTTP requests through the main library.
    "ui-http-via-main-library", "allow-ask-for-note"};

constexpr std::array<std::string_view, 60> kGeneralKeys = {
    "access-mode",
    "enable-keyboard",
    "enable-clipboard",
    "enable-file-transfer",
    "enable-camera",
    "enable-terminal",
    "enable-remote-printer",
    "enable-audio",
    "enable-tunnel",
    "enable-remote-restart",
    "enable-record-session",
    "enable-block-input",
    "enable-privacy-mode",
    "allow-scope-violation-close",
    "allow-scope-violation-alarm",
    "allow-remote-config-modification",
    "allow-numeric-one-time-password",
    "enable-lan-discovery",
    "direct-server",
    "direct-access-port",
    "whitelist",
    "id-whitelist",
    "allow-auto-disconnect",
    "auto-disconnect-timeout",
    "allow-only-conn-window-open",
    "allow-auto-record-incoming",
    "windows-service-video-save-directory",
    "enable-abr",
    "allow-remove-wallpaper",
    "allow-always-software-render",
    "enable-hwcodec",
    "approve-mode",
    "verification-method",
    "temporary-password-length",
    "proxy-url",
    "proxy-username",
    "proxy-password",
    "custom-rendezvous-server",
    "api-server",
    "key",
    "allow-websocket",
    "preset-address-book-name",
    "preset-address-book-tag",
    "preset-address-book-alias",
    "preset-address-book-password",
    "preset-address-book-note",
    "preset-device-username",
    "preset-device-name",
    "preset-note",
    "enable-directx-capture",
    "enable-android-software-encoding-half-scale",
    "enable-trusted-devices",
    "relay-server",
    "ice-servers",
    "disable-udp",
    "allow-insecure-tls-fallback",
    "keep-awake-during-incoming-sessions",
    "allow-auto-update",
    "allow-kcp-congestion-control",
    "allow-webrtc-congestion-control"};

// Values for these keys go to the same built-in map whether they arrive as defaults or as
// overrides.
constexpr std::array<std::string_view, 36> kBuiltinKeys = {
    "display-name",
    "avatar",
    "preset-device-group-name",
    "preset-user-name",
    "preset-strategy-name",
    "remove-preset-password-warning",
    "hide-general-settings",
    "hide-security-settings",
    "hide-network-settings",
    "hide-server-settings",
    "hide-proxy-settings",
    "hide-remote-printer-settings",
    "hide-websocket-settings",
    "hide-stop-service",
    "hide-username-on-card",
    "hide-help-cards",
    "default-connect-password",
    "hide-tray",
    "one-way-clipboard-redirection",
    "allow-logon-screen-password",
    "allow-deep-link-password",
    "allow-deep-link-server-settings",
    "one-way-file-transfer",
    "allow-https-21114",
    "allow-hostname-as-id",
    "register-device",
    "hide-powered-by-me",
    "main-window-always-on-top",
    "file-transfer-max-files",
    "disable-change-permanent-password",
    "disable-change-id",
    "disable-unlock-pin",
    "use-raw-tcp-for-api",
    "enable-perm-change-in-accept-window",
    "hide-elevate-button-in-accept-window",
    "allow-command-line-settings-when-settings-disabled"};

std::string replaced(std::string_view text, char from, char to) {
  std::string out(text);
  for (char& c : out) {
    if (c == from) c = to;
  }
  return out;
}

// Maps the dashed spelling to the listed one, so "view_only" is found under "view-only". Of two
// keys with the same dashed form, the first listed is kept.
template <std::size_t N>
config::OptionMap table_of(const std::array<std::string_view, N>& keys) {
  config::OptionMap table;
  for (std::string_view key : keys) table.emplace(replaced(key, '_', '-'), std::string(key));
  return table;
}

// The executable's path, from the kernel's link for this process.
std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

// Missing is kept apart from Failed because a client without a custom file is normal and must not
// log an error.
enum class ReadOutcome { Missing, Failed, Read };

// Appends to `out`, which should start empty because its size counts towards the limit. On Failed
// it may hold part of the file, so use it after Read alone.
ReadOutcome read_text(const std::filesystem::path& path, std::string& out) {
  const macsys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Failed;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal that interrupts the read is no failure; the same read is made again.
    if (n < 0 && errno == EINTR) continue;
    // The negative case is tested first, so the cast never sees -1. The limit is checked before
    // appending: a file of exactly 4 MiB passes, one byte more fails.
    if (n < 0 || out.size() + static_cast<std::size_t>(n) > kMaxCustomFileBytes) {
      return ReadOutcome::Failed;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return json::is_valid_utf8(out) ? ReadOutcome::Read : ReadOutcome::Failed;
}

// Why `name` cannot be the application name, or nothing when it can: it names a
// folder of the configuration and log paths and a part of the IPC socket paths.
std::optional<std::string_view> unusable_app_name(std::string_view name) {
  if (name.empty()) return "it is empty";
  if (name == "." || name == "..") return "it names a relative folder";
  // Read as unsigned, the bytes of non-ASCII UTF-8 characters are 0x80 and up and pass; as signed
  // values they would fall below 0x20 and be refused.
  for (unsigned char c : name) {
    if (c == '/') return "it contains \"/\"";
    if (c == 0) return "it contains a NUL character";
    if (c < 0x20 || c == 0x7f) return "it contains a control character";
  }
  return std::nullopt;
}

// A setting waiting to be written, under the spelling it will be stored with.
struct Pending {
  std::string key;
  std::string value;
};

}  // namespace

// Display values that store_custom_settings writes when called for defaults. The map is created on
// first use and never destroyed, so references to it stay valid until the process ends.
SettingsMap& DEFAULT_DISPLAY_SETTINGS() {
  static auto* m = config::new_empty_settings_map();
  return *m;
}

// Counterpart of DEFAULT_DISPLAY_SETTINGS for values that come from the override section.
SettingsMap& OVERRIDE_DISPLAY_SETTINGS() {
  static auto* m = config::new_empty_settings_map();
  return *m;
}

// Built once from the four lists, on first use; callers share the one read-only instance.
const CustomKeyTables& custom_key_tables() {
  static const auto* tables = new CustomKeyTables{table_of(kDisplayKeys), table_of(kLocalKeys),
                                                  table_of(kGeneralKeys), table_of(kBuiltinKeys)};
  return *tables;
}

// Sorts each string setting into a pending list by the table that knows its key, then writes the
// lists to the maps. `override_maps` picks the override or the default variant of the display,
// local and general maps. Anything but a non-empty object changes nothing.
void store_custom_settings(const json::Value& settings, const CustomKeyTables& tables,
                           bool override_maps) {
  if (!settings.is_object() || settings.as_object().empty()) return;
  // Ascending byte order of the keys; of a key given twice the later one counts.
  std::map<std::string, const json::Value*> entries;
  // The pointers lead into `settings`, which the caller keeps alive for the whole call.
  for (const auto& member : settings.as_object()) entries[std::string(member.key)] = &member.value;

  std::vector<Pending> display, local, general, builtin;
  for (const auto& [key, value] : entries) {
    // Values must be JSON strings: "30" is taken, while a bare 30 or true is skipped without a
    // message.
    if (!value->is_string()) continue;
    const std::string v(value->as_string());
    // The first table that knows the key wins, so "touch-mode", listed for both display and local,
    // goes to display. Lookup uses the key exactly as given: "view-only" is found and stored as
    // "view_only", whereas "view_only" matches no table key and takes the last branch.
    if (auto it = tables.display.find(key); it != tables.display.end()) {
      display.push_back({it->second, v});
    } else if (auto it = tables.local.find(key); it != tables.local.end()) {
      local.push_back({it->second, v});
    } else if (auto it = tables.general.find(key); it != tables.general.end()) {
      general.push_back({it->second, v});
    } else if (auto it = tables.builtin.find(key); it != tables.builtin.end()) {
      builtin.push_back({it->second, v});
    } else {
      // With no table to tell where the key belongs, it goes to all four lists in both spellings:
      // "a_b-c" is stored as "a_b_c" and "a-b-c". A key without either sign is simply written
      // twice with the same value.
      const std::string dashes = replaced(key, '_', '-');
      const std::string underscores = replaced(dashes, '-', '_');
      for (auto* list : {&display, &local, &general, &builtin}) {
        list->push_back({underscores, v});
        list->push_back({dashes, v});
      }
    }
  }

  // Start-up is single-threaded; each map takes its own write lock in the order
  // display, local, general, built-in.
  SettingsMap& display_map =
      override_maps ? OVERRIDE_DISPLAY_SETTINGS() : DEFAULT_DISPLAY_SETTINGS();
  SettingsMap& local_map =
      override_maps ? config::OVERRIDE_LOCAL_SETTINGS() : config::DEFAULT_LOCAL_SETTINGS();
  SettingsMap& general_map =
      override_maps ? config::OVERRIDE_SETTINGS() : config::DEFAULT_SETTINGS();
  const std::pair<SettingsMap*, std::vector<Pending>*> targets[] = {
      {&display_map, &display},
      {&local_map, &local},
      {&general_map, &general},
      {&config::BUILTIN_SETTINGS(), &builtin},
  };
  for (const auto& [map, pending] : targets) {
    for (auto& p : *pending) map->set(std::move(p.key), std::move(p.value));
  }
}

void read_custom_client(std::string_view text) {
  read_custom_client(text, zandorix::build::kCustomClientPublicKey);
}

// Each check returns early with a logged error, so text that fails to decode, verify or parse
// leaves the settings as they were.
void read_custom_client(std::string_view text, std::string_view public_key_base64) {
  auto signed_message = ps::base64_decode(text);
  if (!signed_message) {
    ZLOG_ERROR(kLogTarget, "Failed to decode custom client config");
    return;
  }
  auto public_key = ps::base64_decode(public_key_base64);
  // crypto_sign_open gets a bare pointer and reads exactly this many bytes, so a shorter key would
  // be read past its end.
  if (!public_key || public_key->size() != kPublicKeyBytes) {
    ZLOG_ERROR(kLogTarget, "Failed to parse public key of custom client");
    return;
  }
  // sodium_init returns 1 when the library is already initialised, so just a negative result is a
  // failure. The size test keeps the subtraction below from wrapping around.
  if (sodium_init() < 0 || signed_message->size() < crypto_sign_BYTES) {
    ZLOG_ERROR(kLogTarget, "Failed to dec custom client config");
    return;
  }
  // The signature takes the first 64 bytes and the message follows, so 200 signed bytes need a
  // buffer of 136.
  std::string message(signed_message->size() - crypto_sign_BYTES, '\0');
  unsigned long long message_len = 0;
  if (crypto_sign_open(reinterpret_cast<unsigned char*>(message.data()), &message_len,
                       reinterpret_cast<const unsigned char*>(signed_message->data()),
                       signed_message->size(),
                       reinterpret_cast<const unsigned char*>(public_key->data())) != 0) {
    ZLOG_ERROR(kLogTarget, "Failed to dec custom client config");
    return;
  }
  message.resize(static_cast<std::size_t>(message_len));

  json::Value root;
  bool parsed = false;
  if (json::is_valid_utf8(message)) {
    json::Reader reader(message);
    // The root must be an object, since as_object is called on it below. After the value, -1 means
    // that nothing but white space was left, so trailing text makes the parse fail.
    if (reader.peek_ws() == '{') {
      if (auto value = reader.parse_value(); value && reader.peek_ws() == -1) {
        root = std::move(*value);
        parsed = true;
      }
    }
  }
  if (!parsed) {
    ZLOG_ERROR(kLogTarget, "Failed to parse custom client config");
    return;
  }

  // Key to value; of a key given twice the later one counts.
  // The values stay in `root`, which outlives the map.
  std::map<std::string, const json::Value*> entries;
  for (const auto& member : root.as_object())
    entries.insert_or_assign(std::string(member.key), &member.value);
  // Hands out an entry and removes it, so the last loop sees just the keys that no step before it
  // has claimed. The pointer stays valid because it leads into `root`, not into the map.
  const auto take = [&entries](const char* key) -> const json::Value* {
    auto it = entries.find(key);
    if (it == entries.end()) return nullptr;
    const json::Value* v = it->second;
    entries.erase(it);
    return v;
  };

  // A name that is not a string is ignored without a message, and as `take` has removed it, it
  // does not become a preset either.
  if (const json::Value* name = take("app-name"); name && name->is_string()) {
    if (auto why = unusable_app_name(name->as_string())) {
      ZLOG_ERROR(kLogTarget, "Ignoring the custom client app-name because {}; keeping \"{}\"", *why,
                 config::app_name());
    } else {
      config::set_app_name(std::string(name->as_string()));
    }
  }
  const CustomKeyTables& tables = custom_key_tables();
  if (const json::Value* defaults = take("default-settings"))
    store_custom_settings(*defaults, tables, false);
  if (const json::Value* overrides = take("override-settings"))
    store_custom_settings(*overrides, tables, true);
  // What remains are keys without a meaning of their own here; those with string values become
  // client presets.
  for (const auto& [key, value] : entries) {
    if (value->is_string()) {
      config::CLIENT_PRESET_SETTINGS().set(key, std::string(value->as_string()));
    }
  }
  // The decoded text can carry passwords, for example a preset address book password, so it is
  // overwritten once the settings have been copied out. The early returns above do not pass here.
  ps::wipe(message);
}

void load_custom_client_from(const std::filesystem::path& executable) {
  load_custom_client_from(executable, zandorix::build::kCustomClientPublicKey);
}

void load_custom_client_from(const std::filesystem::path& executable,
                             std::string_view public_key_base64) {
  const std::filesystem::path folder = executable.parent_path();
  // A bare file name has no folder to search from, so nothing is loaded.
  if (folder.empty()) return;
  // The file sits beside the executable's folder, not in it: "/A/MacOS/app" leads to
  // "/A/MacOS/../Resources/custom.txt", that is "/A/Resources/custom.txt".
  const std::filesystem::path file = folder / "../Resources" / "custom.txt";
  std::string text;
  switch (read_text(file, text)) {
    case ReadOutcome::Missing:
      return;
    case ReadOutcome::Failed:
      ZLOG_ERROR(kLogTarget, "Failed to read custom client config");
      return;
    case ReadOutcome::Read:
      break;
  }
  // White space around the text, such as a final line break, is cut off before it reaches the
  // base64 decoder.
  read_custom_client(qem_common::trim_ascii_space(text), public_key_base64);
}

void load_custom_client() {
  if (auto exe = current_executable()) load_custom_client_from(*exe);
}

}  // namespace libzandorix::common
