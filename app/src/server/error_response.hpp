#pragma once
// What a request guard or a handler answers instead of its result: an HTTP
// status with a JSON body, written as it stands by the HTTP layer.

#include <cstdint>

#include "zu225_vavivavu/platform/json/value.hpp"

namespace kovalin::server {

struct ErrorResponse {
  uint16_t status = 500;
  zu225_vavivavu::platform::json::Value body;
};

}  // namespace kovalin::server
