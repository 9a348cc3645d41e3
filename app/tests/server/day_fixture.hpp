#pragma once
// A shared state over a fresh local.db for the day-analysis and tag routes,
// loaded with synthetic market days through the program's own swap, and the
// router called in process.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "../local_db/fixture.hpp"
#include "../local_state_fixture.hpp"
#include "data_loader/sessions.hpp"
#include "server/api.hpp"
#include "server/data_guards.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace kovalin::server::testing {

namespace synthetic_bars = zu225_vavivavu::testing::synthetic_bars;
using zu225_vavivavu::platform::civil_time::Date;

struct DayState {
  local_db::testing::TempDir dir;
  LocalAppState state = local_state::testing::make_state(dir.path());
  Router router = api_router(state);

  /// Marks the market-data files as present, whatever is loaded.
  void set_ready() {
    auto a = std::make_shared<data_loader::DataAvailability>();
    a->ready = true;
    a->instrument_id = "zi225";
    std::unique_lock lock(state.availability->lock);
    state.availability->value = std::move(a);
  }

  /// Installs `bars` with the sessions found in them (or `sessions`) and
  /// `tf`, as a reload would.
  void load(std::vector<OhlcBar> bars, std::optional<SessionList> sessions = std::nullopt,
            TfMap tf = {}) {
    SessionList s = sessions ? std::move(*sessions) : data_loader::compute_session_boundaries(bars);
    swap_market_data(state, Bars1mCache::from_bars(std::move(bars)), std::move(s), std::move(tf));
  }

  /// Synthetic minutes of `first` to `last` loaded.
  void load_days(Date first, Date last, TfMap tf = {}) {
    load(synthetic_bars::minute_bars({.first = first, .last = last, .seed = 3}), std::nullopt,
         std::move(tf));
  }

  void set_visible(std::string date, bool in_force) {
    std::unique_lock lock(state.visible_start->lock);
    state.visible_start->value = VisibleStart{0, std::move(date), in_force};
  }

  Response call(Method method, std::string path, std::string query = "", std::string body = "") {
    Request req;
    req.method = method;
    req.path = std::move(path);
    req.query = std::move(query);
    req.target = req.path + (req.query.empty() ? "" : "?" + req.query);
    if (method == Method::Post || method == Method::Put) {
      req.headers.push_back({"content-type", "application/json"});
    }
    req.body = std::move(body);
    Reply reply = router.dispatch(req);
    EXPECT_TRUE(reply.now.has_value());
    return reply.now ? std::move(*reply.now) : Response{};
  }
  Response get(std::string path, std::string query = "") {
    return call(Method::Get, std::move(path), std::move(query));
  }
  Response post(std::string path, std::string body) {
    return call(Method::Post, std::move(path), "", std::move(body));
  }
};

inline json::Value parsed(const Response& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v.has_value()) << r.body;
  return v ? std::move(*v) : json::Value();
}

}  // namespace kovalin::server::testing
