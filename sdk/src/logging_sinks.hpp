// The shared logger's sink fan-out, for the capturing sink of tests.
#pragma once

#include <spdlog/sinks/dist_sink.h>

#include <mutex>

#include "kestrova/utils/logging.hpp"

namespace kestrova::utils::detail {

// The sinks every record goes to (standard error, and any capturing sinks). Records reach
// them on the logging thread.
spdlog::sinks::dist_sink_mt& shared_sinks();
// Held around every use of the sinks; a fork waits for it.
std::unique_lock<std::mutex> lock_sinks();

LogLevel from_spdlog_level(spdlog::level::level_enum level);

}  // namespace kestrova::utils::detail
