/*
 * Handles the requests that attach chart tags to targets, detach them, exclude them and undo a
 * bulk run. Each handler validates the JSON body, locks the local database, makes one store call
 * and turns the result into a small JSON record. Single and bulk assignment also record a snapshot
 * of the market data behind the target, and for that they compare sequence numbers under the
 * market data swap lock. Where both locks are held together, the swap lock is taken first and the
 * database second; code added here must keep that order.
 */
#include "server/tag_assign_api.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "local_db/chart_tags.hpp"
#include "local_db/store.hpp"
#include "local_db/tag_assignments.hpp"
#include "server/chart_series.hpp"
#include "server/data_guards.hpp"
#include "server/day_features.hpp"
#include "server/db_lock.hpp"
#include "server/tag_targets.hpp"
#include "zu225_vavivavu/models/trading_days.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::server {

namespace civil_time = zu225_vavivavu::platform::civil_time;
using zu225_vavivavu::models::trading_days::TradingDayStatus;

namespace {

struct Attached {
  bool added = false;
  std::string target_id;
};

// The flag is derived from the count: two deleted rows give true and 2, none gives false and 0,
// both with status 200.
struct Unassigned {
  bool removed = false;
  int64_t removed_rows = 0;
};

struct Excluded {
  bool excluded = false;
};

struct Unexcluded {
  std::string note;
  bool unexcluded = false;
};

/// A bulk request that names days no tag may be attached to.
struct NotTradingDays {
  // Filled from an ordered set, so the dates come sorted and without repeats.
  std::vector<std::string> dates;
  std::string error = "not_trading_days";
  std::string message = "取引日でない、またはまだ終わっていない日が含まれています";
};

// Filled by position in the bulk handler. Four members share one type, so reordering them here
// without changing that initialiser would still compile and would swap the counts.
struct BulkAssigned {
  uint64_t already_visible = 0;
  std::string batch;
  uint64_t days = 0;
  uint64_t had_exclusion = 0;
  uint64_t newly_visible = 0;
};

struct BatchUndone {
  int64_t removed = 0;
};

}  // namespace
}  // namespace kovalin::server

namespace zu225_vavivavu::platform::json {

// These specialisations must stand before the first to_text call on their types, which is why the
// server namespace is closed and opened again around them.
template <>
struct Record<kovalin::server::Attached> {
  using T = kovalin::server::Attached;
  static constexpr std::string_view name = "Attached";
  static constexpr auto fields =
      json::fields(required("added", &T::added), required("target_id", &T::target_id));
};

template <>
struct Record<kovalin::server::Unassigned> {
  using T = kovalin::server::Unassigned;
  static constexpr std::string_view name = "Unassigned";
  static constexpr auto fields =
      json::fields(required("removed", &T::removed), required("removed_rows", &T::removed_rows));
};

template <>
struct Record<kovalin::server::Excluded> {
  using T = kovalin::server::Excluded;
  static constexpr std::string_view name = "Excluded";
  static constexpr auto fields = json::fields(required("excluded", &T::excluded));
};

template <>
struct Record<kovalin::server::Unexcluded> {
  using T = kovalin::server::Unexcluded;
  static constexpr std::string_view name = "Unexcluded";
  static constexpr auto fields =
      json::fields(required("note", &T::note), required("unexcluded", &T::unexcluded));
};

template <>
struct Record<kovalin::server::NotTradingDays> {
  using T = kovalin::server::NotTradingDays;
  static constexpr std::string_view name = "NotTradingDays";
  static constexpr auto fields = json::fields(
      required("dates", &T::dates), required("error", &T::error), required("message", &T::message));
};

template <>
struct Record<kovalin::server::BulkAssigned> {
  using T = kovalin::server::BulkAssigned;
  static constexpr std::string_view name = "BulkAssigned";
  static constexpr auto fields =
      json::fields(required("already_visible", &T::already_visible), required("batch", &T::batch),
                   required("days", &T::days), required("had_exclusion", &T::had_exclusion),
                   required("newly_visible", &T::newly_visible));
};

template <>
struct Record<kovalin::server::BatchUndone> {
  using T = kovalin::server::BatchUndone;
  static constexpr std::string_view name = "BatchUndone";
  static constexpr auto fields = json::fields(required("removed", &T::removed));
};

}  // namespace zu225_vavivavu::platform::json

namespace kovalin::server {

namespace {

// Tells the user that lifting an exclusion does not bring the tag back at once; it returns when
// the tag is next applied.
constexpr std::string_view kUnexcludedNote =
    "除外を取り消しました。タグは次に適用し直したときに付きます。";

// A body that is valid JSON but not an object, such as an array, gives null here and so reads as
// one with the member absent.
const json::Value* member(const json::Value& body, std::string_view key) {
  return body.is_object() ? body.find(key) : nullptr;
}

// Absent and wrongly typed members look the same to the caller: a tag_id of 5 is reported as a
// missing tag_id.
std::optional<std::string> text_member(const json::Value& body, std::string_view key) {
  const json::Value* v = member(body, key);
  if (v == nullptr || !v->as_string()) return std::nullopt;
  return *v->as_string();
}

template <class Answer>
Response object_answer(const Answer& answer) {
  return json_response(200, json::to_text(answer));
}

Response stale(std::string server_generation) {
  return stale_answer("データが更新されました。検索し直してください", std::move(server_generation));
}

/// The generation of the data loaded now; the caller holds neither lock.
std::string current_generation(const LocalAppState& state) {
  const DataSnapshot snapshot = read_data_snapshot(state);
  const std::shared_ptr<const Bars1sSource> bars_1s = state.bars_1s;
  return compute_data_generation(snapshot, bars_1s.get());
}

/// tag_id, then the target: what every single-target body starts with.
struct TagAndTarget {
  std::string tag_id;
  local_db::ChartTagTarget target;
};

// The tag is checked before the target, so a body lacking both is answered with the tag_id
// message.
std::expected<TagAndTarget, Response> tag_and_target(const json::Value& body) {
  auto tag_id = text_member(body, "tag_id");
  if (!tag_id) return std::unexpected(error_answer(ErrorKind::InvalidInput, "tag_id が要ります"));
  auto target = parse_tag_target(body);
  if (!target) return std::unexpected(std::move(target.error()));
  return TagAndTarget{std::move(*tag_id), std::move(*target)};
}

}  // namespace

// Attaches one tag, with a market data snapshot where one can be built. The slow preparation runs
// before the swap lock is taken, and the sequence numbers are compared under it. The optional
// callback runs between reading the data and taking that lock, the window in which a data swap can
// still slip in.
Response assign_chart_tag_handler(const LocalAppState& state, const Request& request,
                                  const std::function<void()>& before_swap_lock) {
  auto body = read_json<json::Value>(request);
  if (!body) return std::move(body.error());
  auto tag_id = text_member(*body, "tag_id");
  if (!tag_id) return error_answer(ErrorKind::InvalidInput, "tag_id が要ります");
  // A note of another type is dropped without an error, unlike a bad tag_id.
  const std::optional<std::string> note = text_member(*body, "note");
  auto parsed = parse_tag_target(*body);
  if (!parsed) return std::move(parsed.error());
  // Normalised before the checks, so that the hidden-date test, the search for the day and the
  // store all see the same target.
  local_db::ChartTagTarget target = local_db::normalize_tag_target(*parsed);
  if (auto hidden = reject_hidden_tag_date(state, target.trade_date)) return std::move(*hidden);
  auto ready = prepare_day_features(state);
  if (!ready) return json_response(ready.error());
  const DataSnapshot snapshot = read_data_snapshot(state);
  if (before_swap_lock) before_swap_lock();

  {
    std::lock_guard swap(market_data_swap_lock());
    const uint64_t live = state.data_seq->load();
    // The features, the snapshot and the loaded data must be of one sequence. If the features were
    // prepared at 7 and a swap made it 8 before the snapshot was read, the values are 8, 7 and 8,
    // and the block is skipped. The tag is still assigned below, only without a snapshot and
    // generation from here.
    if (live == ready->seq && live == snapshot.seq && snapshot.bars_1m) {
      std::optional<DayRangeI12> day_range;
      for (const auto& record : *ready->features) {
        // When no record has this date, day_range stays empty and the snapshot is attempted
        // without it.
        if (civil_time::format_date(record.date) == target.trade_date) {
          day_range = day_range_of(record);
          break;
        }
      }
      // Day targets read the one-minute series whatever timeframe they carry. Other targets use
      // theirs from 2 upwards: 5 stays 5, while 0, 1 or an absent value gives 1. The test comes
      // before the cast to unsigned.
      const uint32_t tf = target.kind != "day" && target.timeframe && *target.timeframe >= 2
                              ? static_cast<uint32_t>(*target.timeframe)
                              : 1;
      // Stands in for the timeframe caches when the snapshot has none.
      const TfMap no_caches;
      const TfSeries series = select_tf_source(snapshot.bars_1m->bars,
                                               snapshot.tf_cache ? *snapshot.tf_cache : no_caches,
                                               tf);
      // Both fields are set together, so a snapshot built here is stored with the generation it
      // came from.
      if (auto snap = build_target_snapshot(series.bars(), target, day_range)) {
        target.snapshot_json = std::move(*snap);
        target.data_version = ready->generation;
      }
    }
  }

  // The swap lock was released at the end of the block above, so waiting for the database does not
  // hold up a data swap.
  auto db = lock_db(*state.db);
  if (!db) return std::move(db.error());
  auto added = local_db::assign_chart_tag((*db)->conn(), target, *tag_id, note);
  if (!added) return error_answer(ErrorKind::InvalidInput, added.error());
  // Braced initialisers are evaluated left to right: the flag is read first, then the id is moved
  // out of the same pair.
  return object_answer(Attached{added->second, std::move(added->first)});
}

// Removes a tag from one target, limited to the rows of the named sources. The body may give one
// source, a list, or neither, which means both manual and search. The whole list is checked before
// the database is touched.
Response unassign_chart_tag_handler(const LocalAppState& state, const Request& request) {
  auto body = read_json<json::Value>(request);
  if (!body) return std::move(body.error());
  auto input = tag_and_target(*body);
  if (!input) return std::move(input.error());
  const json::Value* sources = member(*body, "sources");
  const json::Value* source = member(*body, "source");
  std::vector<std::string> list;
  // Refused rather than letting one of the two win unnoticed.
  if (sources && source)
    return error_answer(ErrorKind::InvalidInput, "source と sources は同時に指定できません");
  if (source) {
    if (!source->as_string())
      return error_answer(ErrorKind::InvalidInput,
                          "source は文字列です: " + json::to_text(*source));
    list.push_back(*source->as_string());
  } else if (sources) {
    const json::Array* items = sources->as_array();
    if (items == nullptr)
      return error_answer(ErrorKind::InvalidInput,
                          "sources は配列です: " + json::to_text(*sources));
    for (const auto& item : *items) {
      if (!item.as_string()) {
        return error_answer(ErrorKind::InvalidInput,
                            "sources は文字列の配列です: " + json::to_text(item));
      }
      list.push_back(*item.as_string());
    }
    // An empty array is an error and does not fall back to the default pair, which applies only
    // when both members are absent.
    if (list.empty()) return error_answer(ErrorKind::InvalidInput, "消す付与元が空です");
  } else {
    list = {"manual", "search"};
  }
  // One wrong name refuses the whole request: with "manual" and an unknown source, the manual rows
  // stay too. Tags set by the tagging filter are stopped through an exclusion, as the message
  // explains.
  for (const std::string& s : list) {
    if (s != "manual" && s != "search") {
      return error_answer(ErrorKind::InvalidInput,
                          "ここで消せるのは manual / search だけです: " + s +
                              "（タグ付けフィルターで付いたものは /api/chart/tag-exclusions "
                              "で止めてください）");
    }
  }
  auto db = lock_db(*state.db);
  if (!db) return std::move(db.error());
  auto removed =
      local_db::unassign_chart_tag_sources((*db)->conn(), input->target, input->tag_id, list);
  if (!removed) return error_answer(ErrorKind::InvalidInput, removed.error());
  return object_answer(Unassigned{*removed > 0, *removed});
}

Response exclude_chart_tag_handler(const LocalAppState& state, const Request& request) {
  auto body = read_json<json::Value>(request);
  if (!body) return std::move(body.error());
  auto input = tag_and_target(*body);
  if (!input) return std::move(input.error());
  // Checked before the database lock, so a hidden date is refused without waiting for it.
  if (auto hidden = reject_hidden_tag_date(state, input->target.trade_date)) {
    return std::move(*hidden);
  }
  auto db = lock_db(*state.db);
  if (!db) return std::move(db.error());
  auto excluded = local_db::exclude_chart_tag((*db)->conn(), input->target, input->tag_id);
  if (!excluded) return error_answer(ErrorKind::InvalidInput, excluded.error());
  return object_answer(Excluded{*excluded});
}

// Lifts an exclusion. The fixed note is sent in either case, so the flag alone tells whether the
// store lifted one.
Response unexclude_chart_tag_handler(const LocalAppState& state, const Request& request) {
  auto body = read_json<json::Value>(request);
  if (!body) return std::move(body.error());
  auto input = tag_and_target(*body);
  if (!input) return std::move(input.error());
  auto db = lock_db(*state.db);
  if (!db) return std::move(db.error());
  auto lifted = local_db::unexclude_chart_tag((*db)->conn(), input->target, input->tag_id);
  if (!lifted) return error_answer(ErrorKind::InvalidInput, lifted.error());
  return object_answer(Unexcluded{std::string(kUnexcludedNote), *lifted});
}

// Attaches one tag to many days, or to none when a date is unsuitable. The request must name the
// data generation its dates came from; that is compared once with the prepared features, and the
// sequence number is checked again under the swap lock before the write.
Response bulk_assign_chart_tag_handler(const LocalAppState& state, const Request& request) {
  auto body = read_json<BulkAssignRequest>(request);
  if (!body) return std::move(body.error());
  const BulkAssignRequest& req = *body;
  if (req.dates.empty()) return error_answer(ErrorKind::InvalidInput, "日付が 1 つもありません");
  // Counts the list as sent, so repeated dates use up the limit as well.
  if (req.dates.size() > kBulkMaxDates) {
    return error_answer(ErrorKind::InvalidInput,
                        "一度に付けられるのは " + std::to_string(kBulkMaxDates) + " 日までです（" +
                            std::to_string(req.dates.size()) + " 日）");
  }
  auto ready = prepare_day_features(state);
  if (!ready) return json_response(ready.error());
  // Tested before the dates, so a page working from old data is told to search again instead of
  // being told that its days are wrong.
  if (ready->generation != req.data_generation) return stale(ready->generation);

  const auto& features = *ready->features;
  const std::optional<std::string> floor = ready->floor();
  std::unordered_set<std::string> taggable;
  taggable.reserve(features.size());
  for (const auto& f : features) {
    // Only finished trading days qualify; the current day stays out until its record says it is
    // finished.
    if (f.status != TradingDayStatus::Trading || !f.day_finished) continue;
    std::string date = civil_time::format_date(f.date);
    // The comparison is on text, so it relies on both strings having a format that sorts in date
    // order. Without a floor there is no lower limit.
    if (floor && date < *floor) continue;
    taggable.insert(std::move(date));
  }
  // Gathers every unsuitable date before refusing, so the page can show them all at once. A date
  // asked for twice is listed once.
  std::set<std::string> bad;
  for (const std::string& d : req.dates) {
    if (!taggable.contains(d)) bad.insert(d);
  }
  if (!bad.empty()) {
    NotTradingDays refusal;
    refusal.dates.assign(bad.begin(), bad.end());
    return error_answer(Error(ErrorKind::InvalidInput, "not_trading_days"),
                        json::to_value(refusal));
  }

  // Held until the database write is done, so the data cannot be swapped between building the
  // snapshots and storing them with their generation. A unique_lock is used because it is released
  // early on two paths.
  std::unique_lock swap(market_data_swap_lock());
  // Catches a swap made since the features were prepared. The lock must be let go before
  // current_generation, whose caller may hold neither lock.
  if (state.data_seq->load() != ready->seq) {
    // The prepared generation is already old: answer the one loaded now.
    swap.unlock();
    return stale(current_generation(state));
  }
  const auto ranges = day_ranges_by_date(features);
  std::map<std::string, std::string, std::less<>> snapshots;
  // One target serves all days; only its date changes in the loop.
  local_db::ChartTagTarget target;
  target.kind = "day";
  for (const std::string& d : req.dates) {
    target.trade_date = d;
    auto it = ranges.find(d);
    const std::optional<DayRangeI12> range =
        it == ranges.end() ? std::nullopt : std::optional<DayRangeI12>(it->second);
    // A day whose snapshot cannot be built is left out of the map but stays in the list of dates
    // passed to the store. A repeated date just overwrites its own entry.
    if (auto snap = build_target_snapshot(ready->bars->bars, target, range)) {
      snapshots.insert_or_assign(d, std::move(*snap));
    }
  }

  // Taken while the swap lock is held. If this fails, the return releases the swap lock through
  // its destructor.
  auto db = lock_db(*state.db);
  if (!db) return std::move(db.error());
  // Each request gets a new id. The batch in the answer is what the page sends back to undo the
  // run.
  const local_db::AssignSource source{local_db::AssignSourceKind::Search, local_db::new_uuid_v4()};
  auto outcome = local_db::bulk_assign_chart_tag((*db)->conn(), req.dates, req.tag_id, req.note,
                                                 source, snapshots, ready->generation);
  // The outcome is already in hand, so both locks are released, the database first, before the
  // answer is built.
  db->reset();
  swap.unlock();
  if (!outcome) return error_answer(ErrorKind::InvalidInput, outcome.error());
  return object_answer(BulkAssigned{outcome->already_visible, outcome->batch, outcome->days,
                                    outcome->had_exclusion, outcome->newly_visible});
}

// Takes back a bulk run by its batch id. An absent, non-text or empty id is refused before the
// database is locked, and a count of 0 is still answered with 200.
Response undo_search_batch_handler(const LocalAppState& state, const Request& request) {
  auto body = read_json<json::Value>(request);
  if (!body) return std::move(body.error());
  auto batch = text_member(*body, "batch");
  if (!batch || batch->empty()) return error_answer(ErrorKind::InvalidInput, "batch が要ります");
  auto db = lock_db(*state.db);
  if (!db) return std::move(db.error());
  auto removed = local_db::undo_search_batch((*db)->conn(), *batch);
  if (!removed) return error_answer(ErrorKind::InvalidInput, removed.error());
  return object_answer(BatchUndone{*removed});
}

// Each route's closure holds its own copy of the state, so it does not depend on the argument
// living on. Removals are POST routes with their own paths because they carry the tag and target
// in a JSON body.
void add_tag_assignment_routes(Router& router, const LocalAppState& state) {
  router.add(Method::Post, "/api/chart/tag-assignments", Group::B,
             [state](Request& req) -> Reply { return assign_chart_tag_handler(state, req); });
  router.add(Method::Post, "/api/chart/tag-assignments/delete", Group::B,
             [state](Request& req) -> Reply { return unassign_chart_tag_handler(state, req); });
  router.add(Method::Post, "/api/chart/tag-exclusions", Group::B,
             [state](Request& req) -> Reply { return exclude_chart_tag_handler(state, req); });
  router.add(Method::Post, "/api/chart/tag-exclusions/delete", Group::B,
             [state](Request& req) -> Reply { return unexclude_chart_tag_handler(state, req); });
  router.add(Method::Post, "/api/chart/tag-assignments/bulk", Group::B,
             [state](Request& req) -> Reply { return bulk_assign_chart_tag_handler(state, req); });
  router.add(Method::Post, "/api/chart/tag-assignments/undo-batch", Group::B,
             [state](Request& req) -> Reply { return undo_search_batch_handler(state, req); });
}

}  // namespace kovalin::server

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

template struct Compiled<kovalin::server::BulkAssignRequest>;

}  // namespace zu225_vavivavu::platform::json
