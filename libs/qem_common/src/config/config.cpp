/*
 * Puts the option records, settings maps and server texts back to their starting state for tests;
 * the override map is refilled from init_override_settings(), while the other maps become empty.
 */
#include "qem_common/config/config.hpp"

#include <mutex>

namespace qem_common::config {

namespace detail {
void reset_config2();
void reset_config_local();
}  // namespace detail

namespace test_hooks {
void reset_config_state() {
  detail::reset_config2();
  detail::reset_config_local();
  OVERRIDE_SETTINGS().replace(init_override_settings());
  DEFAULT_SETTINGS().replace({});
  BUILTIN_SETTINGS().replace({});
  OVERRIDE_LOCAL_SETTINGS().replace({});
  DEFAULT_LOCAL_SETTINGS().replace({});
  Config::reset_server_latencies();
  // Each text is cleared under its own lock.
  for (GuardedText* t : {&FIXED_RENDEZVOUS_SERVER(), &FALLBACK_RENDEZVOUS_SERVER()}) {
    std::unique_lock lock(t->mutex);
    t->text.clear();
  }
}
}  // namespace test_hooks

}  // namespace qem_common::config
