#pragma once
// A handler answers at once or later, from the blocking pool; the tests
// wait for the answer either way.

#include <future>
#include <utility>

#include "server/http.hpp"

namespace kovalin::server {

inline Response await(Reply reply) {
  if (reply.now) return std::move(*reply.now);
  std::promise<Response> done;
  auto answer = done.get_future();
  reply.later->on_ready([&done](Response r) { done.set_value(std::move(r)); });
  return answer.get();
}

}  // namespace kovalin::server
