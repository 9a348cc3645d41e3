/*
 * Answers three read-only questions about the stored bars: what the series looks like, which
 * sources it came from, and which batches were imported. data_info_handler copies what it needs
 * from the state under one short lock after another and formats it afterwards, while the other two
 * handlers turn database rows into JSON. The series and the source summary apply the same cut from
 * visible_start_of, so hidden warm-up bars are left out of both. Nothing here takes the write
 * guard.
 */
#include "server/data_info_api.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "data_loader/meta.hpp"
#include "local_db/bar_sources.hpp"
#include "server/data_guards.hpp"
#include "server/data_update_api.hpp"
#include "server/db_lock.hpp"
#include "warmup_join.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace kovalin::server {

namespace {

namespace fs = std::filesystem;
namespace civil_time = zu225_vavivavu::platform::civil_time;
using zu225_vavivavu::models::market_data::Bars1mCache;
using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::models::visible_range::VisibleStart;

constexpr std::string_view kSymbol = "ZI225mini";
constexpr std::string_view kMinuteBarFile = "de225d_1m.bin";
constexpr uint64_t kGranularitySeconds = 60;
// 1024 times 1024 bytes; a file of 1,572,864 bytes is therefore shown as "1.5".
constexpr double kBytesPerMib = 1'048'576.0;

int64_t ts_of(const OhlcBar& bar) {
  return civil_time::to_unix_seconds(bar.datetime);
}

// Bars are keyed by UTC seconds but shown in Japan time, nine hours ahead: second 0 is shown as
// 09:00 on 1 January 1970.
std::string jst_minute_text(const OhlcBar& bar) {
  return civil_time::format_date_time_minute(civil_time::jst_from_unix_seconds(ts_of(bar)));
}

/// The bar file's size in MiB with one decimal; "0.0" when it cannot be
/// examined.
std::string file_size_mb(const fs::path& path) {
  // The overload with an error code does not throw, so a missing file yields 0.0 and the rest of
  // the answer still goes out.
  std::error_code ec;
  const uintmax_t bytes = fs::file_size(path, ec);
  const double mib = ec ? 0.0 : static_cast<double>(bytes) / kBytesPerMib;
  return fmt::format("{:.1f}", mib);
}

/// Bars from `cut` on, found by bisection on the ordered series.
uint64_t bars_from(const Bars1mCache& bars, int64_t cut) {
  // Needs the bars in ascending time order. With bars at 60, 120, 180 and 240 and a cut of 180,
  // the first bar not before the cut is the third, so the result is 2: a bar exactly at the cut
  // counts. A cut after the last bar gives 0.
  const auto first = std::partition_point(bars.bars.begin(), bars.bars.end(),
                                          [cut](const OhlcBar& b) { return ts_of(b) < cut; });
  return static_cast<uint64_t>(bars.bars.end() - first);
}

}  // namespace

namespace {

/// The stored 1-minute series as the page describes it. Members in
/// ascending key order, the order the page has always read them in.
struct DatasetAnswer {
  // Counts the visible bars only, while end is the last loaded bar; hidden bars lie before the
  // cut, so the end is not affected by it.
  uint64_t bar_count = 0;
  std::optional<std::string> end;
  std::string file_size_mb;
  uint64_t granularity_seconds = kGranularitySeconds;
  std::optional<std::string> start;
  std::string symbol = std::string(kSymbol);
  // Both ends of the warm-up range are set together or not at all.
  std::optional<std::string> warmup_end;
  std::optional<std::string> warmup_start;
  bool warmup_unused = false;
};

/// The rows as values: their members sorted, as the page has read them.
struct SourcesAnswer {
  std::vector<json::Value> ranges;
  int64_t total_bars = 0;
};

struct BatchesAnswer {
  std::vector<json::Value> batches;
};

// The page reads datasets as a list; the handler puts exactly one entry in it, even when no bars
// are loaded.
struct DataInfoAnswer {
  uint64_t data_format_version = 0;
  std::string data_version;
  std::vector<DatasetAnswer> datasets;
  std::optional<std::string> integrity_warning;
  std::string last_update_source;
};

}  // namespace
}  // namespace kovalin::server

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::server::DatasetAnswer> {
  using T = kovalin::server::DatasetAnswer;
  static constexpr std::string_view name = "DatasetAnswer";
  static constexpr auto fields = json::fields(
      required("bar_count", &T::bar_count), optional("end", &T::end),
      required("file_size_mb", &T::file_size_mb),
      required("granularity_seconds", &T::granularity_seconds), optional("start", &T::start),
      required("symbol", &T::symbol), optional("warmup_end", &T::warmup_end),
      optional("warmup_start", &T::warmup_start), required("warmup_unused", &T::warmup_unused));
};

template <>
struct Record<kovalin::server::DataInfoAnswer> {
  using T = kovalin::server::DataInfoAnswer;
  static constexpr std::string_view name = "DataInfoAnswer";
  static constexpr auto fields = json::fields(
      required("data_format_version", &T::data_format_version),
      required("data_version", &T::data_version), required("datasets", &T::datasets),
      optional("integrity_warning", &T::integrity_warning),
      required("last_update_source", &T::last_update_source));
};

template <>
struct Record<kovalin::server::SourcesAnswer> {
  using T = kovalin::server::SourcesAnswer;
  static constexpr std::string_view name = "SourcesAnswer";
  static constexpr auto fields =
      json::fields(required("ranges", &T::ranges), required("total_bars", &T::total_bars));
};

template <>
struct Record<kovalin::server::BatchesAnswer> {
  using T = kovalin::server::BatchesAnswer;
  static constexpr std::string_view name = "BatchesAnswer";
  static constexpr auto fields = json::fields(required("batches", &T::batches));
};

}  // namespace zu225_vavivavu::platform::json

namespace kovalin::server {

// No two of the locks taken here are held at once. The price is that bars, metadata and warning
// are read one after the other, so an update in between can show in some members and not in
// others.
Response data_info_handler(const local_state::LocalAppState& state) {
  // The shared pointer keeps this series alive after the lock is released. A writer may swap in a
  // new one while the bars are still being counted here.
  std::shared_ptr<const Bars1mCache> bars;
  {
    std::shared_lock lock(state.bars_1m->lock);
    bars = state.bars_1m->value;
  }
  // Covers both a missing cache and an empty one; front and back may be called only when it is
  // true.
  const bool has_bars = bars && !bars->empty();
  std::optional<std::string> first;
  std::optional<std::string> last;
  std::optional<int64_t> first_ts;
  if (has_bars) {
    first = jst_minute_text(bars->bars.front());
    last = jst_minute_text(bars->bars.back());
    first_ts = ts_of(bars->bars.front());
  }

  const std::string size_mb = file_size_mb(state.instrument_dir / kMinuteBarFile);
  const std::string version = current_official_data_version(state);
  std::string last_update_source;
  uint32_t format_version = 0;
  {
    std::lock_guard lock(state.meta->lock);
    last_update_source = state.meta->value.last_update_source;
    format_version = state.meta->value.data_format_version;
  }
  std::optional<std::string> warning;
  {
    std::lock_guard lock(state.integrity_warning->lock);
    warning = state.integrity_warning->value;
  }

  // Given the first loaded bar as second and as text, both empty without bars, and returns the
  // start to show along with the warm-up range, if there is one.
  const VisiblePeriodStart period = visible_period_start(state, first_ts, first);
  const std::optional<VisibleStart> visible = visible_start_of(state);
  const std::optional<int64_t> cut = VisibleStart::cut_ts(visible);
  const uint64_t total = bars ? bars->size() : 0;
  // Without a cut every loaded bar counts. With 1000 bars of which 200 lie before the cut, the
  // answer says 800.
  const uint64_t bar_count = cut && bars ? bars_from(*bars, *cut) : total;

  // The warm-up file is there but the user's own bars reach before the
  // boundary, so it is shown instead of hidden: the page explains why.
  std::error_code ec;
  // visible is tested first because the later terms dereference it. The error code keeps exists
  // from throwing; a path that cannot be examined counts as absent.
  const bool warmup_unused = visible && fs::exists(warmup_join::warmup_path_for(state), ec) &&
                             visible->ts < warmup_join::kBoundary && !visible->warmup;

  DatasetAnswer dataset;
  dataset.bar_count = bar_count;
  // Left unset without bars, like end, so the page gets no start for an empty series.
  if (has_bars) dataset.start = period.start;
  dataset.end = last;
  if (period.warmup_range) {
    dataset.warmup_start = period.warmup_range->first;
    dataset.warmup_end = period.warmup_range->second;
  }
  dataset.warmup_unused = warmup_unused;
  dataset.file_size_mb = size_mb;

  DataInfoAnswer o;
  o.datasets.push_back(std::move(dataset));
  o.last_update_source = std::move(last_update_source);
  o.data_version = version;
  o.data_format_version = format_version;
  o.integrity_warning = std::move(warning);
  return json_response(200, json::to_text(o));
}

// The cut goes into the query itself, so the rows come back already limited to the visible part.
// With no rows the answer is an empty list and a total of 0.
Response data_sources_handler(const local_state::LocalAppState& state) {
  const std::optional<int64_t> cut = VisibleStart::cut_ts(visible_start_of(state));
  auto db = lock_db(*state.db);
  if (!db) return std::move(db.error());
  auto ranges = local_db::get_source_summary((*db)->conn(), cut);
  if (!ranges)
    return error_answer(ErrorKind::Internal, "出所サマリー取得エラー: " + ranges.error());
  SourcesAnswer answer;
  for (const local_db::SourceRangeSummary& r : *ranges) {
    // Summed from the rows listed, so the total agrees with them: ranges of 300 and 50 bars give
    // 350.
    answer.total_bars += r.bar_count;
    answer.ranges.push_back(json::to_value(r));
  }
  return json_response(200, json::to_text(answer));
}

// Takes no cut, unlike the sources: batches are listed as recorded, in the order list_batches
// returns them. The database lock is held until the answer is built.
Response data_batches_handler(const local_state::LocalAppState& state) {
  auto db = lock_db(*state.db);
  if (!db) return std::move(db.error());
  auto batches = local_db::list_batches((*db)->conn());
  if (!batches)
    return error_answer(ErrorKind::Internal, "バッチ一覧取得エラー: " + batches.error());
  BatchesAnswer answer;
  for (const local_db::DataBatch& b : *batches) answer.batches.push_back(json::to_value(b));
  return json_response(200, json::to_text(answer));
}

// The state is captured by value, so the routes stay valid after this call; the copies point to
// the same locks and data.
void add_data_info_routes(Router& router, const local_state::LocalAppState& state) {
  router.add(Method::Get, "/api/data/info", Group::B,
             [state](Request&) -> Reply { return data_info_handler(state); });
  router.add(Method::Get, "/api/data/sources", Group::B,
             [state](Request&) -> Reply { return data_sources_handler(state); });
  router.add(Method::Get, "/api/data/batches", Group::B,
             [state](Request&) -> Reply { return data_batches_handler(state); });
}

}  // namespace kovalin::server
