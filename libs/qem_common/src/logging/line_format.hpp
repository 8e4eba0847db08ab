#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "qem_common/log.hpp"

namespace qem_common::logging::detail {

// Appends the formatted line (see format_line) to `out`, reusing its capacity.
void append_line(std::string& out, std::chrono::system_clock::time_point when, log::Level level,
                 const char* file, std::uint32_t line, std::string_view message);

}  // namespace qem_common::logging::detail
