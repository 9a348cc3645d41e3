#pragma once
// Log events carry a target, the module that writes them
// ("kovalin::data_loader", "kovalin::local_db", ...): a spdlog logger of that
// name once the program has registered one, the default logger until then
// (tests swap the default logger to read what a module wrote).

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace kovalin::app_logging {

/// The logger registered as `target`, else the current default logger.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace kovalin::app_logging
