#include "app_logging.hpp"

#include <mutex>
#include <string>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

namespace kovalin::app_logging {

namespace {

// Hands each event to the sinks of the current default logger, filtered by
// its level; the event keeps the target as its logger name.
class DefaultLoggerSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto fallback = spdlog::default_logger();
    if (!fallback || !fallback->should_log(msg.level)) return;
    for (const auto& sink : fallback->sinks()) {
      if (sink->should_log(msg.level)) sink->log(msg);
    }
  }
  void flush_() override {
    if (const auto fallback = spdlog::default_logger()) fallback->flush();
  }
};

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  static std::mutex mutex;
  const std::string name(target);
  std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto created = std::make_shared<spdlog::logger>(name, std::make_shared<DefaultLoggerSink>());
  created->set_level(spdlog::level::trace);
  spdlog::register_logger(created);
  return created;
}

}  // namespace kovalin::app_logging
