/*
 * Checks who may turn the privacy mode on and off, and that the displays follow. Tests drive the
 * back end with connection ids and then look at three things: its result, its owner id, and
 * whether the fake displays are black. Failures and display changes are injected through the
 * fixture's fakes, and deferred work runs when a test drains the queue. The last test goes through
 * the process-wide registry and current back end, which are read under their mutexes and restored
 * at the end.
 */
#include <gtest/gtest.h>

#include "privacy_fixture.hpp"

namespace {

namespace pm = libzandorix::privacy_mode;

class BackendTest : public PrivacyTest {
 protected:
  void SetUp() override { displays_.add_display(1, "UUID-A"); }
  // As a member of the derived fixture it is constructed before SetUp() adds the display, and
  // destroyed before the fakes of the base class, which it may still need while shutting down.
  pm::MacPrivacyModeBackend backend_{pm::DEFAULT_PRIVACY_MODE_IMPL_KEY};
};

// Each row starts from an owner (0: mode off, else turned on by that connection),
// runs one operation and checks its result, the owner after it and the displays.
TEST_F(BackendTest, OwnershipMatrix) {
  enum class Op { TurnOn, TurnOff, CheckTurnOn, CheckTurnOff };
  struct Case {
    std::int32_t owner;
    Op op;
    std::int32_t conn;
    // Stays empty for both turn-off operations even on success, since their results carry no
    // value.
    std::optional<bool> value;  // the bool of turn_on / check_turn_on
    const char* error;          // nullptr: success
    std::int32_t owner_after;
    bool black_after;
  };
  // Connection 0 acts for no one in particular: it may turn off any owner's mode, and its turn-on
  // succeeds without an owner or a black display, but it cannot take over from connection 5. The
  // check operations change nothing. check_turn_on() gives true for the present owner, false when
  // the mode is off and an error when another connection owns it.
  const Case cases[] = {
      {0, Op::TurnOn, 5, true, nullptr, 5, true},
      {5, Op::TurnOn, 5, true, nullptr, 5, true},
      {5, Op::TurnOn, 7, {}, "Privacy occupied by another one.", 5, true},
      {5, Op::TurnOn, 0, {}, "Privacy occupied by another one.", 5, true},
      {0, Op::TurnOn, 0, true, nullptr, 0, false},  // 0 never takes ownership
      {5, Op::CheckTurnOn, 7, {}, "Privacy occupied by another one.", 5, true},
      {5, Op::CheckTurnOn, 5, true, nullptr, 5, true},
      {0, Op::CheckTurnOn, 9, false, nullptr, 0, false},
      {5, Op::TurnOff, 7, {}, "Failed to turn off privacy mode that belongs to someone else.", 5,
       true},
      {5, Op::CheckTurnOff, 7, {}, "Failed to turn off privacy mode that belongs to someone else.",
       5, true},
      {5, Op::CheckTurnOff, 0, {}, nullptr, 5, true},
      {5, Op::TurnOff, 0, {}, nullptr, 0, false},
      {5, Op::TurnOff, 5, {}, nullptr, 0, false},
      {0, Op::TurnOff, 7, {}, nullptr, 0, false},
  };
  for (const auto& c : cases) {
    const auto label = ::testing::Message() << "owner " << c.owner << ", op "
                                            << static_cast<int>(c.op) << ", conn " << c.conn;
    // The rows share one back end, so what the previous row left behind has to be undone first.
    backend_.clear();
    if (c.owner != 0) {
      ASSERT_TRUE(backend_.turn_on(c.owner).value_or(false)) << label;
    }
    // Read after the owner has been set up, so that only display changes made by the operation
    // itself are counted.
    const std::size_t loads_before = displays_.set_calls(1);
    std::optional<bool> value;
    std::optional<std::string> error;
    // One helper for both result types. The constexpr test drops the assignment for results
    // without a value, where it would not compile.
    auto take = [&](auto result) {
      if (!result) {
        error = result.error().message;
      } else if constexpr (!std::is_void_v<typename decltype(result)::value_type>) {
        value = *result;
      }
    };
    switch (c.op) {
      case Op::TurnOn: take(backend_.turn_on(c.conn)); break;
      case Op::TurnOff: take(backend_.turn_off(c.conn, pm::PrivacyModeState::OffByPeer)); break;
      case Op::CheckTurnOn: take(backend_.check_turn_on(c.conn)); break;
      case Op::CheckTurnOff: take(backend_.check_turn_off(c.conn)); break;
    }
    EXPECT_EQ(value, c.value) << label;
    // The null check comes first because a std::string must not be built from a null pointer.
    EXPECT_EQ(error, c.error ? std::optional<std::string>(c.error) : std::nullopt) << label;
    EXPECT_EQ(backend_.owner_conn_id(), c.owner_after) << label;
    EXPECT_EQ(displays_.is_black(1), c.black_after) << label;
    // Applies to two rows: connection 5 repeating its own turn-on, and connection 0 while the mode
    // is off. Both succeed without setting the display.
    if (c.op == Op::TurnOn && c.owner == c.conn) {
      EXPECT_EQ(displays_.set_calls(1), loads_before) << "displays untouched: " << label;
    }
  }
}

TEST_F(BackendTest, FailedTurnOnAndOff_KeepTheOwnerAsItWas) {
  // Makes the turn-on fail part way, so the check below shows that ownership is not recorded for a
  // mode that did not start.
  taps_.set_creation_fails(true);
  auto on = backend_.turn_on(5);
  ASSERT_FALSE(on.has_value());
  EXPECT_EQ(on.error().message, "Failed to turn on privacy mode");
  EXPECT_EQ(backend_.owner_conn_id(), 0);
  taps_.set_creation_fails(false);

  ASSERT_TRUE(backend_.turn_on(5).has_value());
  displays_.fail_set(1, 1000);  // the restore fails
  auto off = backend_.turn_off(5, std::nullopt);
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().message, "Failed to turn off privacy mode");
  EXPECT_FALSE(pm::mac_privacy_mode_active()) << "torn down all the same";
  EXPECT_EQ(backend_.owner_conn_id(), 0) << "the mode is off, so no one owns it";
  // Connection 7 did not turn the mode on. It succeeds because the owner is already 0; had 5
  // remained, this would be refused.
  EXPECT_TRUE(backend_.turn_off(7, std::nullopt).has_value()) << "a later turn-off succeeds";
}

TEST_F(BackendTest, DeferredShutdown_ClearsTheOwnerAndALaterTurnOnBlacksOutAgain) {
  ASSERT_TRUE(backend_.turn_on(5).has_value());
  displays_.add_display(2, std::nullopt);
  displays_.reconfigure(2, macsys::display_flags::kAdd);
  // The shutdown is deferred to the queue, so the checks below hold only once the queue has been
  // drained.
  queue_.run_pending();
  ASSERT_FALSE(pm::mac_privacy_mode_active());
  EXPECT_FALSE(displays_.is_black(1));
  EXPECT_EQ(backend_.owner_conn_id(), 0);

  displays_.remove_display(2);
  // Were 5 still recorded as owner, this call would return true at once and leave the display
  // visible, as a repeated turn-on does.
  ASSERT_EQ(backend_.turn_on(5).value_or(false), true);
  EXPECT_TRUE(pm::mac_privacy_mode_active());
  EXPECT_TRUE(displays_.is_black(1)) << "the owner's turn-on is not a no-op any more";
  EXPECT_TRUE(backend_.turn_on(7).has_value() == false);
}

TEST_F(BackendTest, Destroying_TurnsTheModeOff) {
  {
    // Nobody calls turn_off() here: the end of this scope has to restore the display through the
    // destructor.
    pm::MacPrivacyModeBackend other{"privacy_mode_impl_macos"};
    ASSERT_TRUE(other.turn_on(3).has_value());
    EXPECT_TRUE(displays_.is_black(1));
    EXPECT_EQ(other.impl_key(), "privacy_mode_impl_macos");
    EXPECT_FALSE(other.is_asynchronous());
    EXPECT_TRUE(other.init().has_value());
  }
  EXPECT_FALSE(pm::mac_privacy_mode_active());
  EXPECT_TRUE(all_restored({1}));
}

TEST_F(BackendTest, Registry_HoldsTheMacBackendAndSwitchesOnlyToAnotherKey) {
  {
    auto& registry = pm::PRIVACY_MODE_CREATORS();
    std::lock_guard lock(registry.mutex);
    ASSERT_EQ(registry.creators.size(), 1u);
    ASSERT_TRUE(registry.creators.contains("privacy_mode_impl_macos"));
  }
  auto& current = pm::CURRENT_PRIVACY_MODE();
  {
    std::lock_guard lock(current.mutex);
    ASSERT_NE(current.backend, nullptr);
    EXPECT_EQ(current.backend->impl_key(), "privacy_mode_impl_macos");
    ASSERT_TRUE(current.backend->turn_on(4).has_value());
  }
  const pm::PrivacyModeBackend* before = nullptr;
  {
    std::lock_guard lock(current.mutex);
    // Kept only to compare addresses later. It does not own the back end and is not dereferenced.
    before = current.backend.get();
  }
  pm::switch_backend("privacy_mode_impl_macos");
  pm::switch_backend("privacy_mode_impl_other");
  pm::switch_backend("");
  {
    std::lock_guard lock(current.mutex);
    EXPECT_EQ(current.backend.get(), before) << "same key or unknown key: nothing changes";
  }
  EXPECT_TRUE(pm::mac_privacy_mode_active()) << "and the mode stays on";

  // The result has two layers: the outer one is empty if no back end is installed, the inner one
  // tells whether the turn-off was allowed. Connection 9 is refused because 4 is the owner, while
  // 0 may always turn the mode off.
  auto denied = pm::turn_off_for_conn(9, pm::PrivacyModeState::OffByPeer);
  ASSERT_TRUE(denied.has_value());
  EXPECT_FALSE(denied->has_value());
  auto off = pm::turn_off_for_conn(0, pm::PrivacyModeState::OffByPeer);
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(off->has_value());
  EXPECT_FALSE(pm::mac_privacy_mode_active());

  // With no back end installed there is nothing to turn off.
  std::unique_ptr<pm::PrivacyModeBackend> saved;
  {
    std::lock_guard lock(current.mutex);
    // The original back end is moved aside and not destroyed, so that it can be put back for
    // whatever runs later in this process.
    saved = std::move(current.backend);
  }
  EXPECT_FALSE(pm::turn_off_for_conn(0, std::nullopt).has_value());
  // The same key that changed nothing before now creates a back end, because none is current.
  pm::switch_backend("privacy_mode_impl_macos");
  {
    std::lock_guard lock(current.mutex);
    ASSERT_NE(current.backend, nullptr) << "a registered key installs a back end";
    // Destroys the newly created back end and reinstates the original.
    current.backend = std::move(saved);
  }
}

}  // namespace
