#pragma once

#include <gtest/gtest.h>

#include "libzandorix/privacy_mode/macos_privacy_mode.hpp"
#include "libzandorix/privacy_mode/privacy_mode.hpp"
#include "macsys/cg_event.hpp"
#include "macsys/displays.hpp"
#include "macsys/event_tap.hpp"
#include "macsys/main_queue.hpp"
#include "macsys/system_log.hpp"
#include "peer_process.hpp"

// Displays, event taps, the system log and a main queue on a virtual clock, fresh
// for each test; privacy mode is off at the start and at the end.
class PrivacyTest : public ::testing::Test {
 protected:
  PrivacyTest() {
    // The first back end is chosen from the stored options: never the real ones.
    peer::use_private_home();
    EXPECT_TRUE(libzandorix::privacy_mode::MacSetPrivacyMode(false));
  }
  ~PrivacyTest() override {
    (void)libzandorix::privacy_mode::MacSetPrivacyMode(false);
    queue_.run_pending();
  }

  static libzandorix::privacy_mode::test_hooks::MacPrivacyModeView view() {
    return libzandorix::privacy_mode::test_hooks::mac_privacy_mode_view();
  }

  // An event as the local hardware sends it.
  static macsys::Event hardware(macsys::EventType type) {
    macsys::Event e;
    e.type = type;
    e.source_state_id = static_cast<std::int64_t>(macsys::EventSourceStateId::HIDSystemState);
    return e;
  }

  bool all_black(std::initializer_list<macsys::DisplayId> ids) const {
    for (auto id : ids) {
      if (!displays_.is_black(id)) return false;
    }
    return true;
  }
  bool all_restored(std::initializer_list<macsys::DisplayId> ids) const {
    for (auto id : ids) {
      if (displays_.current(id) != displays_.profile(id)) return false;
    }
    return true;
  }

  macsys::StandinDisplays displays_;
  macsys::StandinEventTaps taps_;
  macsys::RecordingSystemLog syslog_;
  macsys::ManualMainQueue queue_;
  macsys::ScopedDisplayServices displays_guard_{displays_};
  macsys::ScopedEventTaps taps_guard_{taps_};
  macsys::ScopedSystemLog syslog_guard_{syslog_};
  macsys::ScopedMainQueue queue_guard_{queue_};
};
