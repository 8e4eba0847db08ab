/*
 * Translates key codes through a fixed table of a US layout and keeps the current input sources in
 * memory. us_layout_table builds the table once, us_input_source wraps it, and the default
 * StandinTextInputSources starts with that source in all three roles. set_sources replaces the
 * three together under the mutex, and the getters return what was set.
 */
#include <algorithm>

#include "macsys/keyboard_layout.hpp"

namespace macsys {

// Looks up the key code alone: modifiers and key action do not change the text, and the dead key
// state is left untouched.
std::int32_t key_translate(const KeyLayoutTable& layout, std::uint16_t keycode,
                           std::uint32_t /*action*/, std::uint32_t /*modifier_state*/,
                           std::uint32_t /*keyboard_type*/, std::uint32_t /*options*/,
                           std::uint32_t& /*dead_key_state*/, std::span<char16_t> out,
                           std::size_t& length) {
  // Cleared first, so a refused key code also leaves a defined length.
  length = 0;
  if (keycode >= KeyLayoutTable::kKeyCount) return kParamErr;
  const std::u16string& text = layout.keys[keycode];
  // Text that does not fit is cut without an error. Lengths count UTF-16 units: a two-unit text
  // with room for one gives length 1 and returns 0.
  length = std::min(text.size(), out.size());
  std::copy_n(text.begin(), length, out.begin());
  return 0;
}

const KeyLayoutTable& us_layout_table() {
  static const KeyLayoutTable* table = [] {
    auto* t = new KeyLayoutTable();
    auto set = [t](std::uint16_t code, std::u16string text) { t->keys[code] = std::move(text); };
    // The main block of an ANSI keyboard.
    const char16_t* letters_and_marks[] = {
        u"a", u"s", u"d", u"f", u"h", u"g", u"z", u"x", u"c", u"v", u"§", u"b",
        u"q", u"w", u"e", u"r", u"y", u"t", u"1", u"2", u"3", u"4", u"6", u"5",
        u"=", u"9", u"7", u"-", u"8", u"0", u"]", u"o", u"u", u"[", u"i", u"p",
        u"\r", u"l", u"j", u"'", u"k", u";", u"\\", u",", u"/", u"n", u"m", u".",
        u"\t", u" ", u"`", u"\b", u"", u"\x1b"};
    // The position in the array is the key code, so the order matters: a is 0, b is 11 and q is
    // 12. Adding or removing an entry would shift all later keys. The empty string at 52 makes
    // that key yield no text.
    for (std::uint16_t code = 0; code < std::size(letters_and_marks); ++code) {
      set(code, letters_and_marks[code]);
    }
    // The numeric keypad repeats digits and operators of the main block.
    set(65, u".");
    set(67, u"*");
    set(69, u"+");
    set(71, u"\x1b");
    set(75, u"/");
    set(76, u"\x03");
    set(78, u"-");
    set(81, u"=");
    const char16_t* keypad_digits[] = {u"0", u"1", u"2", u"3", u"4", u"5", u"6", u"7"};
    // Digits 0 to 7 take codes 82 to 89. Code 90 is not a digit, so 8 and 9 are set apart at 91
    // and 92.
    for (std::uint16_t i = 0; i < std::size(keypad_digits); ++i) set(82 + i, keypad_digits[i]);
    set(91, u"8");
    set(92, u"9");
    // Function and navigation keys yield the function-key character or their own.
    for (std::uint16_t code : {96, 97, 98, 99, 100, 101, 103, 105, 106, 107, 109, 111, 113, 118,
                               120, 122}) {
      set(code, u"\x10");
    }
    set(114, u"\x05");
    set(115, u"\x01");
    set(116, u"\x0b");
    set(117, u"\x7f");
    set(119, u"\x04");
    set(121, u"\x0c");
    set(123, u"\x1c");
    set(124, u"\x1d");
    set(125, u"\x1f");
    set(126, u"\x1e");
    return t;
  }();
  return *table;
}

InputSourceRef us_input_source() {
  // The table is static and never freed, so the shared pointer gets a deleter that does nothing.
  // The default one would delete the shared table.
  static auto* source = new InputSourceRef(std::make_shared<const InputSource>(InputSource{
      "com.apple.keylayout.US", true,
      std::shared_ptr<const KeyLayoutTable>(&us_layout_table(), [](const KeyLayoutTable*) {})}));
  return *source;
}

InputSourceRef StandinTextInputSources::current_keyboard_input_source() {
  // Only this getter is counted; the two layout getters leave lookups_ alone.
  lookups_.fetch_add(1);
  std::lock_guard lock(mutex_);
  return keyboard_;
}

InputSourceRef StandinTextInputSources::current_keyboard_layout_input_source() {
  std::lock_guard lock(mutex_);
  return keyboard_layout_;
}

InputSourceRef StandinTextInputSources::current_ascii_capable_keyboard_layout_input_source() {
  std::lock_guard lock(mutex_);
  return ascii_capable_;
}

void StandinTextInputSources::set_sources(InputSourceRef keyboard, InputSourceRef keyboard_layout,
                                          InputSourceRef ascii_capable) {
  // One lock covers all three assignments, so a getter on another thread cannot run halfway
  // through the change.
  std::lock_guard lock(mutex_);
  keyboard_ = std::move(keyboard);
  keyboard_layout_ = std::move(keyboard_layout);
  ascii_capable_ = std::move(ascii_capable);
}

namespace {

TextInputSources& default_sources() {
  static auto* sources = [] {
    auto* s = new StandinTextInputSources();
    // Filled before the pointer is published, so a caller never meets the default without sources.
    s->set_sources(us_input_source(), us_input_source(), us_input_source());
    return s;
  }();
  return *sources;
}

}  // namespace

TextInputSources& text_input_sources() {
  return slot_of<TextInputSources, &default_sources>().get();
}

TextInputSources* set_text_input_sources(TextInputSources* sources) {
  return slot_of<TextInputSources, &default_sources>().set(sources);
}

}  // namespace macsys
