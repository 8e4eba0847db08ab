#pragma once

// The user's double-click interval, as the application framework reports it.
// Linux has no such framework class: the form in force by default reports it
// missing, so callers keep their own default. Tests install an answer.

#include <optional>
#include <utility>

#include "macsys/error.hpp"
#include "macsys/installable.hpp"

namespace macsys {

class DoubleClickIntervalSource {
 public:
  virtual ~DoubleClickIntervalSource() = default;
  // The interval in seconds; nothing when the framework class does not exist; an
  // error when asking raised an exception.
  virtual Result<std::optional<double>> double_click_interval() = 0;
};

class StandinDoubleClickInterval final : public DoubleClickIntervalSource {
 public:
  explicit StandinDoubleClickInterval(Result<std::optional<double>> answer)
      : answer_(std::move(answer)) {}
  Result<std::optional<double>> double_click_interval() override { return answer_; }

 private:
  Result<std::optional<double>> answer_;
};

// The source in force: the framework-less default unless a test installed another.
DoubleClickIntervalSource& double_click_interval_source();

// Installs `source` (not owned; it must outlive its use), or the default again for
// nullptr. Returns the one installed before.
DoubleClickIntervalSource* set_double_click_interval_source(DoubleClickIntervalSource* source);

using ScopedDoubleClickInterval =
    ScopedFacility<DoubleClickIntervalSource, &set_double_click_interval_source>;

}  // namespace macsys
