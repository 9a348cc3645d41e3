#include "server/day_api.hpp"

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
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

namespace {

/// The rows of the kept days, each made from its features as it is written:
/// five years are about 1,250 rows of 89 members, and holding them all as a
/// copy before the text costs more than writing them.
struct DayFeatureRowsOut {
  const day_features_cache::FeatureList::element_type* features = nullptr;
  /// Indexes into `features`, in the order written.
  std::vector<uint32_t> kept;
};

/// The feature rows of the asked days. Members in ascending key order, the
/// order the page has always read them in.
struct DayFeaturesAnswer {
  std::string data_generation;
  int64_t feature_version = 0;
  bool rebuilt = false;
  uint64_t returned = 0;
  DayFeatureRowsOut rows;
  /// The days from the floor on, whatever the range.
  uint64_t total = 0;
};

/// The stored trading days and whether the table was built from the data in
/// force. Members in ascending key order, the order the page has always read
/// them in.
struct TradingDaysAnswer {
  /// The table's rows as the database lists them.
  std::vector<json::Value> days;
  /// Why the table is not in sync; none when it is.
  std::optional<std::string> sync_note;
  bool synced = false;
  int64_t table_rows = 0;
};

}  // namespace
}  // namespace kovalin::server

namespace zu225_vavivavu::platform::json {

/// Written only: the answer is never read back.
template <>
struct Codec<kovalin::server::DayFeatureRowsOut> {
  static constexpr std::string_view expecting = "a sequence";
  static void write(Writer& w, const kovalin::server::DayFeatureRowsOut& v) {
    w.begin_array();
    for (const uint32_t i : v.kept) json::write(w, (*v.features)[i].to_row());
    w.end_array();
  }
};

template <>
struct Record<kovalin::server::DayFeaturesAnswer> {
  using T = kovalin::server::DayFeaturesAnswer;
  static constexpr std::string_view name = "DayFeaturesAnswer";
  static constexpr auto fields = json::fields(
      required("data_generation", &T::data_generation),
      required("feature_version", &T::feature_version), required("rebuilt", &T::rebuilt),
      required("returned", &T::returned), required("rows", &T::rows), required("total", &T::total));
};

template <>
struct Record<kovalin::server::TradingDaysAnswer> {
  using T = kovalin::server::TradingDaysAnswer;
  static constexpr std::string_view name = "TradingDaysAnswer";
  static constexpr auto fields =
      json::fields(required("days", &T::days), optional("sync_note", &T::sync_note),
                   required("synced", &T::synced), required("table_rows", &T::table_rows));
};

}  // namespace zu225_vavivavu::platform::json

namespace kovalin::server {

Response day_features_handler(const LocalAppState& state, const Request& request) {
  auto query = read_query<DayRangeQuery>(request);
  if (!query) return std::move(query.error());
  auto range = parse_day_range(query->from, query->to);
  if (!range) return error_answer(ErrorKind::InvalidInput, range.error());
  auto ready = prepare_day_features(state);
  if (!ready) return json_response(ready.error());
  const std::optional<std::string> floor = ready->floor();

  DayFeaturesAnswer answer;
  const auto& features = *ready->features;
  answer.rows.features = &features;
  for (size_t i = 0; i < features.size(); ++i) {
    const std::string date = civil_time::format_date(features[i].date);
    if (floor && date < *floor) continue;
    ++answer.total;
    if (range->from && date < *range->from) continue;
    if (range->to && date > *range->to) continue;
    answer.rows.kept.push_back(static_cast<uint32_t>(i));
  }
  answer.data_generation = ready->generation;
  answer.feature_version = day_features_cache::kFeatureLayoutVersion;
  answer.rebuilt = ready->rebuilt;
  answer.returned = answer.rows.kept.size();
  // A row's text is about 2 KB: room for them all at once rather than a
  // string grown by doubling through megabytes.
  std::string out;
  out.reserve(answer.rows.kept.size() * 2304 + 256);
  json::append_text(out, answer);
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
  TradingDaysAnswer answer;
  answer.days = std::move(*days);
  if (!synced) {
    answer.sync_note =
        sync->row_count == 0 ? trading_days_sync::kReasonNotBuilt : trading_days_sync::kReasonStale;
  }
  answer.synced = synced;
  answer.table_rows = sync->row_count;
  return json_response(200, json::to_text(answer));
}

// Each route captures its own copy of the state, so the caller's object need not outlive the
// router.
void add_day_feature_routes(Router& router, const LocalAppState& state) {
  router.add(Method::Get, "/api/chart/day-features", Group::B,
             [state](Request& req) -> Reply { return day_features_handler(state, req); });
  router.add(Method::Get, "/api/market-data/trading-days", Group::B,
             [state](Request& req) -> Reply { return trading_days_handler(state, req); });
}

}  // namespace kovalin::server

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

// Matches the extern template declaration in the header; without this instantiation, users of the
// codec would not link.
template struct Compiled<kovalin::server::DayRangeQuery>;

}  // namespace zu225_vavivavu::platform::json
