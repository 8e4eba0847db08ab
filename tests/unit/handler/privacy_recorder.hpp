/*
 * Lets a test stand in for the current privacy mode and read back, through the log, what was asked
 * of it. One class answers turn_on with true, logs turn_off and can call back on destruction; the
 * other swaps such an object into the shared current slot under its mutex and keeps the displaced
 * one until its own end. Nested guards must end in reverse order of construction, since each
 * restores what it found.
 */
#pragma once

// A privacy-mode back end that records what the handler asks of it, installed as
// the current one for a test's lifetime (the one before is put back after).

#include <functional>
#include <memory>
#include <utility>

#include "libzandorix/privacy_mode/privacy_mode.hpp"
#include "qem_common/log.hpp"

class RecordingPrivacyBackend final : public libzandorix::privacy_mode::PrivacyModeBackend {
 public:
  explicit RecordingPrivacyBackend(std::function<void()> on_destroy = {})
      : on_destroy_(std::move(on_destroy)) {}
  ~RecordingPrivacyBackend() override {
    if (on_destroy_) on_destroy_();
  }
  bool is_asynchronous() const override { return false; }
  qem_common::Result<void> init() override { return {}; }
  void clear() override {}
  qem_common::Result<bool> turn_on(std::int32_t) override { return true; }
  qem_common::Result<void> turn_off(
      std::int32_t conn_id,
      std::optional<libzandorix::privacy_mode::PrivacyModeState> state) override {
    // An absent state is logged as -1, a present one as its enumerator's number.
    ZLOG_INFO("test::privacy", "privacy turn_off (conn {}, state {})", conn_id,
              state ? static_cast<int>(*state) : -1);
    return {};
  }
  std::int32_t owner_conn_id() const override { return 0; }
  std::string_view impl_key() const override { return "recording"; }
  qem_common::Result<bool> check_turn_on(std::int32_t) const override { return false; }
  qem_common::Result<void> check_turn_off(std::int32_t) const override { return {}; }

 private:
  std::function<void()> on_destroy_;
};

class ScopedPrivacyBackend {
 public:
  explicit ScopedPrivacyBackend(std::unique_ptr<libzandorix::privacy_mode::PrivacyModeBackend> b) {
    auto& current = libzandorix::privacy_mode::CURRENT_PRIVACY_MODE();
    std::lock_guard lock(current.mutex);
    previous_ = std::exchange(current.backend, std::move(b));
  }
  ~ScopedPrivacyBackend() {
    auto& current = libzandorix::privacy_mode::CURRENT_PRIVACY_MODE();
    // Declared outside the locked block, so the displaced back end dies after the mutex is
    // released and its on_destroy callback does not run under that lock.
    std::unique_ptr<libzandorix::privacy_mode::PrivacyModeBackend> mine;
    {
      std::lock_guard lock(current.mutex);
      mine = std::exchange(current.backend, std::move(previous_));
    }
  }
  ScopedPrivacyBackend(const ScopedPrivacyBackend&) = delete;
  ScopedPrivacyBackend& operator=(const ScopedPrivacyBackend&) = delete;

 private:
  std::unique_ptr<libzandorix::privacy_mode::PrivacyModeBackend> previous_;
};
