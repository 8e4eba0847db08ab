/*
 * Checks which option changes make a scoped check announce a rendezvous restart, an audio restart
 * or a TLS cache reset, and in what order. The check reacts when it goes out of scope, so the
 * tests change options inside a block and look at flags, log lines and the held voice-call device
 * after it. That state is shared by the whole process, so it has to be reset between table rows.
 * The last tests drive the mediator restart and the latency round directly, the latter through a
 * gate that holds a background thread at a known point.
 */
#include "libzandorix/ipc/server/restart_check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "handler_fixture.hpp"
#include "libzandorix/common/common.hpp"
#include "libzandorix/rendezvous_mediator/rendezvous_mediator.hpp"
#include "libzandorix/server/audio_service.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/log.hpp"
#include "qem_common/tls/tls_cache.hpp"

namespace {

using qem_common::config::Config2;
using qem_common::config::OptionMap;
namespace audio = libzandorix::server::audio_service;
namespace mediator = libzandorix::rendezvous_mediator;

constexpr const char* kServerRestart = "server restart";
constexpr const char* kAudioLine = "restart the audio service, freezing now...";
constexpr const char* kTlsProbeUrl = "https://tls-probe.example:443/";

class RestartCheckTest : public handler_test::HandlerFixture {
 protected:
  // Looks up one seeded URL, so "empty" means that this entry is gone; it shows a reset only if
  // the entry was put in beforehand.
  bool tls_cache_empty() const {
    return !qem_common::tls::get_cached_tls_type(kTlsProbeUrl).has_value();
  }
  // Reads the flags without lowering them, so a row that expects false depends on the resets at
  // the top of the loop.
  bool rendezvous_flags() const {
    auto& f = mediator::RENDEZVOUS_RESTART_FLAGS();
    EXPECT_EQ(f.should_exit.load(), f.manually_restarted.load()) << "raised together";
    return f.should_exit.load();
  }
};

// One option change inside a RestartCheck's life, and what it must announce.
TEST_F(RestartCheckTest, EachWatchedChange_AnnouncesExactlyItsReactions) {
  struct Case {
    const char* name;
    OptionMap before;
    OptionMap after;
    bool tls_reset;
    bool restart;
    std::size_t audio_lines;
    std::optional<std::string> device;  // stored voice-call device afterwards
  };
  // Reactions of one kind differ in how they add up: in the combined row the two audio options log
  // two audio lines, while any number of restart options gives one server restart. Removing
  // voice-call-input leaves the device as an empty string, not as nullopt. The order of the server
  // list counts as a change, but an equal list beside an unrelated change does not.
  const Case cases[] = {
      {"nothing watched", {{"foo", "1"}}, {{"foo", "2"}, {"bar", "x"}}, false, false, 0, {}},
      {"insecure tls fallback", {}, {{"allow-insecure-tls-fallback", "Y"}}, true, true, 0, {}},
      {"stop service", {}, {{"stop-service", "Y"}}, false, true, 0, {}},
      {"allow websocket", {{"allow-websocket", "Y"}}, {}, false, true, 0, {}},
      {"disable udp", {}, {{"disable-udp", "Y"}}, false, true, 0, {}},
      {"api server", {}, {{"api-server", "https://api.example"}}, false, true, 0, {}},
      {"audio input", {}, {{"audio-input", "Mic 2"}}, false, false, 1, {}},
      {"voice call input", {}, {{"voice-call-input", "Headset"}}, false, false, 1, "Headset"},
      {"voice call input removed", {{"voice-call-input", "Headset"}}, {}, false, false, 1, ""},
      {"tls, audio and voice together",
       {},
       {{"allow-insecure-tls-fallback", "Y"}, {"audio-input", "a"}, {"voice-call-input", "v"}},
       true, true, 2, "v"},
      {"servers reordered",
       {{"rendezvous-servers", "a.example,b.example"}},
       {{"rendezvous-servers", "b.example,a.example"}}, false, true, 0, {}},
      {"servers unchanged", {{"rendezvous-servers", "a.example,b.example"}},
       {{"rendezvous-servers", "a.example,b.example"}, {"foo", "1"}}, false, false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handler_test::reset_process_state();
    use_server_list_option();
    // The forced API server would hide a change of the option.
    qem_common::config::OVERRIDE_SETTINGS().erase("api-server");
    Config2::set_options(c.before);
    audio::test_hooks::reset_audio_state();
    // Seeded before the check starts, so that rows without a TLS reset can show that the entry
    // survives.
    qem_common::tls::upsert_tls_cache(kTlsProbeUrl, qem_common::tls::TlsType::PlatformTls, false);

    // Capturing starts after the setup, so lines logged while the row is prepared are not counted.
    qem_common::log::Capture capture;
    {
      libzandorix::ipc::RestartCheck check;
      Config2::set_options(c.after);
      EXPECT_EQ(capture.count(kServerRestart), 0u) << "nothing before the check ends";
    }
    EXPECT_EQ(tls_cache_empty(), c.tls_reset);
    EXPECT_EQ(rendezvous_flags(), c.restart);
    EXPECT_EQ(capture.count(kServerRestart), c.restart ? 1u : 0u);
    EXPECT_EQ(capture.count(kAudioLine), c.audio_lines);
    EXPECT_EQ(audio::AUDIO_RESTART().load(), c.audio_lines > 0);
    EXPECT_EQ(audio::get_voice_call_input_device(), c.device);
  }
}

TEST_F(RestartCheckTest, Reactions_ComeInFixedOrder) {
  Config2::set_options({});
  qem_common::log::Capture capture;
  {
    libzandorix::ipc::RestartCheck check;
    // All three changes fall within one check, so the sequence of the log lines comes from the
    // check itself and not from separate calls.
    Config2::set_options({{"voice-call-input", "v"},
                          {"audio-input", "a"},
                          {"allow-insecure-tls-fallback", "Y"}});
  }
  std::vector<std::string> lines;
  for (const auto& r : capture.records()) {
    if (r.message == kServerRestart || r.message == kAudioLine) {
      lines.push_back(r.target + ": " + r.message);
    }
  }
  // The two audio lines are identical, so this fixes the rendezvous restart ahead of both but
  // cannot tell which audio option was handled first.
  const std::vector<std::string> expected{
      "libzandorix::rendezvous_mediator: server restart",
      "libzandorix::server::audio_service: restart the audio service, freezing now...",
      "libzandorix::server::audio_service: restart the audio service, freezing now..."};
  EXPECT_EQ(lines, expected);
}

TEST_F(RestartCheckTest, VoiceCallDevice_AlreadyHeldIsNotAnnouncedAgain) {
  audio::set_voice_call_input_device(std::string("Headset"), true);
  // Forgets the held device; without this the next call would name the device already held and
  // would count as no change.
  audio::test_hooks::reset_audio_state();
  audio::set_voice_call_input_device(std::string("Headset"), true);
  ASSERT_TRUE(audio::AUDIO_RESTART().load());

  qem_common::log::Capture capture;
  audio::set_voice_call_input_device(std::string("Headset"), true);
  EXPECT_EQ(capture.count(kAudioLine), 0u) << "same device twice";
  {
    libzandorix::ipc::RestartCheck check;
    // The option does change here, yet the device it names is already held, so no line appears. In
    // the table above the same change with no device held logs one.
    Config2::set_options({{"voice-call-input", "Headset"}});
  }
  EXPECT_EQ(capture.count(kAudioLine), 0u) << "option now names the held device";
  EXPECT_EQ(audio::get_voice_call_input_device(), "Headset");

  // The second argument says whether a held device may be replaced; with false the call leaves
  // "Headset" in place and logs nothing.
  audio::set_voice_call_input_device(std::string("Other"), false);
  EXPECT_EQ(audio::get_voice_call_input_device(), "Headset") << "no replace while one is held";
  // Clearing a held device is a change too. The counts run on from the start of the capture, so
  // this is line one and the empty name below is line two.
  audio::set_voice_call_input_device(std::nullopt, true);
  EXPECT_EQ(audio::get_voice_call_input_device(), std::nullopt);
  EXPECT_EQ(capture.count(kAudioLine), 1u);
  audio::set_voice_call_input_device(std::string(""), true);
  EXPECT_EQ(audio::get_voice_call_input_device(), "") << "empty name is a device";
  EXPECT_EQ(capture.count(kAudioLine), 2u);
}

TEST_F(RestartCheckTest, MediatorRestart_RaisesBothFlagsAndLogsOnce) {
  qem_common::log::Capture capture;
  mediator::restart();
  EXPECT_TRUE(rendezvous_flags());
  // Must be an ASSERT, because the iterator found below is dereferenced without a comparison with
  // end().
  ASSERT_EQ(capture.count(kServerRestart), 1u);
  // Kept in a local so that begin, end and the found iterator all belong to the same list.
  const auto records = capture.records();
  const auto it = std::find_if(records.begin(), records.end(),
                               [](const auto& r) { return r.message == kServerRestart; });
  EXPECT_EQ(it->target, "libzandorix::rendezvous_mediator");
  EXPECT_EQ(it->level, qem_common::log::Level::Info);
  EXPECT_NE(it->file.find("src/rendezvous_mediator"), std::string::npos) << it->file;
}

// A gate the test opens to let the stand-in latency round finish.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> entered{0};
  void wait() {
    // Counted before blocking, so the test can see that a round has arrived while it is still
    // held. Once open, the gate stays open and later rounds pass straight through.
    ++entered;
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return open; });
  }
  void release() {
    {
      // The flag is set under the mutex so that a waiter between testing it and going to sleep
      // cannot miss the notification.
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
};

// Polls instead of sleeping for a guessed time; the ten-second limit turns a condition that never
// comes true into a failed assertion rather than a hang.
bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_F(RestartCheckTest, LatencyTest_OneRoundAtATimeAndFailedStartIsLogged) {
  namespace common = libzandorix::common;
  // Shared with the round's body, so the gate stays alive if the test returns early while the
  // thread is still waiting on it.
  auto gate = std::make_shared<Gate>();
  common::test_hooks::set_latency_round_body([gate] { gate->wait(); });
  qem_common::log::Capture capture;

  common::test_rendezvous_server();
  // The round must be inside the gate before the next two requests, otherwise they might not find
  // it running.
  ASSERT_TRUE(wait_until([&] { return gate->entered.load() == 1; }));
  common::test_rendezvous_server();
  common::test_rendezvous_server();
  EXPECT_EQ(capture.count("rendezvous latency test already running, request skipped"), 2u);
  EXPECT_TRUE(common::test_hooks::latency_round_running());
  gate->release();
  ASSERT_TRUE(wait_until([] { return !common::test_hooks::latency_round_running(); }));
  // Still one after the round has ended: the skipped requests were dropped, not queued.
  EXPECT_EQ(gate->entered.load(), 1);

  // A refused thread start is an error line, not an abort, and frees the slot.
  common::test_hooks::fail_next_thread_start();
  common::test_rendezvous_server();
  EXPECT_EQ(capture.count("Failed to start the rendezvous latency test thread: "), 1u);
  EXPECT_FALSE(common::test_hooks::latency_round_running());
  // A new round can start, so the failed start gave the slot back. The count goes to 2, not 3, as
  // the refused thread never reached the gate.
  common::test_rendezvous_server();
  ASSERT_TRUE(wait_until([&] { return gate->entered.load() == 2; }));
  ASSERT_TRUE(wait_until([] { return !common::test_hooks::latency_round_running(); }));
}

}  // namespace
