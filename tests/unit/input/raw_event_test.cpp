#include <gtest/gtest.h>

#include <limits>

#include "input_fixture.hpp"
#include "quorl/raw_event.hpp"

namespace {

using namespace quorl;
namespace flags = macsys::event_flags;

class RawEventTest : public InputTest {
 protected:
  // Makes a new private source on each call, so it does not suit a test in which source creation
  // is set to fail; such a test calls the converter directly.
  std::expected<macsys::EventRef, SimulateError> convert(const RawEvent& event) {
    auto source = events_.create_source(macsys::EventSourceStateId::Private);
    EXPECT_TRUE(source.has_value());
    return macos::quorl_event_to_cgevent(event, *source);
  }
};

TEST(RawKeyCodeTest, NamedKeys_MapByTheirIndex) {
  // nullopt marks a key without a code, such as F21, while its neighbour F20 has 90. Zero cannot
  // stand for "no code", because it is the real code of KeyA.
  const std::pair<NamedKey, std::optional<std::uint16_t>> cases[] = {
      {NamedKey::Alt, 58},         {NamedKey::AltGr, 61},       {NamedKey::F20, 90},
      {NamedKey::F21, std::nullopt}, {NamedKey::F24, std::nullopt}, {NamedKey::F2, 120},
      {NamedKey::LeftArrow, 123},  {NamedKey::PrintScreen, std::nullopt},
      {NamedKey::NumLock, 71},     {NamedKey::Num1, 18},        {NamedKey::Num0, 29},
      {NamedKey::KeyA, 0},         {NamedKey::KeyH, 4},         {NamedKey::IntlYen, 93},
      {NamedKey::KanaMode, std::nullopt}, {NamedKey::KeyZ, 6},  {NamedKey::Insert, 114},
      {NamedKey::KpReturn, 76},    {NamedKey::Kp9, 92},         {NamedKey::VolumeUp, 72},
      {NamedKey::VolumeMute, 74},  {NamedKey::Lang2, 102},      {NamedKey::Lang3, std::nullopt},
      {NamedKey::Function, 63},    {NamedKey::Apps, 110},       {NamedKey::Cancel, std::nullopt},
      {NamedKey::Separator, std::nullopt},
  };
  for (const auto& [key, code] : cases) {
    EXPECT_EQ(macos::quorl_keycode_for_key(key), code) << static_cast<int>(key);
  }
  // Unknown and raw keys have an index as well, 145 and 146 here. It does not come from the number
  // they carry, which is 1 in both.
  EXPECT_EQ(raw_key_index(NamedKey::KeyA), 76u);
  EXPECT_EQ(raw_key_index(UnknownKey{1}), 145u);
  EXPECT_EQ(raw_key_index(RawKey{4, 1}), 146u);
  // The low 16 bits are the code: 0x12340024 gives 0x24, which is 36.
  EXPECT_EQ(macos::quorl_keycode_for_key(UnknownKey{0x12340024}), 0x24);
  // This lookup gives no code even for a raw key of the Mac kind. The converter gets it another
  // way: the same key becomes 36 in KeyEvents_ConvertWithTheirCodes.
  EXPECT_EQ(macos::quorl_keycode_for_key(RawKey{RAW_KEY_KIND_MAC, 36}), std::nullopt);
}

TEST_F(RawEventTest, KeyEvents_ConvertWithTheirCodes) {
  struct Case {
    const char* name;
    RawEvent event;
    macsys::EventType type;
    std::uint16_t code;
  };
  const Case cases[] = {
      {"named down", RawKeyDown{NamedKey::KeyA}, macsys::EventType::KeyDown, 0},
      {"named up", RawKeyUp{NamedKey::Return}, macsys::EventType::KeyUp, 36},
      {"mac raw key", RawKeyDown{RawKey{RAW_KEY_KIND_MAC, 36}}, macsys::EventType::KeyDown, 36},
      {"unknown key", RawKeyUp{UnknownKey{0x00010031}}, macsys::EventType::KeyUp, 49},
  };
  for (const auto& c : cases) {
    auto out = convert(c.event);
    ASSERT_TRUE(out.has_value()) << c.name;
    EXPECT_EQ((*out)->type, c.type) << c.name;
    EXPECT_EQ((*out)->keycode, c.code) << c.name;
    // In Core Graphics, -1 is the state id of a private source.
    EXPECT_EQ((*out)->source_state_id, -1) << "made from the given source: " << c.name;
  }
}

TEST_F(RawEventTest, UnsupportedEvents_FailWithOneError) {
  struct Case {
    const char* name;
    RawEvent event;
  };
  // The wheel values lie one step outside the signed 32-bit range, while Wheel_PixelsVerticalFirst
  // shows that both ends of the range still convert. They have to be refused, since narrowing
  // would turn 2147483648 into -2147483648, a huge scroll the other way.
  const Case cases[] = {
      {"key without code", RawKeyDown{NamedKey::F21}},
      {"key up without code", RawKeyUp{NamedKey::Separator}},
      {"raw key of another kind", RawKeyDown{RawKey{3, 36}}},
      {"middle button", RawButtonDown{RawButton::Middle}},
      {"back button up", RawButtonUp{RawButton::Back}},
      {"vertical beyond 32 bits", RawWheel{0, std::int64_t{2147483648}}},
      {"horizontal beyond 32 bits", RawWheel{std::int64_t{-2147483649}, 0}},
  };
  for (const auto& c : cases) {
    auto out = convert(c.event);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().text(), "Could not simulate event");
    EXPECT_EQ(out.error().debug_name(), "SimulateError");
  }
  EXPECT_TRUE(log_.records().empty()) << "the converter logs no failure";
}

TEST_F(RawEventTest, SystemFailures_FailTheConversion) {
  events_.set_event_creation_fails(true);
  // The list names RawEvent as its type because the elements are of different types; index() in
  // the message tells which of them failed.
  for (const RawEvent& e : std::initializer_list<RawEvent>{
           RawKeyDown{NamedKey::KeyA}, RawButtonDown{RawButton::Left}, RawPointerMove{1, 2},
           RawWheel{1, 1}}) {
    EXPECT_FALSE(convert(e).has_value()) << e.index();
  }
  events_.set_event_creation_fails(false);
  // The pointer position needs its own source.
  auto source = events_.create_source(macsys::EventSourceStateId::Private);
  // The source made above stays usable, and only new ones fail. A button event carries no
  // position, so the pointer has to be looked up and the conversion fails; a move brings its own
  // position and converts.
  events_.set_source_creation_fails(true);
  EXPECT_FALSE(macos::quorl_event_to_cgevent(RawButtonUp{RawButton::Right}, *source).has_value());
  EXPECT_TRUE(macos::quorl_event_to_cgevent(RawPointerMove{1, 2}, *source).has_value());
}

TEST_F(RawEventTest, MouseEvents_UseThePointerOrTheGivenPosition) {
  events_.set_pointer({120.5, 40.25});
  // The fractions and the negative x show that positions pass through without rounding or clamping
  // to a screen.
  const std::tuple<RawEvent, macsys::EventType, macsys::Point> cases[] = {
      {RawButtonDown{RawButton::Left}, macsys::EventType::LeftMouseDown, {120.5, 40.25}},
      {RawButtonUp{RawButton::Left}, macsys::EventType::LeftMouseUp, {120.5, 40.25}},
      {RawButtonDown{RawButton::Right}, macsys::EventType::RightMouseDown, {120.5, 40.25}},
      {RawButtonUp{RawButton::Right}, macsys::EventType::RightMouseUp, {120.5, 40.25}},
      {RawPointerMove{-3.5, 900}, macsys::EventType::MouseMoved, {-3.5, 900}},
  };
  for (const auto& [event, type, at] : cases) {
    auto out = convert(event);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ((*out)->type, type);
    EXPECT_EQ((*out)->location, at);
    // The right button expects 0 here too, so the event type alone tells the two buttons apart.
    EXPECT_EQ((*out)->mouse_button, 0u);
  }
}

TEST_F(RawEventTest, Wheel_PixelsVerticalFirst) {
  // RawWheel holds the horizontal amount first and the event the vertical one, so {5, -7} becomes
  // {-7, 5, 0}. The third axis stays 0 and is not counted, hence a wheel count of 2.
  const std::pair<RawWheel, std::array<std::int32_t, 3>> cases[] = {
      {{5, -7}, {-7, 5, 0}},
      {{0, 2147483647}, {2147483647, 0, 0}},
      {{-2147483648, 0}, {0, -2147483648, 0}},
  };
  for (const auto& [wheel, expected] : cases) {
    auto out = convert(wheel);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ((*out)->type, macsys::EventType::ScrollWheel);
    EXPECT_EQ((*out)->scroll_unit, macsys::ScrollEventUnit::Pixel);
    EXPECT_EQ((*out)->wheel_count, 2u);
    EXPECT_EQ((*out)->wheel, expected);
  }
}

TEST_F(RawEventTest, KeyFlags_AreFixedUpByKindAndCode) {
  constexpr std::uint64_t kAll = 0xFFFFFFull;  // every modifier, fn and device bit
  constexpr std::uint64_t kKeptByArrows = flags::kNonCoalesced | flags::kAlphaShift |
                                          flags::kShift | flags::kControl | flags::kAlternate |
                                          flags::kCommand | flags::kHelp;
  struct Case {
    const char* name;
    RawEvent event;
    std::uint64_t before;
    std::uint64_t after;
    bool debug_line;
  };
  // Starting from kAll, the result shows each mask. 0x7F0100 is what the arrows keep plus numeric
  // pad (0x200000); 0x3F0100 has numeric pad but not help (0x400000). Masks apply on key up, so
  // left arrow down keeps everything, whereas text keys lose numeric pad both ways. The unknown
  // code 0xABCD0091 goes by its low half, 0x0091, and ends up with the same flags as F1.
  const Case cases[] = {
      {"left arrow up", RawKeyUp{NamedKey::LeftArrow}, kAll, kKeptByArrows, false},
      {"F1 up keeps numeric pad", RawKeyUp{NamedKey::F1}, kAll, 0x7F0100, false},
      {"help up", RawKeyUp{NamedKey::Insert}, kAll, 0x3F0100, false},
      {"F20 up: no mask", RawKeyUp{NamedKey::F20}, kAll, kAll, false},
      {"text key down loses numeric pad", RawKeyDown{NamedKey::KeyA},
       flags::kNumericPad | flags::kShift, flags::kShift, true},
      {"text key up loses numeric pad", RawKeyUp{NamedKey::KeyA}, kAll,
       kAll & ~flags::kNumericPad, true},
      {"return keeps numeric pad", RawKeyDown{NamedKey::Return}, flags::kNumericPad,
       flags::kNumericPad, false},
      {"tab keeps numeric pad", RawKeyDown{NamedKey::Tab}, flags::kNumericPad,
       flags::kNumericPad, false},
      {"yen is a text key", RawKeyDown{NamedKey::IntlYen}, flags::kNumericPad, 0, true},
      {"keypad digit keeps it", RawKeyDown{NamedKey::Kp1}, flags::kNumericPad,
       flags::kNumericPad, false},
      {"down is never masked", RawKeyDown{NamedKey::LeftArrow}, kAll, kAll, false},
      {"low bits of an unknown code", RawKeyUp{UnknownKey{0xABCD0091}}, kAll, 0x7F0100, false},
  };
  for (const auto& c : cases) {
    // Records pile up in the capture, so without this the line logged for one text key would be
    // counted again in the next case.
    log_.clear();
    // Has to come before the conversion, because the new event takes its starting flags from the
    // keyboard state.
    events_.set_keyboard_flags(c.before);
    auto out = convert(c.event);
    ASSERT_TRUE(out.has_value()) << c.name;
    EXPECT_EQ((*out)->flags, c.after) << c.name;
    EXPECT_EQ(log_.count("Clearing NumericPad flag from macOS text key "), c.debug_line ? 1u : 0u)
        << c.name;
  }
  log_.clear();
  events_.set_keyboard_flags(flags::kNumericPad);
  ASSERT_TRUE(convert(RawKeyDown{NamedKey::KeyA}).has_value());
  // The whole log is counted here, not just one prefix, so any further record would fail the test.
  // The 0 that ends the message is the key code of KeyA.
  ASSERT_EQ(log_.records().size(), 1u);
  EXPECT_EQ(log_.records()[0].message, "Clearing NumericPad flag from macOS text key 0");
  EXPECT_EQ(log_.records()[0].target, "quorl::macos::simulate");
  EXPECT_EQ(log_.records()[0].level, qem_common::log::Level::Debug);
}

TEST_F(RawEventTest, Conversion_ReleasesTheGivenSource) {
  auto source = events_.create_source(macsys::EventSourceStateId::Private);
  ASSERT_TRUE(source.has_value());
  // A weak pointer watches without owning. Once the source is moved into the call, it expires only
  // if nobody kept a copy, not even the event that is still alive in out.
  std::weak_ptr<const macsys::EventSource> watch = *source;
  auto out = macos::quorl_event_to_cgevent(RawKeyDown{NamedKey::KeyA}, std::move(*source));
  EXPECT_TRUE(out.has_value());
  EXPECT_TRUE(watch.expired());
  auto second = events_.create_source(macsys::EventSourceStateId::Private);
  watch = *second;
  // The middle button is refused, so this takes the failing path, which must let go of the source
  // too.
  EXPECT_FALSE(macos::quorl_event_to_cgevent(RawButtonDown{RawButton::Middle}, std::move(*second))
                   .has_value());
  EXPECT_TRUE(watch.expired());
}

}  // namespace
