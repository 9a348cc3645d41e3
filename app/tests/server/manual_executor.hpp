#pragma once
// An executor for a run bound whose runs wait until the test starts them,
// so that a test sees a run held for its turn without any thread or clock.

#include <functional>
#include <utility>
#include <vector>

#include "blocking_pool/run_bound.hpp"

namespace kovalin::server::testing {

struct ManualExecutor {
  std::vector<std::function<void()>> posted;
  blocking_pool::Post post() {
    return [this](std::function<void()> task) { posted.push_back(std::move(task)); };
  }
  /// Starts every run handed over, those handed over meanwhile too.
  void run_all() {
    while (!posted.empty()) {
      auto task = std::move(posted.front());
      posted.erase(posted.begin());
      task();
    }
  }
};

}  // namespace kovalin::server::testing
