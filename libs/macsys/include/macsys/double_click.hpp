#pragma once

// The user's double-click interval, as the application framework reports it.
// Linux has no such framework class: the form in force by default reports it
// missing, so callers keep their own default. Tests install an answer.

#include <expected>
#include <optional>
#include <string>

namespace macsys {

class DoubleClickIntervalSource {
 public:
  virtual ~DoubleClickIntervalSource() = default;
  // The interval in seconds; nothing when the framework class does not exist; an
  // error when asking raised an exception.
  virtual std::expected<std::optional<double>, std::string> double_click_interval() = 0;
};

class StandinDoubleClickInterval final : public DoubleClickIntervalSource {
 public:
  explicit StandinDoubleClickInterval(std::expected<std::optional<double>, std::string> answer)
      : answer_(std::move(answer)) {}
  std::expected<std::optional<double>, std::string> double_click_interval() override {
    return answer_;
  }

 private:
  std::expected<std::optional<double>, std::string> answer_;
};

DoubleClickIntervalSource& double_click_interval_source();
DoubleClickIntervalSource* set_double_click_interval_source(DoubleClickIntervalSource* source);

class ScopedDoubleClickInterval {
 public:
  explicit ScopedDoubleClickInterval(DoubleClickIntervalSource& source)
      : previous_(set_double_click_interval_source(&source)) {}
  ~ScopedDoubleClickInterval() { set_double_click_interval_source(previous_); }
  ScopedDoubleClickInterval(const ScopedDoubleClickInterval&) = delete;
  ScopedDoubleClickInterval& operator=(const ScopedDoubleClickInterval&) = delete;

 private:
  DoubleClickIntervalSource* previous_;
};

}  // namespace macsys
