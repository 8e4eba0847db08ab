#pragma once

#include <gtest/gtest.h>

#include "libzandorix/server/input_service.hpp"
#include "macsys/cg_event.hpp"
#include "macsys/keyboard_layout.hpp"
#include "macsys/main_queue.hpp"
#include "qem_common/log.hpp"

// Every stand-in the input path touches, installed fresh for one test: the event
// services (recording what is posted), the main queue on a virtual clock, and the
// U.S. layout as the current input source. The process-wide tables start empty.
class InputTest : public ::testing::Test {
 protected:
  InputTest() {
    sources_.set_sources(macsys::us_input_source(), macsys::us_input_source(),
                         macsys::us_input_source());
    reset_process_state();
  }
  ~InputTest() override { reset_process_state(); }

  static void reset_process_state() {
    namespace is = libzandorix::server::input_service;
    {
      auto& held = is::HELD_KEYS();
      std::lock_guard lock(held.mutex);
      held.keys.clear();
    }
    is::set_raw_event_settings(std::nullopt, nullptr);
    is::test_hooks::reset_released_state();
  }

  std::vector<macsys::StandinEventSystem::Posted> posted() const { return events_.posted(); }

  macsys::StandinEventSystem events_;
  macsys::ManualMainQueue queue_;
  macsys::StandinTextInputSources sources_;
  macsys::ScopedEventSystem events_guard_{events_};
  macsys::ScopedMainQueue queue_guard_{queue_};
  macsys::ScopedTextInputSources sources_guard_{sources_};
  qem_common::log::Capture log_;
};
