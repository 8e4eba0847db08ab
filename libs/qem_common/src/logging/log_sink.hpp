#pragma once

// Between the front end of log.hpp and the logger that `setup_logging` installs.

#include <cstdint>
#include <memory>
#include <string_view>

#include "qem_common/log.hpp"

namespace qem_common::log::detail {

class Sink {
 public:
  virtual ~Sink() = default;
  // The most verbose level this sink may write; the front end's level limit.
  virtual Level max_level() const = 0;
  virtual bool admits(Level level, std::string_view target, std::string_view message) const = 0;
  virtual void write(Level level, const char* file, std::uint32_t line,
                     std::string_view message) = 0;
};

// Makes `sink` the process-wide sink for the rest of the process. Returns false, and
// changes nothing, when one is installed already.
bool install_sink(std::shared_ptr<Sink> sink);

}  // namespace qem_common::log::detail
