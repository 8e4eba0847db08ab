#pragma once

// The configuration store's records and the operations the rest of the system
// calls: the identity record `Config`, the network and policy record `Config2`
// (CONFIG2), the per-user local record `ConfigLocal` (CONFIG_LOCAL), option
// look-ups through the override, user and default layers, the proxy settings, the
// rendezvous server choice and the server latencies.
//
// Each live record is a process-wide value behind its own reader-writer lock,
// created on first use and never destroyed. Readers take the shared lock and copy;
// writers take the exclusive lock and store the file while still holding it.
// Lock order: CONFIG, CONFIG2, the trusted-device cache; any record lock before a
// settings map's lock, OVERRIDE_SETTINGS before DEFAULT_SETTINGS.
//
// Records are stored from a copy: sealing applies to the written copy only. The
// single-field setters return false when a change was made in memory but could not
// be written (logged); `Config2::set` tells whether the record changed.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qem_common/config/identity.hpp"
#include "qem_common/config/key_pair.hpp"
#include "qem_common/config/paths.hpp"
#include "qem_common/config/record_file.hpp"
#include "qem_common/config/settings.hpp"
#include "qem_common/config/toml_form.hpp"
#include "qem_common/config/trusted_device.hpp"
#include "qem_common/error.hpp"
#include "qem_common/secret.hpp"

namespace qem_common::config {

// A live record and its lock.
template <class R>
struct GuardedRecord {
  mutable std::shared_mutex mutex;
  R value;
};

// Default rendezvous port, appended to a server text that has no ":".
inline constexpr std::uint16_t kRendezvousPort = 21116;

// The device's identity record, kept as CONFIG and stored in <APP_NAME>.toml: the
// device ID (in memory; persisted only sealed, as enc_id), the permanent-password
// storage and its salt, the Ed25519 key pair and the key-confirmed flags.
class Config {
 public:
  std::string id;
  std::string enc_id;
  Secret password;  // permanent-password storage (see permanent_password.hpp)
  std::string salt;
  KeyPair key_pair;
  bool key_confirmed = false;
  std::map<std::string, bool, std::less<>> keys_confirmed;

  bool operator==(const Config&) const = default;

  // The record as the trace line shows it: password, salt and key pair masked.
  std::string debug_text() const;

  // The file record (empty suffix); defaults on any failure. The file's `id` key is
  // read but never written.
  static Config load();
  // Writes a prepared copy: invalid password storage cleared (logged), a plain
  // password sealed (the file's sealed text kept when it still opens to it),
  // storage sealed under another machine's key kept as it is, the ID sealed into
  // enc_id and `id` left out. False when the file was not written, or a secret
  // could not be sealed (the file then keeps that secret's previous stored text).
  static bool store(const Config& record);
  // A copy of CONFIG.
  static Config get();
  // Replaces CONFIG and stores it when `record` differs in any field; true then.
  // Empties the key-pair cache when the new pair differs from the cached one.
  static bool set(Config record);
  static bool get_key_confirmed();
  // Changes key_confirmed and stores; false empties keys_confirmed.
  static void set_key_confirmed(bool confirmed);

  // Device ID. `generate_id` reads "allow-hostname-as-id" of BUILTIN_SETTINGS and
  // stores nothing; `get_id` makes, sets and stores one when the ID is empty.
  static std::optional<std::string> generate_id();
  static std::optional<std::string> id_from_mac();
  static std::string get_id();
  static void set_id(std::string id);

  // The device key pair: the cached one, else the file's, else a new pair that a
  // detached thread stores into CONFIG.
  static KeyPair get_key_pair();

  // Permanent password (see permanent_password.hpp for the stored forms).
  // Checks `record`'s storage, turning a legacy sealed password into its plain text.
  static Result<void> check_password_storage(Config& record);
  // True when the change was accepted (also when nothing had to change); false when
  // changes are disabled, the hash form cannot be made, or the record could not be
  // stored. An accepted change of the storage clears the trusted devices.
  static bool set_permanent_password(std::string_view password);
  static std::pair<Secret, std::string> get_permanent_password_storage_and_salt();
  static bool has_permanent_password();
  static bool has_preset_permanent_password();
  static bool is_permanent_password_preset();
  static std::pair<std::string, std::string> get_preset_password();
  // The salt, made (32 characters) and stored first when empty.
  static std::string get_salt();
  static void set_salt(std::string salt);
  static bool is_permanent_password_change_disabled();
  static bool is_unlock_pin_disabled();

  // The file form.
  static std::optional<Config> from_toml(const TomlTable& document);
  TomlTable to_toml() const;

  // Paths (the rules live in `paths`).
  static std::filesystem::path path(const std::filesystem::path& p) { return paths::path(p); }
  static std::filesystem::path file_path(std::string_view suffix) {
    return paths::file_path(suffix);
  }
  static std::filesystem::path log_dir() { return paths::log_dir(); }
  static std::string ipc_dir(std::uint32_t uid, std::string_view postfix) {
    return paths::ipc_dir(uid, postfix);
  }
  static std::string ipc_path(std::string_view postfix) { return paths::ipc_path(postfix); }

  // True only when BUILTIN_SETTINGS holds "register-device" = "N".
  static bool is_device_registration_disabled();

  // The server to use now as "host:port": FIXED_RENDEZVOUS_SERVER, the option
  // "custom-rendezvous-server", FALLBACK_RENDEZVOUS_SERVER, Config2's
  // rendezvous_server, the first candidate; ":21116" appended when the text has
  // no ":".
  static std::string get_rendezvous_server();
  // The candidates, never empty: a fixed, custom or fallback server alone, else (with
  // a serial above 3) the pieces of the option "rendezvous-servers" that contain a
  // ".", else the built-in server.
  static std::vector<std::string> get_rendezvous_servers();
  // Records a latency in microseconds (-1: failed probe) and moves Config2's
  // rendezvous_server to the fastest positive one, storing it. False when that
  // store failed.
  static bool record_server_latency(std::string host, std::int64_t latency);
  static void reset_server_latencies();
  // The largest recorded latency (signed), 0 when none is recorded.
  static std::int64_t max_server_latency();
};

struct Socks5Server {
  std::string proxy;
  std::string username;
  Secret password;  // plain in memory, sealed in the file

  Socks5Server() = default;
  Socks5Server(std::string proxy_url, std::string user, Secret pass)
      : proxy(std::move(proxy_url)), username(std::move(user)), password(std::move(pass)) {}

  bool operator==(const Socks5Server&) const = default;
};

class Config2 {
 public:
  std::string rendezvous_server;
  std::int32_t nat_type = 0;
  std::int32_t serial = 0;
  Secret unlock_pin;            // plain in memory, sealed in the file
  std::string trusted_devices;  // already sealed; written as held
  std::optional<Socks5Server> socks;
  OptionMap options;

  bool operator==(const Config2&) const = default;

  // The file record (suffix "2"), texts exactly as stored (still sealed).
  static Config2 load();
  // Seals the secrets of a copy (keeping the file's sealed text of a secret that did
  // not change) and writes it. False when the file was not written, or a secret
  // could not be sealed (the file then keeps that secret's previous stored text).
  static bool store(const Config2& record);
  // (Re)builds CONFIG2 from the file: opens the secrets and, when one was found in
  // plain text, stores the record so the file holds it sealed. Runs on first use.
  static void init_global();
  static Config2 get();
  // Replaces CONFIG2 and stores it when `record` differs in any field; true then.
  static bool set(Config2 record);

  // Options (override map, then the user's options, then the default map).
  static std::string get_option(std::string_view key);
  static OptionMap get_options();
  static bool set_option(std::string key, std::string value);
  static bool set_options(OptionMap options);

  // The effective proxy: from OVERRIDE_SETTINGS when it holds "proxy-url", else
  // Config2's socks, else from DEFAULT_SETTINGS when it holds "proxy-url".
  static std::optional<Socks5Server> get_socks();
  // Changes the user's proxy (ignored while OVERRIDE_SETTINGS holds "proxy-url").
  static bool set_socks(std::optional<Socks5Server> socks);

  static std::int32_t get_nat_type();
  static bool set_nat_type(std::int32_t nat_type);
  // The stored serial, but at least 3.
  static std::int32_t get_serial();
  static bool set_serial(std::int32_t serial);

  // Unlock PIN: the empty text while "disable-unlock-pin" is "Y" (and no change).
  static std::string get_unlock_pin();
  static void set_unlock_pin(std::string pin);

  // Trusted devices (see trusted_device.hpp).
  static std::vector<TrustedDevice> get_trusted_devices();
  static void set_trusted_devices(std::vector<TrustedDevice> devices);
  static void remove_trusted_devices(const std::vector<std::string>& hwids);
  static std::string get_trusted_devices_json();

  // The file form.
  static std::optional<Config2> from_toml(const TomlTable& document);
  TomlTable to_toml() const;
};

// The live Config (initialised on first use: loaded, password storage checked, the
// ID opened from enc_id or made anew).
GuardedRecord<Config>& CONFIG();

// The live Config2 and its reader-writer lock. get_option answers from a copy of
// the option layers merged once per change, so every writer of the record must
// count its change: the only mutable access is a Writer, which counts it as it
// takes the lock (before anything changes, as a reader that sees the count then
// waits for the lock and merges what the writer left). A writer that changes no
// option costs the readers one merge more, never a stale answer.
class LiveConfig2 {
 public:
  // The shared lock and a read-only view, for as long as it lives.
  class Reader {
   public:
    explicit Reader(const LiveConfig2& live) : lock_(live.mutex_), value_(&live.value_) {}
    const Config2& operator*() const { return *value_; }
    const Config2* operator->() const { return value_; }

   private:
    std::shared_lock<std::shared_mutex> lock_;
    const Config2* value_;
  };

  // The exclusive lock and the mutable record, for as long as it lives; taking it
  // counts a change of the options.
  class Writer {
   public:
    explicit Writer(LiveConfig2& live);
    Config2& operator*() const { return *value_; }
    Config2* operator->() const { return value_; }

   private:
    std::unique_lock<std::shared_mutex> lock_;
    Config2* value_;
  };

  LiveConfig2() = default;
  LiveConfig2(const LiveConfig2&) = delete;
  LiveConfig2& operator=(const LiveConfig2&) = delete;

  Reader read() const { return Reader(*this); }
  Writer write() { return Writer(*this); }

 private:
  mutable std::shared_mutex mutex_;
  Config2 value_;
};

// The live Config2 (created by Config2::init_global on first use).
LiveConfig2& CONFIG2();

class ConfigLocal {
 public:
  std::string remote_id;
  std::string kb_layout_type;
  std::array<std::int32_t, 4> size{};
  std::vector<std::string> fav;
  OptionMap options;
  OptionMap ui_flutter;

  bool operator==(const ConfigLocal&) const = default;

  static ConfigLocal load();
  static bool store(const ConfigLocal& record);
  // Local options (OVERRIDE_LOCAL_SETTINGS, the record's options,
  // DEFAULT_LOCAL_SETTINGS).
  static std::string get_option(std::string_view key);
  static bool set_option(std::string key, std::string value);

  static std::optional<ConfigLocal> from_toml(const TomlTable& document);
  TomlTable to_toml() const;
};

// The live ConfigLocal, loaded from the file on first use (loading never writes).
GuardedRecord<ConfigLocal>& CONFIG_LOCAL();

// Servers that would take precedence in the rendezvous choice. Nothing sets them
// in this system; they are consulted where the choice says.
struct GuardedText {
  mutable std::shared_mutex mutex;
  std::string text;
  std::string get() const;
};
GuardedText& FIXED_RENDEZVOUS_SERVER();
GuardedText& FALLBACK_RENDEZVOUS_SERVER();

// Latencies in microseconds by server text, as the latency test measured them.
std::map<std::string, std::int64_t> SERVER_LATENCIES_snapshot();

namespace test_hooks {
// Puts the process-wide configuration state back to how a new process starts:
// CONFIG2 and CONFIG_LOCAL are read again from the files at next use, the settings
// maps hold their initial entries, no latency is recorded, no fixed or fallback
// server is set. Tests only.
void reset_config_state();
}  // namespace test_hooks

}  // namespace qem_common::config
