#include <gtest/gtest.h>

#include <chrono>

#include "privacy_fixture.hpp"
#include "tarsk/input_controller.hpp"

namespace {

using libzandorix::privacy_mode::MacSetPrivacyMode;
using std::chrono::milliseconds;
namespace flags = macsys::display_flags;

// Adds nothing to PrivacyTest. TEST_F takes the suite name from the fixture class, so a class of
// its own lists these tests apart from others on the same fixture.
class BlackoutTest : public PrivacyTest {};

TEST_F(BlackoutTest, TurnOn_BlacksOutEveryDisplayAndInstallsOneTap) {
  displays_.add_display(1, "UUID-A");
  displays_.add_display(2, "UUID-B", 1024);
  ASSERT_TRUE(MacSetPrivacyMode(true));
  EXPECT_TRUE(all_black({1, 2}));
  EXPECT_EQ(displays_.current(2).red.size(), 1024u) << "sized by the display's own capacity";
  EXPECT_EQ(taps_.taps_in_run_loop(), 1u);
  // Kept beyond the turn-off: by then the run loop no longer lists the tap, and this handle is the
  // way left to see that it was disabled too.
  const auto tap = taps_.taps_in_loop().at(0);
  // The mask is pinned exactly because an event type outside it never reaches the tap's callback,
  // and so cannot be blocked.
  EXPECT_EQ(tap->mask, 0x0E400CFEu);
  EXPECT_EQ(tap->location, macsys::EventTapLocation::HIDEventTap);
  EXPECT_TRUE(tap->enabled);
  EXPECT_EQ(displays_.registered_callbacks(), 1u);
  EXPECT_EQ(view().saved_tables, 2u);

  ASSERT_TRUE(MacSetPrivacyMode(true)) << "already on";
  EXPECT_EQ(taps_.taps_created(), 1u);
  // The one load is the blackout of the first call. Saving again at this point would take the
  // black tables for the originals, and the turn-off would then restore black.
  EXPECT_EQ(displays_.set_calls(1), 1u) << "the displays are not touched again";

  ASSERT_TRUE(MacSetPrivacyMode(false));
  EXPECT_TRUE(all_restored({1, 2}));
  EXPECT_EQ(taps_.taps_in_run_loop(), 0u);
  EXPECT_FALSE(tap->enabled);
  EXPECT_EQ(displays_.registered_callbacks(), 0u);
  // The colour profiles are reloaded here although every saved table was loaded back. A failed
  // turn-on differs: it does this only when a table could not be restored.
  EXPECT_EQ(displays_.color_sync_restores(), 1u) << "always on the off path";
  EXPECT_EQ(view().saved_tables, 0u);
  EXPECT_FALSE(view().active);

  ASSERT_TRUE(MacSetPrivacyMode(false)) << "off while off";
  EXPECT_EQ(displays_.color_sync_restores(), 1u) << "touches nothing";
  // A full cycle without trouble logs nothing, the two redundant calls included.
  EXPECT_TRUE(syslog_.lines().empty());
}

// An empty list of online displays is no failure: there is nothing to black out, but local input
// still has to be blocked. Display 1 exists yet is offline, so its tables are never loaded.
TEST_F(BlackoutTest, NoOnlineDisplay_TurnsOnWithTheTapAlone) {
  displays_.add_display(1, "UUID-A");
  displays_.set_online(1, false);
  ASSERT_TRUE(MacSetPrivacyMode(true));
  EXPECT_TRUE(view().active);
  EXPECT_EQ(taps_.taps_in_run_loop(), 1u);
  EXPECT_EQ(displays_.set_calls(1), 0u);
}

// Tables are saved by UUID, so two displays that share one give a single entry. The restore
// therefore has to look up the online displays for each entry; taking just one display per UUID
// would leave the other black.
TEST_F(BlackoutTest, SharedUuid_SavedOnceAndEveryDisplayRestored) {
  displays_.add_display(1, "MIRROR");
  displays_.add_display(2, "MIRROR");
  ASSERT_TRUE(MacSetPrivacyMode(true));
  EXPECT_TRUE(all_black({1, 2}));
  EXPECT_EQ(view().saved_tables, 1u);
  ASSERT_TRUE(MacSetPrivacyMode(false));
  EXPECT_TRUE(all_restored({1, 2})) << "both displays of the UUID get their tables back";
  // Two loads for each display: one for the blackout and one for the restore.
  EXPECT_EQ(displays_.set_calls(1), 2u);
  EXPECT_EQ(displays_.set_calls(2), 2u);
}

// The tap is created before the displays are touched, so a refusal leaves no gamma table to put
// back. Without the tap the turn-on has to fail as a whole, since the screens would be dark while
// local input still worked.
TEST_F(BlackoutTest, TapCreationFails_NothingElseChanges) {
  displays_.add_display(1, "UUID-A");
  taps_.set_creation_fails(true);
  EXPECT_FALSE(MacSetPrivacyMode(true));
  EXPECT_EQ(syslog_.count("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not "
                          "enabled."),
            1u);
  EXPECT_EQ(displays_.set_calls(1), 0u);
  EXPECT_EQ(displays_.registered_callbacks(), 0u);
  EXPECT_FALSE(view().active);
}

// Every way a display can stay lit fails the turn-on, and the failure undoes all of
// it: tables restored (shared UUIDs included), tap and callback removed.
TEST_F(BlackoutTest, AnyDisplayLeftLit_FailsAndRestoresEverything) {
  // One way to break a display: setup runs after the three displays are added and before the
  // turn-on, and each text in lines must then be logged exactly once.
  struct Case {
    const char* name;
    std::function<void(macsys::StandinDisplays&)> setup;
    std::vector<std::string> lines;
    bool color_sync = false;  // the saved tables could not all be loaded back
  };
  // Displays 1 and 2 share a UUID and 3 has its own, and each case breaks one of them, hence "2/3
  // succeeded". The set failure on display 3 lasts, so it refuses the restore as well as the
  // blackout; that is why this case alone needs the colour profiles. Display 2 meets the zero
  // capacity check at the blackout step, because display 1 has already saved their UUID. A UUID
  // that is absent or too long ends the turn-on with a message of its own instead of the count.
  const Case cases[] = {
      {"blackout fails on one of three",
       [](macsys::StandinDisplays& d) { d.fail_set(3, 1001); },
       {"MacSetPrivacyMode: Failed to blackout display (ID: 3, UUID: UUID-C, error: 1001)",
        "MacSetPrivacyMode: Failed to blackout all displays (2/3 succeeded)",
        "Failed to restore gamma for display (ID: 3, UUID: UUID-C, error: 1001)",
        "Some displays failed to restore gamma during cleanup"},
       true},
      {"zero gamma capacity",
       [](macsys::StandinDisplays& d) { d.set_capacity(3, 0); },
       {"MacSetPrivacyMode: Display 3 (UUID: UUID-C) has zero gamma table capacity, not supported",
        "MacSetPrivacyMode: Failed to blackout all displays (2/3 succeeded)"}},
      {"zero capacity on a display whose UUID is saved",
       [](macsys::StandinDisplays& d) { d.set_capacity(2, 0); },
       {"MacSetPrivacyMode: Display 2 (UUID: MIRROR) has zero gamma table capacity for blackout",
        "MacSetPrivacyMode: Failed to blackout all displays (2/3 succeeded)"}},
      {"tables unreadable",
       [](macsys::StandinDisplays& d) { d.fail_get(3, 1000); },
       {"MacSetPrivacyMode: Failed to get gamma table for display 3 (UUID: UUID-C)",
        "MacSetPrivacyMode: Failed to blackout all displays (2/3 succeeded)"}},
      {"display without UUID",
       [](macsys::StandinDisplays& d) { d.set_uuid(3, std::nullopt); },
       {"MacSetPrivacyMode: Failed to get UUID for display 3, privacy mode requires all "
        "displays"}},
      {"UUID too long for its buffer",
       [](macsys::StandinDisplays& d) { d.set_uuid(3, std::string(128, 'U')); },
       {"MacSetPrivacyMode: Failed to get UUID for display 3, privacy mode requires all "
        "displays"}},
  };
  for (const auto& c : cases) {
    macsys::StandinDisplays displays;
    // Declared after the displays it installs, so it is destroyed first and the fixture's displays
    // are back in place before these are gone.
    macsys::ScopedDisplayServices guard(displays);
    syslog_.clear();
    displays.add_display(1, "MIRROR");
    displays.add_display(2, "MIRROR");
    displays.add_display(3, "UUID-C");
    c.setup(displays);
    EXPECT_FALSE(MacSetPrivacyMode(true)) << c.name;
    for (const auto& line : c.lines) EXPECT_EQ(syslog_.count(line), 1u) << c.name << ": " << line;
    // Covers the broken display as well: whether its blackout was refused or never tried, it has
    // to show its own profile in the end.
    for (macsys::DisplayId id : {1u, 2u, 3u}) {
      EXPECT_EQ(displays.current(id), displays.profile(id)) << c.name << ": display " << id;
    }
    EXPECT_EQ(displays.color_sync_restores(), c.color_sync ? 1u : 0u) << c.name;
    EXPECT_EQ(taps_.taps_in_run_loop(), 0u) << c.name;
    // A callback left behind would outlast the displays of this case, which end with the
    // iteration.
    EXPECT_EQ(displays.registered_callbacks(), 0u) << c.name;
    EXPECT_FALSE(view().active) << c.name;
    EXPECT_EQ(view().saved_tables, 0u) << c.name;
  }
}

// Passes everything to the stand-in, but refuses display 1's second table load
// (its restore after the blackout).
struct RefuseSecondLoad final : macsys::DisplayServices {
  // Keeps only a reference, so the wrapped displays must outlive this object.
  explicit RefuseSecondLoad(macsys::StandinDisplays& d) : d_(d) {}
  std::vector<macsys::DisplayId> online_displays() override { return d_.online_displays(); }
  std::optional<std::string> display_uuid(macsys::DisplayId id) override {
    return d_.display_uuid(id);
  }
  std::uint32_t gamma_table_capacity(macsys::DisplayId id) override {
    return d_.gamma_table_capacity(id);
  }
  macsys::Result<macsys::GammaTables> get_transfer_by_table(macsys::DisplayId id,
                                                            std::uint32_t cap) override {
    return d_.get_transfer_by_table(id, cap);
  }
  std::int32_t set_transfer_by_table(macsys::DisplayId id, std::uint32_t n,
                                     std::span<const float> r, std::span<const float> g,
                                     std::span<const float> b) override {
    if (id == 1 && ++loads_ == 2) return 1000;
    return d_.set_transfer_by_table(id, n, r, g, b);
  }
  void restore_color_sync_settings() override { d_.restore_color_sync_settings(); }
  macsys::Result<void> register_reconfiguration_callback(macsys::DisplayReconfigurationCallback c,
                                                         void* u) override {
    return d_.register_reconfiguration_callback(c, u);
  }
  macsys::Result<void> remove_reconfiguration_callback(macsys::DisplayReconfigurationCallback c,
                                                       void* u) override {
    return d_.remove_reconfiguration_callback(c, u);
  }
  macsys::StandinDisplays& d_;
  int loads_ = 0;
};

// Two failures in a row: display 2 refuses the blackout, which starts the undoing, and then
// display 1 refuses its saved tables. Display 2 never left its profile, so only display 1 depends
// on the fallback.
TEST_F(BlackoutTest, FailedRestoreDuringFailedTurnOn_FallsBackToColorSync) {
  displays_.add_display(1, "UUID-A");
  displays_.add_display(2, "UUID-B");
  displays_.fail_set(2, 1001);
  RefuseSecondLoad refusing(displays_);
  macsys::ScopedDisplayServices guard(refusing);
  EXPECT_FALSE(MacSetPrivacyMode(true));
  EXPECT_EQ(syslog_.count("MacSetPrivacyMode: Failed to blackout all displays (1/2 succeeded)"),
            1u);
  EXPECT_EQ(syslog_.count("Failed to restore gamma for display (ID: 1, UUID: UUID-A, error: 1000)"),
            1u);
  EXPECT_EQ(syslog_.count("Some displays failed to restore gamma during cleanup, using "
                          "CGDisplayRestoreColorSyncSettings as fallback"),
            1u);
  EXPECT_EQ(displays_.color_sync_restores(), 1u);
  EXPECT_TRUE(all_restored({1, 2})) << "the colour profiles put display 1 back";
}

TEST_F(BlackoutTest, TurnOff_SkipsDisplaysNoLongerOnline) {
  displays_.add_display(1, "UUID-A");
  displays_.add_display(2, "UUID-B");
  ASSERT_TRUE(MacSetPrivacyMode(true));
  displays_.set_online(2, false);
  // Setting a display offline changes only the list of online displays; the module learns of the
  // removal from this notice.
  displays_.reconfigure(2, flags::kRemove);
  EXPECT_EQ(syslog_.count("Display 2 removed during privacy mode"), 1u);
  EXPECT_EQ(syslog_.count("Starting blackout monitor: after display removal"), 1u);
  EXPECT_TRUE(MacSetPrivacyMode(false));
  // The saved tables of a removed display are kept until the turn-off, which finds no online
  // display for the UUID and passes over it without failing.
  EXPECT_EQ(syslog_.count("Display with UUID UUID-B no longer online, skipping gamma restore"), 1u);
  EXPECT_TRUE(all_restored({1}));
}

// A display that appears while the mode is on has to have its own tables saved before it goes
// black, or the turn-off could not give them back; the two saved entries and the final restore
// show this.
TEST_F(BlackoutTest, DisplayAdded_IsBlackedOutAndWatched) {
  displays_.add_display(1, "UUID-A");
  ASSERT_TRUE(MacSetPrivacyMode(true));
  displays_.add_display(2, "UUID-B");
  // CoreGraphics announces a change twice, before and after it takes place. The begin flag marks
  // the first notice, which is ignored even though it carries the add flag as well.
  displays_.reconfigure(2, flags::kBeginConfiguration | flags::kAdd);
  EXPECT_FALSE(displays_.is_black(2)) << "the begin notice is ignored";
  displays_.reconfigure(2, flags::kAdd);
  EXPECT_TRUE(displays_.is_black(2));
  EXPECT_EQ(syslog_.count("Display 2 added during privacy mode, applying blackout"), 1u);
  EXPECT_EQ(syslog_.count("Starting blackout monitor: after new display added"), 1u);
  EXPECT_EQ(view().saved_tables, 2u);
  EXPECT_TRUE(view().monitor_running);
  ASSERT_TRUE(MacSetPrivacyMode(false));
  EXPECT_TRUE(all_restored({1, 2}));
}

TEST_F(BlackoutTest, ChangesWhileOff_AreIgnored) {
  displays_.add_display(1, "UUID-A");
  ASSERT_TRUE(MacSetPrivacyMode(true));
  ASSERT_TRUE(MacSetPrivacyMode(false));
  displays_.add_display(2, "UUID-B");
  displays_.reconfigure(2, flags::kAdd);  // no callback is registered any more
  EXPECT_FALSE(displays_.is_black(2));
  // A queued tick would mean that the monitor had started with the mode off.
  EXPECT_EQ(queue_.timed(), 0u);
}

// The callback only logs and asks for a shutdown; the queue carries it out later. Both notices log
// the error, but the second finds a request pending and adds none, hence two error lines and one
// request.
TEST_F(BlackoutTest, AddedDisplayThatCannotBeBlackedOut_RequestsOneShutdown) {
  // Here add creates display 2 already broken, line is the error logged at each notice, and reason
  // is the text that ends the shutdown request.
  struct Case {
    const char* name;
    std::function<void(macsys::StandinDisplays&)> add;
    const char* line;
    const char* reason;
  };
  const Case cases[] = {
      {"no UUID", [](auto& d) { d.add_display(2, std::nullopt); },
       "Failed to get UUID for newly added display 2, exiting privacy mode",
       "Failed to get UUID for newly added display"},
      {"zero capacity", [](auto& d) { d.add_display(2, "UUID-B", 0); },
       "DisplayReconfigurationCallback: Display 2 (UUID: UUID-B) has zero gamma table capacity, "
       "exiting privacy mode",
       "Newly added display has zero gamma table capacity"},
      {"tables unreadable",
       [](auto& d) {
         d.add_display(2, "UUID-B");
         d.fail_get(2, 1000);
       },
       "DisplayReconfigurationCallback: Failed to get gamma table for display 2 (UUID: UUID-B), "
       "exiting privacy mode",
       "Failed to get gamma table for newly added display"},
      {"blackout refused",
       [](auto& d) {
         d.add_display(2, "UUID-B");
         d.fail_set(2, 1001);
       },
       "DisplayReconfigurationCallback: Failed to blackout display 2 (UUID: UUID-B), exiting "
       "privacy mode",
       "Failed to blackout newly added display"},
  };
  for (const auto& c : cases) {
    macsys::StandinDisplays displays;
    macsys::ScopedDisplayServices guard(displays);
    syslog_.clear();
    displays.add_display(1, "UUID-A");
    ASSERT_TRUE(MacSetPrivacyMode(true)) << c.name;
    c.add(displays);
    displays.reconfigure(2, flags::kAdd);
    displays.reconfigure(2, flags::kAdd);  // before the shutdown runs
    EXPECT_EQ(syslog_.count(c.line), 2u) << c.name;
    EXPECT_EQ(syslog_.count(std::string("Privacy mode shutdown requested: ") + c.reason), 1u)
        << c.name;
    EXPECT_TRUE(view().active) << "nothing is torn down in the callback: " << c.name;
    // Runs the deferred shutdown, which is an ordinary turn-off; that explains the one reload of
    // the colour profiles checked below, even though display 1 took its tables back.
    queue_.run_pending();
    EXPECT_EQ(syslog_.count("Executing deferred privacy mode shutdown"), 1u) << c.name;
    EXPECT_FALSE(view().active) << c.name;
    // The flag has to be cleared with the shutdown. Left set, it would swallow the request that
    // the next case expects.
    EXPECT_FALSE(view().shutdown_requested) << c.name;
    EXPECT_EQ(taps_.taps_in_run_loop(), 0u) << c.name;
    EXPECT_EQ(displays.registered_callbacks(), 0u) << c.name;
    EXPECT_EQ(displays.current(1), displays.profile(1)) << c.name;
    EXPECT_EQ(displays.color_sync_restores(), 1u) << c.name;
  }
}

// The monitor ticks every 200 ms and stops some time after the last display change. Traced here: a
// change at 0, the system's restore undone at 200, a second change at 3000, still running at 7999,
// ended by 8200.
TEST_F(BlackoutTest, Monitor_ReblacksWithinOnePeriodAndEndsAfterItsWindow) {
  displays_.add_display(1, "UUID-A");
  displays_.add_display(2, "UUID-B");
  ASSERT_TRUE(MacSetPrivacyMode(true));
  displays_.reconfigure(1, flags::kSetMode);  // t = 0
  EXPECT_EQ(syslog_.count("Display 1 mode changed during privacy mode, reapplying blackout"), 1u);
  EXPECT_EQ(queue_.timed(), 1u);

  // The system puts display 1's profile back; the next tick blacks everything out.
  displays_.restore_profile(1);
  // One millisecond short of the tick, so the profile must still show; the next millisecond brings
  // the tick.
  queue_.advance(milliseconds(199));
  EXPECT_FALSE(displays_.is_black(1));
  queue_.advance(milliseconds(1));
  EXPECT_TRUE(all_black({1, 2}));
  EXPECT_EQ(syslog_.count("Gamma was restored by system, reapplying blackout"), 1u);

  // A second change at t = 3000 moves the window; one tick is scheduled at a time.
  queue_.advance(milliseconds(2800));
  displays_.reconfigure(2, flags::kSetMode);
  EXPECT_EQ(syslog_.count("Starting blackout monitor: after display mode change"), 2u);
  // The second change must not start a second chain of ticks beside the first, or each further
  // change would add one more.
  EXPECT_EQ(queue_.timed(), 1u);
  // With the window of the first change alone the monitor would have ended by 5200 at the latest.
  // Running at 7999 shows that the change at 3000 moved the end.
  queue_.advance(milliseconds(4999));  // t = 7999
  EXPECT_TRUE(view().monitor_running);
  EXPECT_EQ(syslog_.count("Blackout monitoring period ended"), 0u);
  // The end is noticed by a tick, so the check leaves one period beyond 8000.
  queue_.advance(milliseconds(201));  // t = 8200
  EXPECT_FALSE(view().monitor_running);
  EXPECT_EQ(syslog_.count("Blackout monitoring period ended"), 1u);
  EXPECT_EQ(queue_.timed(), 0u);
  // The count matches part of a line, so this is the message from the tick at 200. Still 1, it
  // shows that later ticks found every display black and did not log.
  EXPECT_EQ(syslog_.count("Gamma was restored by system"), 1u);
}

// Turning off does not take a queued tick back. After the second turn-on such a tick finds the
// mode on and a monitor running, so it has to see that it belongs to an earlier run.
TEST_F(BlackoutTest, Monitor_StaleTickOfAnEarlierRunEndsQuietly) {
  displays_.add_display(1, "UUID-A");
  ASSERT_TRUE(MacSetPrivacyMode(true));
  displays_.reconfigure(1, flags::kSetMode);
  ASSERT_TRUE(MacSetPrivacyMode(false));
  ASSERT_TRUE(MacSetPrivacyMode(true));
  displays_.reconfigure(1, flags::kSetMode);
  EXPECT_EQ(queue_.timed(), 2u) << "the old tick is still queued";
  // The clock has not moved since the first change, so both ticks are due at 200. The old one ends
  // without scheduling another and the current one schedules its successor; two entries would mean
  // two chains.
  queue_.advance(milliseconds(200));
  EXPECT_EQ(queue_.timed(), 1u) << "only the current run goes on";
}

// An event is dropped only if it comes from the hardware state and does not carry the mark of
// injected input. deliver returns no value for a dropped event.
TEST_F(BlackoutTest, Tap_DropsHardwareInputAndPassesInjectedEvents) {
  displays_.add_display(1, "UUID-A");
  ASSERT_TRUE(MacSetPrivacyMode(true));
  using T = macsys::EventType;
  for (T type : {T::KeyDown, T::KeyUp, T::LeftMouseDown, T::MouseMoved, T::ScrollWheel,
                 T::OtherMouseDragged, T::RightMouseDragged}) {
    EXPECT_FALSE(taps_.deliver(hardware(type)).has_value()) << static_cast<int>(type);
  }
  // Modifier changes are not taken by the tap at all.
  EXPECT_TRUE(taps_.deliver(hardware(T::FlagsChanged)).has_value());

  // Differs from a real key press only in the mark, so the mark alone has to let it through.
  macsys::Event injected = hardware(T::KeyDown);
  injected.source_user_data = tarsk::InjectedEventUserData;
  EXPECT_TRUE(taps_.deliver(injected).has_value());
  macsys::Event other = hardware(T::KeyDown);
  other.source_state_id = static_cast<std::int64_t>(macsys::EventSourceStateId::Private);
  EXPECT_TRUE(taps_.deliver(other).has_value()) << "not from the hardware";

  ASSERT_TRUE(MacSetPrivacyMode(false));
  EXPECT_TRUE(taps_.deliver(hardware(T::KeyDown)).has_value()) << "off: nothing is blocked";
}

// macOS switches off a tap whose callback is too slow, or on certain user input, and tells the
// callback with a special event type. Unless the tap is enabled again there, local input would get
// through for the rest of the session.
TEST_F(BlackoutTest, Tap_DisabledBySystem_IsEnabledAgain) {
  displays_.add_display(1, "UUID-A");
  ASSERT_TRUE(MacSetPrivacyMode(true));
  const auto tap = taps_.taps_in_loop().at(0);
  taps_.disable_all(macsys::EventType::TapDisabledByTimeout);
  EXPECT_TRUE(tap->enabled);
  EXPECT_EQ(syslog_.count("EventTap was disabled by timeout, re-enabling"), 1u);
  taps_.disable_all(macsys::EventType::TapDisabledByUserInput);
  EXPECT_TRUE(tap->enabled);
  EXPECT_EQ(syslog_.count("EventTap was disabled by user input, re-enabling"), 1u);
  // Enabled is not enough: the tap must still drop hardware input after both interruptions.
  EXPECT_FALSE(taps_.deliver(hardware(macsys::EventType::KeyDown)).has_value());
}

}  // namespace
