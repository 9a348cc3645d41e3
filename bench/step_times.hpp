#pragma once
// Milliseconds per named step of a benchmark, summed over its iterations and
// reported as one counter a step: where a whole operation's time goes.

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>

namespace kovalin::bench {

class StepTimes {
 public:
  /// Runs `step` and adds its time to `name`.
  template <class Step>
  void time(const char* name, Step&& step) {
    const auto started = std::chrono::steady_clock::now();
    step();
    add(name, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                  .count());
  }

  /// Adds a time measured elsewhere (a log line's figure, say).
  void add(const std::string& name, double ms) { sums_[name] += ms; }

  /// Each step's mean per iteration as the counter "<name>_ms".
  void report(benchmark::State& state) const {
    const double n = static_cast<double>(state.iterations());
    for (const auto& [name, sum] : sums_) state.counters[name + "_ms"] = sum / n;
  }

 private:
  std::map<std::string, double> sums_;
};

}  // namespace kovalin::bench
