#include "app_logging.hpp"

#include <string>

namespace kovalin::app_logging {

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  if (auto named = spdlog::get(std::string(target))) return named;
  return spdlog::default_logger();
}

}  // namespace kovalin::app_logging
