#include "server/day_api.hpp"

#include <memory>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "day_features_cache.hpp"
#include "local_db/trading_days.hpp"
#include "server/data_guards.hpp"
#include "server/day_features.hpp"
#include "server/db_lock.hpp"
#include "trading_days_sync.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::server {

namespace civil_time = zu225_vavivavu::platform::civil_time;

Response day_features_handler(const LocalAppState& state, const Request& request) {
  auto query = read_query<DayRangeQuery>(request);
  if (!query) return std::move(query.error());
  auto range = parse_day_range(query->from, query->to);
  if (!range) return error_answer(ErrorKind::InvalidInput, range.error());
  auto ready = prepare_day_features(state);
  if (!ready) return json_response(ready.error());
  const std::optional<std::string> floor = ready->floor();

  std::vector<size_t> kept;
  uint64_t total = 0;
  const auto& features = *ready->features;
  for (size_t i = 0; i < features.size(); ++i) {
    const std::string date = civil_time::format_date(features[i].date);
    if (floor && date < *floor) continue;
    ++total;
    if (range->from && date < *range->from) continue;
    if (range->to && date > *range->to) continue;
    kept.push_back(i);
  }

  // Rows are written straight into the answer: five years of them are
  // about 1,250 objects of 89 members, too many for a value tree.
  std::string out;
  out.reserve(kept.size() * 2048 + 256);
  json::Writer w(out);
  w.begin_object();
  w.key("data_generation");
  w.string(ready->generation);
  w.key("feature_version");
  w.i64(day_features_cache::kFeatureLayoutVersion);
  w.key("rebuilt");
  w.boolean(ready->rebuilt);
  w.key("returned");
  w.u64(kept.size());
  w.key("rows");
  w.begin_array();
  for (const size_t i : kept) json::write(w, features[i].to_row());
  w.end_array();
  w.key("total");
  w.u64(total);
  w.end_object();
  return json_response(200, std::move(out));
}

Response trading_days_handler(const LocalAppState& state, const Request& request) {
  auto query = read_query<DayRangeQuery>(request);
  if (!query) return std::move(query.error());
  std::optional<std::string> from;
  std::optional<std::string> to;
  auto refuse = [](std::string_view key, std::string_view text) {
    return error_answer(
        ErrorKind::InvalidInput,
        std::string(key) + " は YYYY-MM-DD 形式で指定してください: " + std::string(text));
  };
  if (query->from) {
    from = normalize_ymd(*query->from);
    if (!from) return refuse("from", *query->from);
  }
  if (query->to) {
    to = normalize_ymd(*query->to);
    if (!to) return refuse("to", *query->to);
  }
  if (const auto visible = visible_start_of(state);
      visible && visible->warmup && !visible->date.empty()) {
    if (!from || *from < visible->date) from = visible->date;
  }
  std::shared_ptr<const SessionList> sessions;
  {
    std::shared_lock lock(state.sessions->lock);
    sessions = state.sessions->value;
  }
  if (!sessions) sessions = std::make_shared<const SessionList>();

  auto db = lock_db(*state.db);
  if (!db) return std::move(db.error());
  auto days = local_db::list_trading_days((*db)->conn(), from, to);
  if (!days) return error_answer(ErrorKind::Internal, "取引日の取得エラー: " + days.error());
  auto sync = trading_days_sync::sync_state((*db)->conn(), *sessions);
  if (!sync) return error_answer(ErrorKind::Internal, "取引日の状態取得エラー: " + sync.error());
  db->reset();

  const bool synced = sync->row_count > 0 && sync->stored_hash == sync->current_hash;
  json::Object body;
  body.emplace("days", json::Value(json::Array(std::make_move_iterator(days->begin()),
                                               std::make_move_iterator(days->end()))));
  body.emplace("sync_note",
               synced ? json::Value()
                      : json::Value(sync->row_count == 0 ? trading_days_sync::kReasonNotBuilt
                                                         : trading_days_sync::kReasonStale));
  body.emplace("synced", json::Value(synced));
  body.emplace("table_rows", json::Value(sync->row_count));
  return json_response(200, json::Value(std::move(body)));
}

void add_day_feature_routes(Router& router, const LocalAppState& state) {
  router.add(Method::Get, "/api/chart/day-features", Group::B,
             [state](Request& req) -> Reply { return day_features_handler(state, req); });
  router.add(Method::Get, "/api/market-data/trading-days", Group::B,
             [state](Request& req) -> Reply { return trading_days_handler(state, req); });
}

}  // namespace kovalin::server

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

template struct Compiled<kovalin::server::DayRangeQuery>;

}  // namespace zu225_vavivavu::platform::json
