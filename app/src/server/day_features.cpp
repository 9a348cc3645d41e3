/*
 * Turns the loaded market data into a ready per-day feature table or a refusal that says what is
 * lacking, and gathers the bar series a day query reads. prepare_day_features takes one snapshot,
 * checks it, obtains the table through the cache and then moves the snapshot's parts into the
 * result. build_series goes through series_sources, which aggregates only the timeframes the
 * caches do not hold. Dates from requests are brought to one zero-padded form first, because every
 * later comparison of them is a plain text comparison.
 */
#include "server/day_features.hpp"

#include <algorithm>

#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/models/trading_days.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json/codecs.hpp"

namespace kovalin::server {

namespace civil_time = zu225_vavivavu::platform::civil_time;
namespace day_series = zu225_vavivavu::models::day_series;
using zu225_vavivavu::models::trading_days::TradingDayStatus;

namespace {

/// The body of a refusal of the day routes: the reason, the message shown
/// and the counts that explain it, each left out when it does not apply.
struct DayRefusal {
  std::string error;
  std::optional<std::string> message = std::nullopt;
  std::optional<uint64_t> sessions = std::nullopt;
  std::optional<uint64_t> trading_days = std::nullopt;
  std::optional<uint64_t> usable_day_sessions = std::nullopt;
};

}  // namespace
}  // namespace kovalin::server

namespace zu225_vavivavu::platform::json {

// The kovalin namespace is closed above because a specialisation has to stand in the namespace of
// its template. It must also come before the first json::to_value of a DayRefusal. With
// omit_if_none an absent count leaves no key at all in the body.
template <>
struct Record<kovalin::server::DayRefusal> {
  using T = kovalin::server::DayRefusal;
  static constexpr std::string_view name = "DayRefusal";
  static constexpr auto fields =
      json::fields(required("error", &T::error), optional("message", &T::message).omit_if_none(),
                   optional("sessions", &T::sessions).omit_if_none(),
                   optional("trading_days", &T::trading_days).omit_if_none(),
                   optional("usable_day_sessions", &T::usable_day_sessions).omit_if_none());
};

}  // namespace zu225_vavivavu::platform::json

namespace kovalin::server {

namespace {

// Reads unsigned decimal digits only, so a sign, a space or an empty part is refused. There is no
// overflow check: max_len is the guard, and with the 4 used here the value stays at or below 9999.
// "2024" runs through 2, 20, 202, 2024.
std::optional<uint32_t> digits(std::string_view text, size_t min_len, size_t max_len) {
  if (text.size() < min_len || text.size() > max_len) return std::nullopt;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value;
}

}  // namespace

std::optional<std::string> DayFeaturesReady::floor() const {
  // A visible start whose warmup flag is off, or whose date is empty, cuts nothing, so callers
  // then treat all days as visible.
  if (!visible_start || !visible_start->warmup || visible_start->date.empty()) return std::nullopt;
  return visible_start->date;
}

ErrorResponse error_of(ErrorKind kind, std::string_view message) {
  return error_response(Error(kind, std::string(message)),
                        json::to_value(DayRefusal{.error = std::string(message)}));
}

// Equal start and end still count as usable; only an end before the start rules a day session out.
bool is_usable_day_session(const SessionBoundaryRow& row) {
  return row.session_type == "day" && !(row.end_datetime < row.start_datetime);
}

std::expected<DayFeaturesReady, ErrorResponse> prepare_day_features(const LocalAppState& state) {
  if (auto refused = require_data_ready(state)) return std::unexpected(std::move(*refused));
  DataSnapshot snapshot = read_data_snapshot(state);
  // This local copy of the pointer keeps the source alive while compute_data_generation works on
  // the raw pointer.
  const std::shared_ptr<const Bars1sSource> bars_1s = state.bars_1s;
  std::string generation = compute_data_generation(snapshot, bars_1s.get());

  // Stands in for a missing session list and must live as long as the reference below. none_of is
  // true for an empty list, so a missing list ends in the sessions_unavailable refusal.
  const SessionList empty_sessions;
  const SessionList& sessions = snapshot.sessions ? *snapshot.sessions : empty_sessions;
  if (std::ranges::none_of(sessions, is_usable_day_session)) {
    // Both counts are sent so the reader can tell an empty list (sessions 0) from one whose rows
    // are all unusable (say sessions 12, usable_day_sessions 0).
    const DayRefusal body{.error = "sessions_unavailable",
                          .message =
                              "日中セッションの境界が読み込まれていません"
                              "（session_boundaries.json を確認してください）",
                          .sessions = sessions.size(),
                          .usable_day_sessions = 0};
    return std::unexpected(error_response(Error(ErrorKind::Unavailable, "sessions_unavailable"),
                                          json::to_value(body)));
  }
  if (!snapshot.bars_1m || snapshot.bars_1m->empty()) {
    const DayRefusal body{
        .error = "bars_unavailable",
        .message = "1 分足が読み込まれていません（データファイルを確認してください）"};
    return std::unexpected(
        error_response(Error(ErrorKind::Unavailable, "bars_unavailable"), json::to_value(body)));
  }

  // The sessions reference points into the snapshot, so this call has to come before the moves out
  // of the snapshot further down.
  auto [features, rebuilt] = day_features_cache::ensure(
      state.day_features, snapshot.seq, generation, snapshot.bars_1m->bars, sessions);

  uint64_t trading = 0;
  uint64_t with_day_bars = 0;
  for (const auto& f : *features) {
    if (f.status == TradingDayStatus::Trading) ++trading;
    if (f.day && f.day->bars != 0) ++with_day_bars;
  }
  // One trading day with a day-session bar is enough to pass: 240 trading days with 0 such days
  // are refused, 240 with 1 are accepted. A calendar without any trading day also passes.
  if (trading > 0 && with_day_bars == 0) {
    const DayRefusal body{.error = "bars_sessions_mismatch",
                          .message =
                              "1 分足とセッション境界が噛み合っていません"
                              "（データを確認してください）",
                          .trading_days = trading};
    return std::unexpected(error_response(Error(ErrorKind::Unavailable, "bars_sessions_mismatch"),
                                          json::to_value(body)));
  }

  DayFeaturesReady ready;
  ready.generation = std::move(generation);
  ready.visible_start = std::move(snapshot.visible_start);
  ready.features = std::move(features);
  ready.bars = std::move(snapshot.bars_1m);
  // A missing cache becomes an empty map, so users of the result can dereference tf_caches without
  // a null test.
  ready.tf_caches =
      snapshot.tf_cache ? std::move(snapshot.tf_cache) : std::make_shared<const TfMap>();
  ready.seq = snapshot.seq;
  ready.rebuilt = rebuilt;
  return ready;
}

// Splits at the first two hyphens: "2024-3-5" gives "2024", "3" and "5" and comes back as
// "2024-03-05". A further hyphen lands in the day part, where digits refuses it.
std::optional<std::string> normalize_ymd(std::string_view text) {
  const size_t first = text.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = text.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto year = digits(text.substr(0, first), 1, 4);
  const auto month = digits(text.substr(first + 1, second - first - 1), 1, 2);
  const auto day = digits(text.substr(second + 1), 1, 2);
  if (!year || !month || !day) return std::nullopt;
  const auto date = civil_time::make_date(static_cast<int32_t>(*year), *month, *day);
  if (!date) return std::nullopt;
  return civil_time::format_date(*date);
}

std::expected<DayRange, std::string> parse_day_range(const std::optional<std::string>& from,
                                                     const std::optional<std::string>& to) {
  auto refuse = [](std::string_view key, std::string_view text) {
    return std::string(key) + " は YYYY-MM-DD 形式で指定してください: " + std::string(text);
  };
  DayRange range;
  if (from) {
    range.from = normalize_ymd(*from);
    if (!range.from) return std::unexpected(refuse("from", *from));
  }
  if (to) {
    range.to = normalize_ymd(*to);
    if (!range.to) return std::unexpected(refuse("to", *to));
  }
  // Text order equals date order here because both bounds are already normalised. Equal bounds are
  // accepted and mean a single day.
  if (range.from && range.to && *range.from > *range.to) {
    return std::unexpected("from が to より後です: " + *range.from + " 〜 " + *range.to);
  }
  return range;
}

std::map<uint32_t, std::span<const OhlcBar>> series_sources(std::span<const OhlcBar> bars_1m,
                                                            const TfMap& tf_caches,
                                                            const std::set<uint32_t>& needed,
                                                            AggregatedSeries& aggregated) {
  namespace aggregator = zu225_vavivavu::engine::aggregator;
  // All missing timeframes are appended before any span is taken from the list. The list is
  // searched first, so a timeframe aggregated by an earlier call is neither computed nor stored
  // twice.
  for (const uint32_t tf : needed) {
    if (tf == 1 || tf_caches.contains(tf)) continue;
    if (std::ranges::any_of(aggregated, [tf](const auto& a) { return a.first == tf; })) continue;
    aggregated.emplace_back(tf, aggregator::aggregate_bars(bars_1m, tf));
  }
  std::map<uint32_t, std::span<const OhlcBar>> sources;
  for (const uint32_t tf : needed) {
    if (tf == 1) {
      sources.emplace(tf, bars_1m);
    } else if (auto it = tf_caches.find(tf); it != tf_caches.end()) {
      sources.emplace(tf, std::span<const OhlcBar>(it->second));
    }
  }
  for (const auto& [tf, bars] : aggregated) {
    // The list may carry timeframes from earlier calls that this one did not ask for. emplace
    // keeps an existing entry, so a cached series wins over an aggregated one.
    if (needed.contains(tf)) sources.emplace(tf, std::span<const OhlcBar>(bars));
  }
  return sources;
}

std::optional<ErrorResponse> build_series(const DaySeriesRequest& request,
                                          AggregatedSeries& aggregated, SeriesTable& table) {
  day_series::SeriesInputs inputs;
  inputs.by_timeframe =
      series_sources(request.bars_1m, request.tf_caches, request.needed, aggregated);
  std::vector<std::string> dates;
  dates.reserve(request.rows.size());
  // Copied in row order, so position i in dates and in rows is the same day.
  for (const auto& row : request.rows) dates.push_back(row.date);
  inputs.bars_1m = request.bars_1m;
  inputs.dates = dates;
  inputs.anchors = request.anchors;
  // The table is filled in place; an empty return value means success, and a refusal carries the
  // preparation's own message.
  if (auto done = day_series::prepare_series_into(request.keys, request.rows, inputs, table);
      !done) {
    return error_of(ErrorKind::InvalidInput, done.error());
  }
  return std::nullopt;
}

}  // namespace kovalin::server
