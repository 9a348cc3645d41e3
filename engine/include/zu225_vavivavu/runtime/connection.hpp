#pragma once
// Connection states of the runtime model.

#include <cstdint>
#include <variant>
#include <vector>

#include "zu225_vavivavu/runtime/error.hpp"

namespace zu225_vavivavu::runtime::connection {

struct Connected {
  /// The last message seen, YYYYMMDDhhmmss.
  int64_t last_seen_i14 = 0;
};
struct Stale {
  int64_t last_seen_i14 = 0;
  int64_t stale_since_i14 = 0;
};
using FeedConnectionState = std::variant<Connected, Stale>;
using BrokerConnectionState = std::variant<Connected, Stale>;

/// The runtime's errors so far, oldest first.
struct ErrorState {
  std::vector<error::RuntimeError> errors;
  uint64_t total = 0;
};

}  // namespace zu225_vavivavu::runtime::connection
