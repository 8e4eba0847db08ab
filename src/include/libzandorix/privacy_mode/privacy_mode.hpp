#pragma once

// Privacy mode as the rest of the service sees it: back ends behind one interface,
// registered under implementation keys, one of them current; the IPC handler turns
// it off for a connection and switches the back end.
//
// Lock order: CURRENT_PRIVACY_MODE, then PRIVACY_MODE_CREATORS, then the platform
// module's own locks (taken inside MacSetPrivacyMode).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libzandorix/ipc/records/privacy_mode_state_kind.hpp"
#include "qem_common/error.hpp"

namespace libzandorix::privacy_mode {

inline constexpr std::string_view DEFAULT_PRIVACY_MODE_IMPL_KEY = "privacy_mode_impl_macos";

inline constexpr std::string_view kPrivacyOccupied = "Privacy occupied by another one.";
inline constexpr std::string_view kTurnOnFailed = "Failed to turn on privacy mode";
inline constexpr std::string_view kTurnOffNotOwner =
    "Failed to turn off privacy mode that belongs to someone else.";
inline constexpr std::string_view kTurnOffFailed = "Failed to turn off privacy mode";

class PrivacyModeBackend {
 public:
  virtual ~PrivacyModeBackend() = default;
  virtual bool is_asynchronous() const = 0;
  virtual qem_common::Result<void> init() = 0;
  virtual void clear() = 0;
  virtual qem_common::Result<bool> turn_on(std::int32_t conn_id) = 0;
  virtual qem_common::Result<void> turn_off(std::int32_t conn_id,
                                            std::optional<PrivacyModeState> state) = 0;
  virtual std::int32_t owner_conn_id() const = 0;
  virtual std::string_view impl_key() const = 0;
  virtual qem_common::Result<bool> check_turn_on(std::int32_t conn_id) const = 0;
  virtual qem_common::Result<void> check_turn_off(std::int32_t conn_id) const = 0;
};

// The macOS back end: an owner (0: none) over MacSetPrivacyMode. When the mode went
// off without it (a deferred shutdown after a display change), the owner is
// forgotten at the next call, so a later turn-on blacks the displays out again.
class MacPrivacyModeBackend final : public PrivacyModeBackend {
 public:
  static std::unique_ptr<PrivacyModeBackend> create(std::string_view impl_key);

  explicit MacPrivacyModeBackend(std::string_view impl_key) : impl_key_(impl_key) {}
  ~MacPrivacyModeBackend() override;
  MacPrivacyModeBackend(const MacPrivacyModeBackend&) = delete;
  MacPrivacyModeBackend& operator=(const MacPrivacyModeBackend&) = delete;

  bool is_asynchronous() const override { return false; }
  qem_common::Result<void> init() override { return {}; }
  void clear() override;
  qem_common::Result<bool> turn_on(std::int32_t conn_id) override;
  qem_common::Result<void> turn_off(std::int32_t conn_id,
                                    std::optional<PrivacyModeState> state) override;
  std::int32_t owner_conn_id() const override;
  std::string_view impl_key() const override { return impl_key_; }
  qem_common::Result<bool> check_turn_on(std::int32_t conn_id) const override;
  qem_common::Result<void> check_turn_off(std::int32_t conn_id) const override;

 private:
  // The owner, unless the mode is no longer on.
  std::int32_t live_owner() const;

  std::string impl_key_;
  mutable std::int32_t owner_conn_id_ = 0;
};

using PrivacyModeCreator = std::unique_ptr<PrivacyModeBackend> (*)(std::string_view impl_key);

struct PrivacyModeCreators {
  std::mutex mutex;
  std::unordered_map<std::string_view, PrivacyModeCreator> creators;
};
// One entry: "privacy_mode_impl_macos".
PrivacyModeCreators& PRIVACY_MODE_CREATORS();

struct CurrentPrivacyMode {
  std::mutex mutex;
  std::unique_ptr<PrivacyModeBackend> backend;
};
// Made on first use with the back end that "privacy-mode-impl-key" names (the
// default for any other value).
CurrentPrivacyMode& CURRENT_PRIVACY_MODE();

// Replaces the current back end with the one registered under `impl_key` when its
// key differs; an unknown key leaves the current one in place.
void switch_backend(std::string_view impl_key);

// The current back end's turn-off for `conn_id` and `state`, or nothing when no
// back end exists.
std::optional<qem_common::Result<void>> turn_off_for_conn(
    std::int32_t conn_id, std::optional<PrivacyModeState> state);

}  // namespace libzandorix::privacy_mode
