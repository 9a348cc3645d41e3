#pragma once
// Log events carry a target, the module that writes them
// ("kovalin::data_loader", "kovalin::local_db", ...). A target's logger is the
// one the program registered under that name, else a logger of that name
// that writes through whatever the default logger's sinks are at the moment
// of the event, so the program's set-up (and a test's capture) serves every
// target without re-creating loggers.

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace kovalin::app_logging {

/// The logger of `target`. Safe to call from any thread.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace kovalin::app_logging
