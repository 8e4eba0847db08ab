/*
 * Routes privacy mode requests to a single current back end and remembers which connection turned
 * the mode on. The back end comes from a registry that maps a key to a creator function, and it is
 * built on first use or replaced by switch_backend. Requests are compared with the owning
 * connection before they reach MacSetPrivacyMode. The recorded owner is checked against the real
 * state of the mode on each reading, because the mode can also end by itself.
 */
#include "libzandorix/privacy_mode/privacy_mode.hpp"

#include "libzandorix/privacy_mode/macos_privacy_mode.hpp"
#include "libzandorix/ui_interface/ui_options.hpp"

namespace libzandorix::privacy_mode {

namespace {

constexpr std::string_view kImplKeyOption = "privacy-mode-impl-key";

// The key of the first back end, from the user interface's option snapshot.
std::string first_backend_key() {
  std::string key = ui_interface::get_option(kImplKeyOption);
  // A stored value other than the default key is replaced by it, so the result names the creator
  // registered in PRIVACY_MODE_CREATORS.
  if (key != DEFAULT_PRIVACY_MODE_IMPL_KEY) key = std::string(DEFAULT_PRIVACY_MODE_IMPL_KEY);
  return key;
}

// Returns null for an unknown key. The creator runs with the registry locked, so it must not use
// the registry itself.
std::unique_ptr<PrivacyModeBackend> create_registered(std::string_view key) {
  auto& registry = PRIVACY_MODE_CREATORS();
  std::lock_guard lock(registry.mutex);
  auto it = registry.creators.find(key);
  return it == registry.creators.end() ? nullptr : it->second(key);
}

}  // namespace

std::unique_ptr<PrivacyModeBackend> MacPrivacyModeBackend::create(std::string_view impl_key) {
  return std::make_unique<MacPrivacyModeBackend>(impl_key);
}

MacPrivacyModeBackend::~MacPrivacyModeBackend() { clear(); }

void MacPrivacyModeBackend::clear() {
  (void)MacSetPrivacyMode(false);
  owner_conn_id_ = 0;
}

// Forgets an owner whose mode has ended without a turn_off, as after a deferred shutdown;
// otherwise that connection would go on blocking the others.
std::int32_t MacPrivacyModeBackend::live_owner() const {
  if (owner_conn_id_ != 0 && !mac_privacy_mode_active()) owner_conn_id_ = 0;
  return owner_conn_id_;
}

qem_common::Result<bool> MacPrivacyModeBackend::turn_on(std::int32_t conn_id) {
  const std::int32_t owner = live_owner();
  // Connection 0 stands for "no one": it never becomes the owner.
  if (owner == conn_id) return true;
  if (owner != 0) return qem_common::make_error(std::string(kPrivacyOccupied));
  if (!MacSetPrivacyMode(true)) return qem_common::make_error(std::string(kTurnOnFailed));
  owner_conn_id_ = conn_id;
  return true;
}

qem_common::Result<void> MacPrivacyModeBackend::turn_off(std::int32_t conn_id,
                                                         std::optional<PrivacyModeState>) {
  if (auto allowed = check_turn_off(conn_id); !allowed) return allowed;
  // On failure the owner is left in place here, but the mode is already off by then, so the next
  // live_owner call clears it.
  if (!MacSetPrivacyMode(false)) return qem_common::make_error(std::string(kTurnOffFailed));
  owner_conn_id_ = 0;
  return {};
}

std::int32_t MacPrivacyModeBackend::owner_conn_id() const { return live_owner(); }

// True means the caller already owns the mode, false that it is free. For connection 7: owner 7
// gives true, owner 0 false, owner 9 an error.
qem_common::Result<bool> MacPrivacyModeBackend::check_turn_on(std::int32_t conn_id) const {
  const std::int32_t owner = live_owner();
  if (owner != conn_id && owner != 0) return qem_common::make_error(std::string(kPrivacyOccupied));
  return conn_id == owner;
}

// Refuses only when caller and owner are both non-zero and differ: 7 against owner 9 fails, while
// caller 0 may end the mode for whoever owns it.
qem_common::Result<void> MacPrivacyModeBackend::check_turn_off(std::int32_t conn_id) const {
  const std::int32_t owner = live_owner();
  if (conn_id != owner && conn_id != 0 && owner != 0) {
    return qem_common::make_error(std::string(kTurnOffNotOwner));
  }
  return {};
}

PrivacyModeCreators& PRIVACY_MODE_CREATORS() {
  static auto* registry = [] {
    auto* r = new PrivacyModeCreators();
    r->creators.emplace(DEFAULT_PRIVACY_MODE_IMPL_KEY, &MacPrivacyModeBackend::create);
    return r;
  }();
  return *registry;
}

CurrentPrivacyMode& CURRENT_PRIVACY_MODE() {
  static auto* current = [] {
    auto* c = new CurrentPrivacyMode();
    c->backend = create_registered(first_backend_key());
    return c;
  }();
  return *current;
}

void switch_backend(std::string_view impl_key) {
  auto& current = CURRENT_PRIVACY_MODE();
  std::lock_guard lock(current.mutex);
  if (current.backend && current.backend->impl_key() == impl_key) return;
  auto& registry = PRIVACY_MODE_CREATORS();
  std::lock_guard registry_lock(registry.mutex);
  auto it = registry.creators.find(impl_key);
  // An unknown key leaves the current back end, and a mode it has turned on, as they are.
  if (it == registry.creators.end()) return;
  auto replacement = it->second(impl_key);
  // The old one turns the mode off as it goes.
  current.backend.reset();
  current.backend = std::move(replacement);
}

// An empty optional means there is no back end at all; a refused or failed turn-off comes back as
// an error inside the result.
std::optional<qem_common::Result<void>> turn_off_for_conn(std::int32_t conn_id,
                                                          std::optional<PrivacyModeState> state) {
  auto& current = CURRENT_PRIVACY_MODE();
  std::lock_guard lock(current.mutex);
  if (!current.backend) return std::nullopt;
  return current.backend->turn_off(conn_id, state);
}

}  // namespace libzandorix::privacy_mode
