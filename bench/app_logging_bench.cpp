// The cost of a log call to the thread that makes it, with the process log
// started on a file: an event below the filter (held logger, and looked up by
// target each time as the modules do), and an event that is written
// (formatted here, queued for the writer thread; when the writer falls
// behind, lines are dropped rather than waited for). Beside them, the
// yardstick of the written call: formatting the same line and nothing else.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "app_logging.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace {

namespace logging = kovalin::app_logging;

struct Log {
  zu225_vavivavu::testing::TempDir dir;
  Log() {
    ::unsetenv(logging::kFilterVariable);
    if (!logging::init(dir.path() / "logs")) std::abort();
  }
};

void started() { static Log log; }

void BM_BelowFilterHeldLogger(benchmark::State& state) {
  started();
  auto log = logging::logger("kovalin::server");
  int64_t i = 0;
  for (auto _ : state) log->debug("request {} took {}ms", ++i, 3);
}
BENCHMARK(BM_BelowFilterHeldLogger);

void BM_BelowFilterLookedUp(benchmark::State& state) {
  started();
  int64_t i = 0;
  for (auto _ : state) logging::logger("kovalin::server")->debug("request {} took {}ms", ++i, 3);
}
BENCHMARK(BM_BelowFilterLookedUp);

void BM_Written(benchmark::State& state) {
  started();
  auto log = logging::logger("kovalin::server");
  int64_t i = 0;
  for (auto _ : state) log->info("request {} took {}ms", ++i, 3);
}
BENCHMARK(BM_Written)->Threads(1)->Threads(4);

void BM_YardstickFormatLine(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    auto line = logging::format_line(std::chrono::system_clock::now(), spdlog::level::info,
                                     "kovalin::server", fmt::format("request {} took {}ms", ++i, 3));
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_YardstickFormatLine);

}  // namespace
