/*
 * Provides the double-click interval source through one slot. The default source is built from an
 * empty optional, so it starts with no interval to report.
 */
#include "macsys/double_click.hpp"

namespace macsys {
namespace {

DoubleClickIntervalSource& default_source() {
  // No application framework on this platform.
  static auto* source = new StandinDoubleClickInterval(std::optional<double>());
  return *source;
}

}  // namespace

DoubleClickIntervalSource& double_click_interval_source() {
  return slot_of<DoubleClickIntervalSource, &default_source>().get();
}

DoubleClickIntervalSource* set_double_click_interval_source(DoubleClickIntervalSource* source) {
  return slot_of<DoubleClickIntervalSource, &default_source>().set(source);
}

}  // namespace macsys
