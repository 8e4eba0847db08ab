#pragma once

// Displays as privacy mode uses them: the online list, each display's UUID, its
// gamma (transfer) tables, the colour-profile restore, and the reconfiguration
// callbacks. Linux offers none of this to a daemon, so the form in force by default
// is an in-memory set of displays (none online unless added); tests add displays,
// inject failures and trigger reconfigurations.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "macsys/error.hpp"
#include "macsys/installable.hpp"

namespace macsys {

using DisplayId = std::uint32_t;

// Reconfiguration flags, with the system's values.
namespace display_flags {
inline constexpr std::uint32_t kBeginConfiguration = 0x1;
inline constexpr std::uint32_t kMoved = 0x2;
inline constexpr std::uint32_t kSetMain = 0x4;
inline constexpr std::uint32_t kSetMode = 0x8;
inline constexpr std::uint32_t kAdd = 0x10;
inline constexpr std::uint32_t kRemove = 0x20;
inline constexpr std::uint32_t kEnabled = 0x100;
}  // namespace display_flags

// The system's error codes of the display calls (0 is success). A failed load of
// the tables keeps its code as the status the callers log; the other calls report
// an Error naming it.
inline constexpr std::int32_t kDisplayFailure = 1000;
inline constexpr std::int32_t kDisplayIllegalArgument = 1001;

using DisplayReconfigurationCallback = void (*)(DisplayId display, std::uint32_t flags,
                                                void* user_info);

struct GammaTables {
  std::vector<float> red;
  std::vector<float> green;
  std::vector<float> blue;
  bool operator==(const GammaTables&) const = default;
};

class DisplayServices {
 public:
  virtual ~DisplayServices() = default;

  virtual std::vector<DisplayId> online_displays() = 0;
  // The display's UUID text; nothing when the system gives none.
  virtual std::optional<std::string> display_uuid(DisplayId display) = 0;
  virtual std::uint32_t gamma_table_capacity(DisplayId display) = 0;
  // Up to `capacity` samples per channel (the count is the vectors' length).
  virtual Result<GammaTables> get_transfer_by_table(DisplayId display, std::uint32_t capacity) = 0;
  // Loads `size` samples per channel; returns the system's status: 0, or the error
  // code that the callers' log lines show.
  virtual std::int32_t set_transfer_by_table(DisplayId display, std::uint32_t size,
                                             std::span<const float> red,
                                             std::span<const float> green,
                                             std::span<const float> blue) = 0;
  // Puts every display back on its colour profile's tables.
  virtual void restore_color_sync_settings() = 0;
  virtual Result<void> register_reconfiguration_callback(DisplayReconfigurationCallback callback,
                                                         void* user_info) = 0;
  virtual Result<void> remove_reconfiguration_callback(DisplayReconfigurationCallback callback,
                                                       void* user_info) = 0;
};

class StandinDisplays final : public DisplayServices {
 public:
  std::vector<DisplayId> online_displays() override;
  std::optional<std::string> display_uuid(DisplayId display) override;
  std::uint32_t gamma_table_capacity(DisplayId display) override;
  Result<GammaTables> get_transfer_by_table(DisplayId display, std::uint32_t capacity) override;
  std::int32_t set_transfer_by_table(DisplayId display, std::uint32_t size,
                                     std::span<const float> red, std::span<const float> green,
                                     std::span<const float> blue) override;
  void restore_color_sync_settings() override;
  Result<void> register_reconfiguration_callback(DisplayReconfigurationCallback callback,
                                                 void* user_info) override;
  Result<void> remove_reconfiguration_callback(DisplayReconfigurationCallback callback,
                                               void* user_info) override;

  // Controls. A display added online shows its profile tables (a ramp of
  // `samples` entries unless given); `capacity` 0 means no gamma support.
  void add_display(DisplayId id, std::optional<std::string> uuid, std::uint32_t capacity = 256,
                   std::optional<GammaTables> profile = std::nullopt);
  void set_online(DisplayId id, bool online);
  void remove_display(DisplayId id);
  void set_uuid(DisplayId id, std::optional<std::string> uuid);
  void set_capacity(DisplayId id, std::uint32_t capacity);
  // Error codes for the next reads or writes of one display (0: succeed again).
  void fail_get(DisplayId id, std::int32_t error);
  void fail_set(DisplayId id, std::int32_t error);
  // The system puts a display back on its profile, as it does after a change.
  void restore_profile(DisplayId id);
  // Delivers a reconfiguration to every registered callback, on the calling thread.
  void reconfigure(DisplayId id, std::uint32_t flags);

  // Observations.
  GammaTables current(DisplayId id) const;
  GammaTables profile(DisplayId id) const;
  bool is_black(DisplayId id) const;
  std::size_t color_sync_restores() const;
  std::size_t registered_callbacks() const;
  std::size_t set_calls(DisplayId id) const;

  static GammaTables ramp(std::uint32_t samples);

 private:
  struct Display {
    std::optional<std::string> uuid;
    std::uint32_t capacity = 0;
    bool online = true;
    GammaTables profile;
    GammaTables current;
    std::int32_t get_error = 0;
    std::int32_t set_error = 0;
    std::size_t set_calls = 0;
  };

  mutable std::mutex mutex_;  // a leaf: nothing is called out while it is held
  std::map<DisplayId, Display> displays_;
  std::vector<std::pair<DisplayReconfigurationCallback, void*>> callbacks_;
  std::size_t color_sync_restores_ = 0;
};

// The display services in force: the in-memory set unless a test installed another.
DisplayServices& display_services();

// Installs `services` (not owned; it must outlive its use), or the default again for
// nullptr. Returns the one installed before.
DisplayServices* set_display_services(DisplayServices* services);

using ScopedDisplayServices = ScopedFacility<DisplayServices, &set_display_services>;

}  // namespace macsys
