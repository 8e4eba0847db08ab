#pragma once

// Keyboard input sources and key translation. On macOS a layout is a binary
// resource that the system translates key codes through; here a layout is a data
// table: for each of the 128 key codes, the UTF-16 text the key yields without
// modifiers. The form in force by default offers the U.S. layout as the current
// source; tests install sources of their own (or none).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "macsys/installable.hpp"

namespace macsys {

struct KeyLayoutTable {
  static constexpr std::size_t kKeyCount = 128;
  std::array<std::u16string, kKeyCount> keys;
};

// Status of a translation: 0 on success, kParamErr for a key code outside the table.
inline constexpr std::int32_t kParamErr = -50;
inline constexpr std::uint32_t kKeyActionDisplay = 3;

// Translates one key code through `layout`: writes at most `out.size()` units of the
// key's text to `out` and their count to `length`. The tables have no dead keys, so
// `dead_key_state` passes through unchanged.
std::int32_t key_translate(const KeyLayoutTable& layout, std::uint16_t keycode,
                           std::uint32_t action, std::uint32_t modifier_state,
                           std::uint32_t keyboard_type, std::uint32_t options,
                           std::uint32_t& dead_key_state, std::span<char16_t> out,
                           std::size_t& length);

// The U.S. layout as a table.
const KeyLayoutTable& us_layout_table();

// An input source as the layout lookups see it.
struct InputSource {
  // The source id property as UTF-8 bytes (not checked; may be missing).
  std::optional<std::string> source_id;
  // Whether the source has the Unicode layout-data property at all.
  bool has_unicode_layout = false;
  // The property's bytes; null stands for data whose byte pointer is null.
  std::shared_ptr<const KeyLayoutTable> layout;
};
using InputSourceRef = std::shared_ptr<const InputSource>;

// Text input sources. Every call may come from any thread.
class TextInputSources {
 public:
  virtual ~TextInputSources() = default;
  virtual InputSourceRef current_keyboard_input_source() = 0;
  virtual InputSourceRef current_keyboard_layout_input_source() = 0;
  virtual InputSourceRef current_ascii_capable_keyboard_layout_input_source() = 0;
  virtual std::uint32_t keyboard_type() = 0;
};

// Sources set by hand; every slot starts empty. Counts the lookups of the current
// keyboard input source, so tests can tell whether a layout was consulted.
class StandinTextInputSources final : public TextInputSources {
 public:
  InputSourceRef current_keyboard_input_source() override;
  InputSourceRef current_keyboard_layout_input_source() override;
  InputSourceRef current_ascii_capable_keyboard_layout_input_source() override;
  std::uint32_t keyboard_type() override { return 40; }  // an ANSI keyboard

  void set_sources(InputSourceRef keyboard, InputSourceRef keyboard_layout,
                   InputSourceRef ascii_capable);
  std::size_t lookups() const { return lookups_.load(); }

 private:
  mutable std::mutex mutex_;
  InputSourceRef keyboard_;
  InputSourceRef keyboard_layout_;
  InputSourceRef ascii_capable_;
  std::atomic<std::size_t> lookups_{0};
};

// The U.S. layout as an input source ("com.apple.keylayout.US").
InputSourceRef us_input_source();

// The sources in force: the U.S. layout everywhere unless a test installed others.
TextInputSources& text_input_sources();
// Installs `sources` (not owned; it must outlive its use), or the default again for
// nullptr. Returns the one installed before.
TextInputSources* set_text_input_sources(TextInputSources* sources);

using ScopedTextInputSources = ScopedFacility<TextInputSources, &set_text_input_sources>;

}  // namespace macsys
