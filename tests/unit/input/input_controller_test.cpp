/*
 * Checks how keys and characters become macOS virtual key codes, how the controller is set up, and
 * what a posted event carries. A character is tried against fixed codes for digits and some marks,
 * then against a map built from the current keyboard layout, then against a fixed ANSI table;
 * 0xFFFF means that no code was found. The maps are cached in the controller by layout id. The
 * tests change the layout through sources_ and tell a cached answer from a new build by the log
 * line that each build writes.
 */
#include <gtest/gtest.h>

#include "input_fixture.hpp"
#include "macsys/double_click.hpp"
#include "tarsk/input_controller.hpp"

namespace {

using tarsk::Key;
using tarsk::KeyKind;

// A null table with has_layout true stands for a source whose layout property exists but holds no
// data. That differs from has_layout false, where the property itself is absent.
macsys::InputSourceRef source_with(std::optional<std::string> id,
                                   std::shared_ptr<const macsys::KeyLayoutTable> table,
                                   bool has_layout = true) {
  return std::make_shared<const macsys::InputSource>(
      macsys::InputSource{std::move(id), has_layout, std::move(table)});
}

// Keys are virtual key codes and the texts are UTF-16. A code given twice keeps its last text.
std::shared_ptr<macsys::KeyLayoutTable> table_of(
    std::initializer_list<std::pair<std::uint16_t, std::u16string>> keys) {
  auto t = std::make_shared<macsys::KeyLayoutTable>();
  for (const auto& [code, text] : keys) t->keys[code] = text;
  return t;
}

class InputControllerTest : public InputTest {
 protected:
  // Created before the test body runs, so tests that change sources_ afterwards also show that the
  // layout is read at each lookup and not at creation.
  tarsk::InputController controller_ = tarsk::InputController::create();
};

TEST_F(InputControllerTest, PlainKeys_MapToTheirVirtualKeyCodes) {
  // Several names share a code, such as Alt and Option at 58. Keys without a macOS code, such as
  // Insert or Kana, give 0xFFFF, and a raw code is returned unchanged, even 0xFFFF itself.
  const std::pair<Key, std::uint16_t> cases[] = {
      {KeyKind::Alt, 58},          {KeyKind::Option, 58},      {KeyKind::Command, 55},
      {KeyKind::Meta, 55},         {KeyKind::Super, 55},       {KeyKind::Windows, 55},
      {KeyKind::Clear, 71},        {KeyKind::NumLock, 71},     {KeyKind::Insert, 0xFFFF},
      {KeyKind::Return, 36},       {KeyKind::F1, 122},         {KeyKind::F10, 109},
      {KeyKind::F2, 120},          {KeyKind::Numpad7, 89},     {KeyKind::Numpad8, 91},
      {KeyKind::Snapshot, 105},    {KeyKind::Help, 114},       {KeyKind::VolumeUp, 72},
      {KeyKind::Mute, 74},         {KeyKind::RWin, 54},        {KeyKind::Equals, 81},
      {KeyKind::NumpadEnter, 76},  {KeyKind::RightShift, 60},  {KeyKind::RightControl, 62},
      {KeyKind::RightAlt, 61},     {KeyKind::Kana, 0xFFFF},    {KeyKind::Sleep, 0xFFFF},
      {Key::raw_code(300), 300},   {Key::raw_code(0xFFFF), 0xFFFF},
  };
  for (const auto& [key, code] : cases) {
    EXPECT_EQ(tarsk::keycode_for_key(controller_, key), code) << tarsk::key_text(key);
  }
}

TEST_F(InputControllerTest, KeyText_NamesMembersAndQuotesCharacters) {
  EXPECT_EQ(tarsk::key_text(KeyKind::Alt), "Alt");
  EXPECT_EQ(tarsk::key_text(KeyKind::RightAlt), "RightAlt");
  EXPECT_EQ(tarsk::key_text(KeyKind::NumpadEnter), "NumpadEnter");
  EXPECT_EQ(tarsk::key_text(Key::layout(U'a')), "Layout('a')");
  EXPECT_EQ(tarsk::key_text(Key::layout(U'é')), "Layout('é')");
  EXPECT_EQ(tarsk::key_text(Key::layout(U'\0')), "Layout('\\0')");
  // Control characters are written as an escape with their hex code, while printable ones such as
  // 'é' stay readable.
  EXPECT_EQ(tarsk::key_text(Key::layout(U'\x1b')), "Layout('\\u{1b}')");
  EXPECT_EQ(tarsk::key_text(Key::raw_code(300)), "Raw(300)");
}

TEST_F(InputControllerTest, LayoutKeys_DigitsAndMarksSkipTheLayout) {
  const std::size_t before = sources_.lookups();
  // The result is 18 from the main row. The map built for the US layout would give the keypad's
  // 83, so the shortcut changes the answer besides saving a lookup.
  EXPECT_EQ(tarsk::keycode_for_key(controller_, Key::layout(U'1')), 18);
  EXPECT_EQ(tarsk::keycode_for_char(controller_, U'='), 24);
  EXPECT_EQ(tarsk::keycode_for_char(controller_, U'/'), 44);
  EXPECT_EQ(sources_.lookups(), before) << "the layout is not consulted";
  EXPECT_TRUE(controller_.layout_keymaps.empty());
}

TEST_F(InputControllerTest, NoUsableLayout_FallsBackToAnsiTable) {
  struct Case {
    const char* name;
    macsys::InputSourceRef source;
  };
  // Each row makes the layout unusable in one way only. The tables that are present map code 0 to
  // "q", so using one by mistake would add an entry to layout_keymaps.
  const Case layouts[] = {
      {"no source", nullptr},
      {"no layout property", source_with("com.example.plain", table_of({{0, u"q"}}), false)},
      {"null layout data", source_with("com.example.null", nullptr)},
      {"no id", source_with(std::nullopt, table_of({{0, u"q"}}))},
      {"id not UTF-8", source_with(std::string("bad\xff"), table_of({{0, u"q"}}))},
      {"id too long", source_with(std::string(255, 'x'), table_of({{0, u"q"}}))},
  };
  for (const auto& layout : layouts) {
    // The same source fills all three places, so no other one can step in for it.
    sources_.set_sources(layout.source, layout.source, layout.source);
    auto controller = tarsk::InputController::create();
    // 'a' gives 0 from the ANSI table even when a layout is used but lacks the letter. What proves
    // that the layout was not used is that layout_keymaps stays empty.
    EXPECT_EQ(tarsk::keycode_for_char(controller, U'a'), 0) << layout.name;
    EXPECT_EQ(tarsk::keycode_for_char(controller, U'z'), 6) << layout.name;
    EXPECT_EQ(tarsk::keycode_for_char(controller, U'`'), 50) << layout.name;
    EXPECT_EQ(tarsk::keycode_for_char(controller, U'\''), 39) << layout.name;
    // The ANSI table spans the characters 39 to 122, but not each of them has a code: 'A' (65)
    // lies inside and still gives 0xFFFF. '&' (38) and '{' (123) lie just outside.
    EXPECT_EQ(tarsk::keycode_for_char(controller, U'A'), 0xFFFF) << layout.name;
    EXPECT_EQ(tarsk::keycode_for_char(controller, U'&'), 0xFFFF) << "below 39: " << layout.name;
    EXPECT_EQ(tarsk::keycode_for_char(controller, U'{'), 0xFFFF) << "above 122: " << layout.name;
    EXPECT_EQ(tarsk::keycode_for_char(controller, U'é'), 0xFFFF) << layout.name;
    EXPECT_TRUE(controller.layout_keymaps.empty()) << layout.name;
  }
}

TEST_F(InputControllerTest, LayoutSources_FirstWithLayoutDataWins) {
  // The keyboard source has no layout; the keyboard-layout source does.
  auto plain = source_with("com.example.input-method", nullptr, false);
  auto dvorak = source_with("com.example.dvorak", table_of({{0, u"a"}, {1, u"o"}}));
  auto us = macsys::us_input_source();
  // The sources are tried in this order. The first has no layout data, so the second answers, and
  // the US layout behind it is never turned into a map.
  sources_.set_sources(plain, dvorak, us);
  EXPECT_EQ(tarsk::keycode_for_char(controller_, U'o'), 1);
  EXPECT_EQ(controller_.layout_keymaps.count("com.example.dvorak"), 1u);
  EXPECT_EQ(controller_.layout_keymaps.count("com.apple.keylayout.US"), 0u);
}

TEST_F(InputControllerTest, LayoutId_IsReadUpToItsFirstNul) {
  // The length of 22 keeps the NUL and the 8 bytes after it in the string. The map is then filed
  // under the 13 characters before the NUL.
  auto source = source_with(std::string("com.example.x\0trailing", 22), table_of({{5, u"q"}}));
  sources_.set_sources(source, nullptr, nullptr);
  EXPECT_EQ(tarsk::keycode_for_char(controller_, U'q'), 5);
  EXPECT_EQ(controller_.layout_keymaps.count("com.example.x"), 1u);
}

TEST_F(InputControllerTest, Keymap_BuiltOncePerLayoutAndServedFromCache) {
  // Three lookups in the same layout share one map: the first builds it and the other two find it.
  EXPECT_EQ(tarsk::keycode_for_char(controller_, U'q'), 12);
  EXPECT_EQ(tarsk::keycode_for_char(controller_, U'w'), 13);
  EXPECT_EQ(tarsk::keycode_for_char(controller_, U'\r'), 36);
  EXPECT_EQ(log_.count("Create keyboard map for com.apple.keylayout.US"), 1u);
  // A character the layout lacks still falls back, without a rebuild.
  EXPECT_EQ(tarsk::keycode_for_char(controller_, U'é'), 0xFFFF);
  EXPECT_EQ(log_.count("Create keyboard map for"), 1u);

  // Another layout gets its own map; switching back uses the cached one.
  auto french = source_with("com.apple.keylayout.French", table_of({{12, u"a"}, {0, u"q"}}));
  sources_.set_sources(french, nullptr, nullptr);
  EXPECT_EQ(tarsk::keycode_for_char(controller_, U'a'), 12);
  // Back to the first layout: 'a' is 0 again and the build count stays at 2, where a cache holding
  // a single layout would have reached 3.
  sources_.set_sources(macsys::us_input_source(), nullptr, nullptr);
  EXPECT_EQ(tarsk::keycode_for_char(controller_, U'a'), 0);
  EXPECT_EQ(log_.count("Create keyboard map for"), 2u);
  EXPECT_EQ(controller_.layout_keymaps.size(), 2u);
}

TEST(BuildLayoutKeymapTest, LaterCodeWinsAndInvalidTextIsSkipped) {
  qem_common::log::Capture log;
  macsys::KeyLayoutTable table;
  table.keys[47] = u".";
  table.keys[65] = u".";          // the keypad repeats the main row: the keypad wins
  table.keys[3] = u"xy";          // only the first character counts
  table.keys[4] = u"\U0001F600";  // a pair of surrogates is one character
  table.keys[5] = std::u16string(1, char16_t{0xD800});  // a lone surrogate is skipped
  table.keys[6] = u"";                                  // no text is skipped
  // The text is cut to four units before its first character is taken, so a long text still gives
  // an entry, here 'a', and is not refused.
  table.keys[7] = u"abcdef";                            // only 4 units are translated
  // Shows that the scan reaches code 127.
  table.keys[127] = u"z";
  const auto keymap = tarsk::build_layout_keymap("com.example.table", table);
  EXPECT_EQ(keymap.at(U'.'), 65);
  EXPECT_EQ(keymap.at(U'x'), 3);
  EXPECT_EQ(keymap.count(U'y'), 0u);
  EXPECT_EQ(keymap.at(U'\U0001F600'), 4);
  EXPECT_EQ(keymap.at(U'a'), 7);
  EXPECT_EQ(keymap.at(U'z'), 127);
  // Eight codes go in and five entries come out: 47 is overwritten by 65, which has the same
  // character, and 5 and 6 are skipped.
  EXPECT_EQ(keymap.size(), 5u);
  EXPECT_EQ(log.count("Create keyboard map for com.example.table"), 1u);
}

TEST(BuildLayoutKeymapTest, UsLayout_KeypadCodesWinOverMainRow) {
  const auto keymap = tarsk::build_layout_keymap("us", macsys::us_layout_table());
  // Codes are read in ascending order and a later one replaces an earlier one, so '1' moves from
  // 18 on the main row to 83 on the keypad. Characters that the keypad lacks, such as 'a' and ';',
  // keep their main code.
  EXPECT_EQ(keymap.at(U'1'), 83);
  EXPECT_EQ(keymap.at(U'9'), 92);
  EXPECT_EQ(keymap.at(U'-'), 78);
  EXPECT_EQ(keymap.at(U'='), 81);
  EXPECT_EQ(keymap.at(U'.'), 65);
  EXPECT_EQ(keymap.at(U'a'), 0);
  EXPECT_EQ(keymap.at(U';'), 41);
}

TEST_F(InputControllerTest, Create_StartsWithConstructionValues) {
  EXPECT_NE(controller_.event_source, nullptr);
  EXPECT_EQ(controller_.event_source->state_id, macsys::EventSourceStateId::CombinedSessionState);
  EXPECT_FALSE(controller_.last_click_time.has_value());
  EXPECT_TRUE(controller_.layout_keymaps.empty());
  EXPECT_EQ(controller_.click_count, 1u);
  EXPECT_EQ(controller_.event_flags, 0u);
  EXPECT_EQ(controller_.double_click_interval_ms, 500u);
  EXPECT_FALSE(controller_.keep_event_flags);

  // Failing to create an event source does not fail the controller: it exists with a null source,
  // and callers have to allow for that.
  events_.set_source_creation_fails(true);
  EXPECT_EQ(tarsk::InputController::create().event_source, nullptr);
}

TEST_F(InputControllerTest, Create_TakesAPositiveDoubleClickInterval) {
  struct Case {
    std::optional<double> seconds;
    std::uint32_t ms;
    bool logged;
  };
  // The interval arrives in seconds and is kept in milliseconds: 0.25 becomes 250. A missing, zero
  // or negative value leaves the default of 500 and logs nothing. 1e12 seconds would be 1e15 ms
  // and is held at the 32-bit maximum. 0.0004 is positive and therefore accepted, although it
  // comes out as 0 ms.
  const Case cases[] = {
      {0.25, 250, true},       {std::nullopt, 500, false}, {0.0, 500, false},
      {-1.0, 500, false},      {1e12, 4294967295u, true},  {0.0004, 0, true},
  };
  for (const auto& c : cases) {
    log_.clear();
    // Declared before the guard, so it is destroyed after it and is still alive for as long as the
    // guard is in place.
    macsys::StandinDoubleClickInterval answer(c.seconds);
    macsys::ScopedDoubleClickInterval guard(answer);
    const auto controller = tarsk::InputController::create();
    EXPECT_EQ(controller.double_click_interval_ms, c.ms) << c.seconds.value_or(-99);
    EXPECT_EQ(log_.count("double click interval: "), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(log_.count(fmt::format("double click interval: {}ms", c.ms)), 1u);
    }
  }
}

TEST(InputControllerDeathTest, Create_EndsTheProcessWhenTheFrameworkRaises) {
  // In this style the child process starts the test program again instead of continuing from a
  // fork, which matters once threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern matches any output: only the end of the process is checked, not its message.
  EXPECT_DEATH(
      {
        macsys::StandinDoubleClickInterval answer(macsys::make_error("NSException"));
        macsys::ScopedDoubleClickInterval guard(answer);
        (void)tarsk::InputController::create();
      },
      "");
}

TEST_F(InputControllerTest, PostInputEvent_SetsFlagsMarksAndPostsAtHidTap) {
  struct Case {
    std::uint64_t flags;
    bool keep;
    std::uint16_t code;
    std::uint64_t expected_flags;
  };
  constexpr std::uint64_t kOwn = macsys::event_flags::kShift | macsys::event_flags::kNumericPad;
  // The given flags replace those of the event, even when they are 0, with two exceptions: keep
  // leaves the event's own flags whatever is given, and code 103 keeps its own when given 0 but
  // takes a nonzero value like other keys.
  const Case cases[] = {
      {0, false, 0, 0},         // flags become 0
      {0, false, 103, kOwn},    // 103 keeps its own flags when given 0
      {0x20000, false, 103, 0x20000},
      {0x40000, false, 12, 0x40000},
      {0x40000, true, 12, kOwn},  // keep-flags leaves them
  };
  // Set before the events are created, because a new keyboard event takes these as its own flags.
  // Without them, a kept flag could not be told from a cleared one.
  events_.set_keyboard_flags(kOwn);
  for (const auto& c : cases) {
    events_.clear_posted();
    auto event = events_.create_keyboard_event(controller_.event_source.get(), c.code, true);
    ASSERT_TRUE(event.has_value());
    // The event is moved into the call, so the checks below read the copy recorded by the post.
    tarsk::post_input_event(c.flags, c.keep, std::move(*event), c.code);
    const auto out = posted();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].location, macsys::EventTapLocation::HIDEventTap);
    EXPECT_EQ(out[0].event.flags, c.expected_flags) << c.code;
    EXPECT_EQ(macsys::get_integer_value_field(out[0].event, macsys::kEventSourceUserData),
              tarsk::InjectedEventUserData);
    EXPECT_EQ(out[0].event.keycode, c.code);
  }
}

TEST(InputControllerGlobalTest, SharedController_IsMadeOnceAndKept) {
  auto& first = tarsk::INPUT_CONTROLLER();
  auto& second = tarsk::INPUT_CONTROLLER();
  EXPECT_EQ(&first, &second);
  // Other code may use the shared controller from any thread, so even a read takes its mutex.
  std::lock_guard lock(first.mutex);
  EXPECT_EQ(first.controller.click_count, 1u);
}

}  // namespace
