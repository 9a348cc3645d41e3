#pragma once
// A stand-in for the update host on a loopback port: every path answers GET
// with a fixed status and body, except held paths, whose requests wait until
// the test answers them.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http_fixture.hpp"
#include "server/router.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace kovalin::testing {

class FeedStandIn {
 public:
  struct Route {
    uint16_t status = 200;
    std::string body;
    std::string content_type = "application/octet-stream";
  };

  explicit FeedStandIn(std::map<std::string, Route> routes, std::set<std::string> held = {}) {
    server::Router router;
    for (auto& [path, route] : routes) {
      router.add(server::Method::Get, path, server::Group::A,
                 [this, path, route](server::Request&) -> server::Reply {
                   count(path);
                   return response_of(route);
                 });
    }
    for (const std::string& path : held) {
      router.add(server::Method::Get, path, server::Group::A,
                 [this, path](server::Request&) -> server::Reply {
                   auto reply = std::make_shared<server::PendingReply>();
                   {
                     std::lock_guard lock(mutex_);
                     waiting_[path].push_back(reply);
                   }
                   count(path);
                   return reply;
                 });
    }
    std::filesystem::create_directories(dir_.path() / "frontend");
    server_ = std::make_unique<server::testing::RunningServer>(std::move(router),
                                                               dir_.path() / "frontend");
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }

  size_t hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }

  /// False when `path` was not asked for `n` times within ten seconds.
  bool wait_hits(const std::string& path, size_t n) const {
    std::unique_lock lock(mutex_);
    return asked_.wait_for(lock, std::chrono::seconds(10), [&] {
      auto it = hits_.find(path);
      return it != hits_.end() && it->second >= n;
    });
  }

  /// Answers every waiting request of a held path with `route`.
  void release(const std::string& path, const Route& route) {
    std::vector<std::shared_ptr<server::PendingReply>> replies;
    {
      std::lock_guard lock(mutex_);
      replies = std::move(waiting_[path]);
      waiting_[path].clear();
    }
    for (auto& reply : replies) reply->complete(response_of(route));
  }

 private:
  static server::Response response_of(const Route& route) {
    server::Response r;
    r.status = route.status;
    r.set_header("content-type", route.content_type);
    r.body = route.body;
    return r;
  }

  void count(const std::string& path) {
    {
      std::lock_guard lock(mutex_);
      ++hits_[path];
    }
    asked_.notify_all();
  }

  zu225_vavivavu::testing::TempDir dir_;
  mutable std::mutex mutex_;
  mutable std::condition_variable asked_;
  std::map<std::string, size_t> hits_;
  std::map<std::string, std::vector<std::shared_ptr<server::PendingReply>>> waiting_;
  std::unique_ptr<server::testing::RunningServer> server_;
};

}  // namespace kovalin::testing
