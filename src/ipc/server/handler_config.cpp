// The handler's configuration group: configuration reads and writes, options,
// NAT type, online status, the confirmed key, proxy settings, the configuration
// sync and the trusted devices.

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <sodium.h>

#include "handler_internal.hpp"
#include "libzandorix/common/common.hpp"
#include "libzandorix/common/probes.hpp"
#include "libzandorix/ipc/server/restart_check.hpp"
#include "libzandorix/privacy_mode/privacy_mode.hpp"
#include "libzandorix/qems_http/sync.hpp"
#include "libzandorix/rendezvous_mediator/rendezvous_mediator.hpp"
#include "libzandorix/server/audio_service.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/config/password_security_temporary.hpp"
#include "qem_common/log.hpp"
#include "qem_common/password_security/password_security.hpp"

namespace libzandorix::ipc::detail {

namespace {

constexpr std::string_view kLogTarget = "libzandorix::ipc";

namespace cfg = qem_common::config;

// Writes the words "true" and "false", unlike the "Y" and "N" that the permanent-password keys
// answer with, so a reader has to know which form its key uses.
std::string bool_to_string(bool b) { return b ? "true" : "false"; }

// The separator goes between items only: {"a", "b"} with "," gives "a,b", one item gives just
// itself, and an empty list gives an empty string.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

qem_common::json::Bytes to_bytes(std::string_view s) {
  return qem_common::json::Bytes(s.begin(), s.end());
}

// The value that a read of configuration key `name` answers.
std::optional<std::string> config_value(std::string_view name) {
  if (name == "id") return cfg::Config::get_id();
  if (name == "salt") return cfg::Config::get_salt();
  // Has a value only when the server flag is set or this is a custom client. Otherwise the answer
  // carries no value at all, which the asker can tell apart from "false".
  if (name == "hide_cm") {
    if (qems_http::sync::server_flag() || common::is_custom_client()) {
      return bool_to_string(qem_common::password_security::is_hide_cm_allowed());
    }
    return std::nullopt;
  }
  if (name == "unlock-pin") return cfg::Config2::get_unlock_pin();
  if (name == "fingerprint") {
    // Until the key is confirmed the question is answered without a value. Further down, pk refers
    // into pair, so pair has to stay alive until the fingerprint has been computed.
    if (!cfg::Config::get_key_confirmed()) return std::nullopt;
    const auto pair = cfg::Config::get_key_pair();
    const auto& pk = pair.public_key;
    return common::pk_to_fingerprint(
        std::span(reinterpret_cast<const std::uint8_t*>(pk.data()), pk.size()));
  }
  if (name == "trusted-devices") return cfg::Config2::get_trusted_devices_json();
  if (name == "voice-call-input") return server::audio_service::get_voice_call_input_device();
  // The server in use comes first, followed by the full list, so it may appear twice: with "a" in
  // use and the list {"a", "b"} the answer is "a,a,b". The comma is written even when the list is
  // empty, giving "a,".
  if (name == "rendezvous_server") {
    return cfg::Config::get_rendezvous_server() + "," +
           join(cfg::Config::get_rendezvous_servers(), ",");
  }
  if (name == "rendezvous_servers") return join(cfg::Config::get_rendezvous_servers(), ",");
  if (name == "temporary-password") return qem_common::password_security::get_temporary_password();
  if (name == "permanent-password-set") return cfg::Config::has_permanent_password() ? "Y" : "N";
  if (name == "permanent-password-is-preset") {
    return cfg::Config::is_permanent_password_preset() ? "Y" : "N";
  }
  // Both parts travel in one string, split by a newline: storage first, then salt. Reserving the
  // full length up front keeps the appends from reallocating and leaving partial copies behind in
  // freed memory. The separate copy of the salt is wiped once it has been appended.
  if (name == "permanent-password-storage-and-salt") {
    auto [storage, salt] = cfg::Config::get_permanent_password_storage_and_salt();
    std::string out;
    out.reserve(storage.size() + 1 + salt.size());
    out.append(storage.view());
    out += '\n';
    out += salt;
    qem_common::password_security::wipe(salt);
    return out;
  }
  // An unknown name is answered like a known one that has no value, so the asker cannot tell the
  // two apart.
  return std::nullopt;
}

// A message without a value is a read and is answered under the same name. A message with a value
// is a write, and only a write of "permanent-password" gets a reply; a peer that writes another
// name must not wait for one.
boost::asio::awaitable<void> handle_config(Data::Config& msg, Connection& conn) {
  const std::string& name = msg.name;
  if (!msg.value) {
    std::optional<std::string> value = config_value(name);
    {
      // A named value, never a temporary, inside co_await: g++ 12 may destroy a
      // temporary of a co_await expression twice. Keep it even where it looks redundant.
      Data out = Data::Config{name, std::move(value)};
      co_await reply(conn, out);
    }
    co_return;
  }
  // A reference into the message, so the wipe and the moves below act on the message's own string
  // and not on a copy.
  std::string& value = *msg.value;
  if (name == "permanent-password") {
    // A disabled change answers "N", the same as a failed one; only the log line tells them apart.
    if (cfg::Config::is_permanent_password_change_disabled()) {
      ZLOG_WARN(kLogTarget, "Changing permanent password is disabled");
      {
        Data out = Data::Config{name, std::string("N")};
        co_await reply(conn, out);
      }
      co_return;
    }
    // The message's copy of the password is wiped before the reply is awaited, so it does not stay
    // in memory while this coroutine is suspended.
    const bool ok = cfg::Config::set_permanent_password(value);
    qem_common::password_security::wipe(value);
    {
      Data out = Data::Config{name, std::string(ok ? "Y" : "N")};
      co_await reply(conn, out);
    }
    if (ok) ZLOG_INFO(kLogTarget, "{} updated", name);
    co_return;
  }
  if (name == "id") {
    // Tested before anything is changed, so an empty id leaves both the stored id and the key's
    // confirmed flag as they were.
    if (value.empty()) {
      ZLOG_WARN(kLogTarget, "Ignoring empty id write over IPC");
      co_return;
    }
    // The flag is cleared before the new id is stored, so the new id is not seen together with a
    // confirmation given for the old one. Until the key is confirmed again, reads of "fingerprint"
    // and ConfirmedKey questions are answered without a value.
    cfg::Config::set_key_confirmed(false);
    cfg::Config::set_id(std::move(value));
  } else if (name == "salt") {
    cfg::Config::set_salt(std::move(value));
  } else if (name == "unlock-pin") {
    cfg::Config2::set_unlock_pin(std::move(value));
  } else if (name == "voice-call-input") {
    server::audio_service::set_voice_call_input_device(std::move(value), true);
  } else if (name == "temporary-password") {
    // The value sent is ignored: a write to this name only asks for a new password to be
    // generated. The result has to be fetched with a separate read.
    qem_common::password_security::regenerate_temporary_password();
  } else {
    // An unknown name leaves here, without a reply and without the "updated" line below.
    co_return;
  }
  ZLOG_INFO(kLogTarget, "{} updated", name);
}

// Runs the NAT-type check for the direct-network state taken at the start, when the
// handling of the message ends however it ends.
class NatCheckAtEnd {
 public:
  explicit NatCheckAtEnd(bool was_direct) : was_direct_(was_direct) {}
  // Destructors are noexcept by default, so an exception leaving this one would end the process;
  // it is logged instead.
  ~NatCheckAtEnd() {
    try {
      common::test_nat_type_if_direct_changed(was_direct_);
    } catch (...) {
      ZLOG_ERROR(kLogTarget, "NAT-type check failed");
    }
  }
  NatCheckAtEnd(const NatCheckAtEnd&) = delete;
  NatCheckAtEnd& operator=(const NatCheckAtEnd&) = delete;

 private:
  bool was_direct_;
};

// A read answers with the options as a map. A write is acknowledged with an Options message that
// has no value, sent while both guards are still alive, so the peer may have its answer before any
// restart begins.
boost::asio::awaitable<void> handle_options(Data::Options& msg, Connection& conn) {
  if (!msg.value) {
    Data::Options answer;
    // Creates the map even when there are no options to put in it, so that an empty answer still
    // differs from the valueless acknowledgement of a write.
    answer.value.emplace();
    for (auto& [k, v] : cfg::Config2::get_options()) answer.value->emplace(k, v);
    co_await reply(conn, answer);
    co_return;
  }
  // Destroyed in reverse order: the NAT check first, then the option comparison.
  RestartCheck check;
  // Both guards record the old state when they are constructed, so they must stand before any
  // change is made. Placed after set_options they would compare the new state with itself and find
  // nothing to do.
  NatCheckAtEnd nat_check(common::is_direct_network());
  // Must come before the loop below, which moves the values out of the message. The switch is
  // requested whenever the key is present, even if its value is the one already stored.
  if (auto it = msg.value->find("privacy-mode-impl-key"); it != msg.value->end()) {
    privacy_mode::switch_backend(it->second);
  }
  cfg::OptionMap options;
  for (auto& [k, v] : *msg.value) options.emplace(k, std::move(v));
  cfg::Config2::set_options(std::move(options));
  {
    Data out = Data::Options{};
    co_await reply(conn, out);
  }
}

// Unlike a write of options, a write here is not acknowledged. The mediator is restarted after
// each write, even if the settings are the same as before.
boost::asio::awaitable<void> handle_socks(Data::Socks& msg, Connection& conn) {
  if (!msg.value) {
    {
      Data out = Data::Socks{cfg::Config2::get_socks()};
      co_await reply(conn, out);
    }
    co_return;
  }
  // Taken before the proxy changes, because the NAT check at the end needs the earlier state to
  // notice a switch between direct and proxied.
  const bool was_direct = common::is_direct_network();
  // An empty proxy address means no proxy: the stored record is removed as a whole, along with any
  // other field the message carried.
  if (msg.value->proxy.empty()) {
    cfg::Config2::set_socks(std::nullopt);
  } else {
    cfg::Config2::set_socks(*msg.value);
  }
  rendezvous_mediator::restart();
  ZLOG_INFO(kLogTarget, "socks updated");
  common::test_nat_type_if_direct_changed(was_direct);
}

// Both configuration records travel together, Config first and Config2 second. A write passes both
// to the stores and is acknowledged by a message without a value.
boost::asio::awaitable<void> handle_sync_config(Data::SyncConfig& msg, Connection& conn) {
  if (!msg.value) {
    ConfigRecords records{cfg::Config::get(), cfg::Config2::get()};
    {
      Data out = Data::SyncConfig{std::move(records)};
      co_await reply(conn, out);
    }
    co_return;
  }
  // Constructed before either record is stored, so that it holds the old values. It compares them
  // when the coroutine ends, after the acknowledgement.
  RestartCheck check;
  cfg::Config::set(msg.value->first);
  cfg::Config2::set(msg.value->second);
  {
    Data out = Data::SyncConfig{};
    co_await reply(conn, out);
  }
}

}  // namespace

// Tries the variants in turn and returns false only when none matches, leaving the message to the
// caller. True does not mean that a reply was sent, since several writes are silent. The handlers
// work on pointers into data, so data and conn must outlive the awaited call.
boost::asio::awaitable<bool> handle_config_group(Data& data, Connection& conn) {
  if (auto* m = std::get_if<Data::Config>(&data.value)) {
    co_await handle_config(*m, conn);
  } else if (auto* m = std::get_if<Data::Options>(&data.value)) {
    co_await handle_options(*m, conn);
  } else if (data.is<Data::NatType>()) {
    {
      Data out = Data::NatType{cfg::Config2::get_nat_type()};
      co_await reply(conn, out);
    }
  } else if (data.is<Data::OnlineStatus>()) {
    {
      Data out = Data::OnlineStatus{std::pair{cfg::Config::max_server_latency(), cfg::Config::get_key_confirmed()}};
      co_await reply(conn, out);
    }
  } else if (auto* m = std::get_if<Data::ConfirmedKey>(&data.value)) {
    if (m->value) co_return true;  // an answer, not a question
    Data::ConfirmedKey answer;
    // Without a confirmed key the answer still goes out, but without a value, so the asker is not
    // left waiting.
    if (cfg::Config::get_key_confirmed()) {
      const auto pair = cfg::Config::get_key_pair();
      answer.value.emplace(to_bytes(pair.secret_key), to_bytes(pair.public_key));
    }
    co_await reply(conn, answer);
    // The first half of the pair is the secret key. It can be wiped only after the awaited send,
    // because reply reads the answer through a reference.
    if (answer.value) sodium_memzero(answer.value->first.data(), answer.value->first.size());
  } else if (auto* m = std::get_if<Data::Socks>(&data.value)) {
    co_await handle_socks(*m, conn);
  } else if (auto* m = std::get_if<Data::SyncConfig>(&data.value)) {
    co_await handle_sync_config(*m, conn);
  } else if (auto* m = std::get_if<Data::SocksWs>(&data.value)) {
    if (m->value) co_return true;
    {
      Data out = Data::SocksWs{std::pair{cfg::Config2::get_socks(), cfg::Config2::get_option("allow-websocket")}};
      co_await reply(conn, out);
    }
  } else if (auto* m = std::get_if<Data::RemoveTrustedDevices>(&data.value)) {
    std::vector<std::string> hwids;
    hwids.reserve(m->value.size());
    for (const auto& b : m->value) {
      // Built from an iterator range, so an id that contains zero bytes keeps its full length.
      const auto bytes = b.bytes();
      hwids.emplace_back(bytes.begin(), bytes.end());
    }
    cfg::Config2::remove_trusted_devices(hwids);
  } else if (data.is<Data::ClearTrustedDevices>()) {
    cfg::Config2::set_trusted_devices({});
  } else {
    co_return false;
  }
  co_return true;
}

}  // namespace libzandorix::ipc::detail
