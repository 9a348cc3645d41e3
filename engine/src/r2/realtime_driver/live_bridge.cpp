/*
 * Drives the live engine from one-second bars. A second is pushed into the minute builder; a
 * closed minute may complete a parent, and the parent close runs the detectors, yields at most one
 * entry candidate and lets the engine judge entries and exits. Then the same second goes to the
 * engine, and session openings and closings are looked up. The prefeed functions warm the
 * detectors with past data and discard the signals found. Detector state and session cursors carry
 * over between calls, so bars must arrive in time order.
 */
#include "zu225_vavivavu/r2/realtime_driver/live_bridge.hpp"

#include <utility>

#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"

namespace zu225_vavivavu::r2::realtime_driver::live_bridge {

namespace ct = platform::civil_time;
namespace dec = platform::decimal;
using models::backtest::EntryKind;
using runtime_detector::state::dispatch_parent_close;

namespace {

// Matches "day" in upper, lower or mixed ASCII case; other text counts as not a day session.
bool is_day_session(const std::string& session_type) {
  if (session_type.size() != 3) return false;
  static constexpr char kDay[] = "day";
  for (size_t i = 0; i < 3; ++i) {
    char c = session_type[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kDay[i]) return false;
  }
  return true;
}

}  // namespace

LiveRealtimeDriver::LiveRealtimeDriver(RealtimeDriver minute_driver_in, R2LiveEngine live_engine_in)
    : minute_driver(std::move(minute_driver_in)), live_engine(std::move(live_engine_in)) {}

void LiveRealtimeDriver::feed_opening_range() {
  if (!models::backtest::trades_opening_range(entry_kind)) return;
  if (!detector_set || minute_driver.bars_1m().empty()) return;
  // The set's own streamer counts the minutes; its parents are not used here.
  (void)detector_set->on_1m_close(minute_driver.bars_1m().back());
}

std::optional<PendingEntryCandidate> LiveRealtimeDriver::maybe_generate_candidate(
    uint64_t parent_index, int64_t parent_datetime_i14, int64_t second_datetime_i14) {
  const std::optional<ConfirmedParentOutput> parent = minute_driver.last_confirmed_parent();
  if (!parent) return std::nullopt;

  // The expiry lies one parent length after the current second, so a 15-minute timeframe puts it
  // 900 seconds ahead. The sum is made in seconds because the digits of a packed time do not carry
  // like a plain number. A time that does not convert leaves the candidate without an expiry.
  std::optional<int64_t> expires_at;
  if (const auto s = engine::bars_1s::datetime_i14_to_utc_ts(second_datetime_i14)) {
    expires_at = engine::bars_1s::utc_ts_to_datetime_i14(*s + int64_t{parent->timeframe} * 60);
  }

  // Declared out here because dispatch receives a span over it, which must stay valid for the
  // whole call.
  std::vector<double> closes;
  const bool with_closes =
      entry_kind == EntryKind::IrPullback || entry_kind == EntryKind::SignalBarPullback;
  if (with_closes) {
    closes = minute_driver.bars_1m_closes_in_range(parent->first_1m_index, parent->last_1m_index);
  }
  if (!detector_set) return std::nullopt;
  std::vector<types::ObservedSignal> signals = dispatch_parent_close(
      *detector_set, *parent,
      with_closes ? std::optional<std::span<const double>>(closes) : std::nullopt, entry_kind);
  if (signals.empty()) return std::nullopt;

  // A parent breaking both sides reports the long first; only it is taken.
  PendingEntryCandidate c;
  c.signal = std::move(signals.front());
  c.expires_at = expires_at;
  c.signal_kind = "intrabar_break";
  // The id falls back to the parent index when the signal carries no index of its own.
  c.signal_id =
      run_id + "-sig-" + std::to_string(c.signal.source_signal_index.value_or(parent_index));
  c.strategy_id = strategy_id;
  c.trigger_price = c.signal.signal.break_price;
  c.unit_index = 0;
  c.parent_index = parent_index;
  c.parent_time = parent_datetime_i14;
  c.strategy_revision = strategy_revision;
  c.quantity = 1;
  c.direction = c.signal.signal.direction;
  // A candidate is still produced while a position is open, but it is marked as not to be filled.
  c.fill_enabled = !live_engine.active_position.has_value();
  return c;
}

// Returns true when the parent close decided an exit, which on_second_close uses to skip the
// engine's other checks of that second. The candidate is generated first, so the detectors have
// taken the parent before the engine hears of it.
bool LiveRealtimeDriver::close_parent(uint64_t parent_index, int64_t parent_datetime_i14,
                                      int64_t second_datetime_i14, bool at_data_end) {
  std::optional<PendingEntryCandidate> candidate =
      maybe_generate_candidate(parent_index, parent_datetime_i14, second_datetime_i14);
  const std::optional<ConfirmedParentOutput> parent = minute_driver.last_confirmed_parent();
  // Before the parent's entries and exits are judged: both read the parents
  // up to this one.
  if (parent) {
    live_engine.on_parent_bar(parent->high, parent->low, parent->close, parent->volume,
                              parent->start_time);
  }
  if (!parent) {
    // Without a confirmed parent the candidate is empty as well, so the engine is merely told of
    // the close; at the end of the data even that is left out.
    if (!at_data_end) {
      live_engine.on_parent_close(parent_datetime_i14, parent_index, std::move(candidate));
    }
    return false;
  }
  const OhlcBar bar = confirmed_parent_to_ohlc(*parent, parent_datetime_i14);
  // A copy is needed: the call below takes the candidate by move and reads the signal through a
  // pointer at the same time.
  std::optional<types::ObservedSignal> signal;
  if (candidate) signal = candidate->signal;
  const std::optional<live::candidate::ExitHit> hit = live_engine.on_parent_close_with_exit_watchers(
      parent_datetime_i14, parent_index, bar, signal ? &*signal : nullptr, std::move(candidate));
  return hit.has_value();
}

void LiveRealtimeDriver::scan_sessions() {
  if (!session_rows || minute_driver.bars_1m().empty()) return;
  const std::vector<SessionBoundaryRow>& rows = *session_rows;
  // Bar times lie in the years 1970 to 9999, so a minute more always fits.
  const int64_t s0 = ct::to_unix_seconds(minute_driver.bars_1m().back().datetime);
  const int64_t s1 = s0 + 60;

  // The opening cursor stands still unless an exit waits for an opening. It then catches up,
  // passing rows that started before this minute without acting on them. Rows must be in time
  // order, since the loop stops at the first later start.
  if (live_engine.deferred_open_exit) {
    while (session_open_cursor < rows.size()) {
      const SessionBoundaryRow& row = rows[session_open_cursor];
      const int64_t start = ct::to_unix_seconds(row.start_datetime);
      if (start > s0) break;
      if (start == s0) {
        (void)live_engine.on_session_open(dt_utc_to_dt_i14_jst(row.start_datetime),
                                          dec::to_f64_or_zero(row.open_price));
      }
      ++session_open_cursor;
    }
  }

  // A session ends with this minute when its end equals the minute's start plus 60 seconds.
  // Closings are handled after openings, so an exit deferred by one of them is not matched to an
  // opening before a later scan.
  while (session_close_cursor < rows.size()) {
    const SessionBoundaryRow& row = rows[session_close_cursor];
    const int64_t end = ct::to_unix_seconds(row.end_datetime);
    if (end > s1) break;
    if (end == s1) {
      const int64_t end_i14 = dt_utc_to_dt_i14_jst(row.end_datetime);
      const double close = dec::to_f64_or_zero(row.close_price);
      const bool is_day = is_day_session(row.session_type);
      if (use_session_end_judge) {
        (void)live_engine.on_session_end_with_judge(end_i14, close, is_day,
                                                    last_parent_close_price);
      } else {
        (void)live_engine.on_session_end(end_i14, close, is_day);
      }
    }
    ++session_close_cursor;
  }
}

// Returns the step the minute driver took, or its error. After an error the second goes no
// further, so the engine does not see it.
std::expected<DriverStep, RealtimeDriverError> LiveRealtimeDriver::on_second_close(
    const Bar1s& bar) {
  auto closed = minute_driver.bar_builder().push(bar);
  if (!closed) return std::unexpected(error::BarBuild{closed.error()});
  DriverStep step = step::Idle{};
  if (*closed) {
    auto s = minute_driver.process_minute_confirmed(std::move(**closed));
    if (!s) return std::unexpected(s.error());
    step = *s;
  }
  const bool minute_closed = !std::holds_alternative<step::Idle>(step);
  // The detectors need this minute before close_parent dispatches the parent that the minute may
  // have completed.
  if (minute_closed) feed_opening_range();

  bool parent_closed = false;
  bool exit_hit = false;
  if (const auto* p = std::get_if<step::ParentClosed>(&step)) {
    parent_closed = true;
    exit_hit = close_parent(p->parent_index, p->start_datetime_i14, bar.datetime_i, false);
  }
  // An exit decided at the parent close is left alone for the rest of the
  // second: a later exit of the same second would replace its intent before
  // the drain fills it.
  if (!exit_hit) {
    (void)live_engine.on_second_arrival(bar);
    (void)live_engine.evaluate_exit_on_second_arrival(bar);
    if (minute_closed) scan_sessions();
  }
  // Updated after the session scan, so a judged session end that falls on a parent close still
  // uses the close of the parent before. If parent 7 closes in this second, the judge has been
  // given the close of parent 6.
  if (parent_closed && !minute_driver.bars_1m().empty()) {
    last_parent_close_price = dec::to_f64_or_zero(minute_driver.bars_1m().back().close);
  }
  return step;
}

std::expected<void, RealtimeDriverError> LiveRealtimeDriver::flush() {
  // Read before the flush, because the loop below needs to know how the builder stood beforehand.
  const bool had_forming_minute = minute_driver.bar_builder().has_forming();
  auto steps = minute_driver.flush();
  if (!steps) return std::unexpected(steps.error());
  for (size_t i = 0; i < steps->size(); ++i) {
    const DriverStep& s = (*steps)[i];
    // The first step closed the forming minute, whether or not it also
    // completed a parent: the opening range takes every closed minute.
    if (i == 0 && had_forming_minute) feed_opening_range();
    // The parent's start stands in for the current second, so a candidate made here has its expiry
    // counted from that start.
    if (const auto* p = std::get_if<step::ParentClosed>(&s)) {
      (void)close_parent(p->parent_index, p->start_datetime_i14, p->start_datetime_i14, true);
    }
  }
  return {};
}

void LiveRealtimeDriver::prefeed_detector(std::span<const ConfirmedParentOutput> parents) {
  if (!detector_set) return;
  for (const ConfirmedParentOutput& parent : parents) {
    (void)dispatch_parent_close(*detector_set, parent, std::nullopt, entry_kind);
  }
  // The sequence restarts, so signals found while warming up do not shift the numbering of the
  // live ones.
  detector_set->signal_seq = 0;
}

void LiveRealtimeDriver::prefeed_detector_with_1m(std::span<const OhlcBar> minutes) {
  if (!detector_set) return;
  R3RuntimeState& set = *detector_set;
  const auto dispatch = [&](const ConfirmedParentOutput& parent) {
    std::vector<double> closes;
    // The parent's minute indexes must point into the given minutes. A range outside them leaves
    // the list of closes empty instead of reading past the end.
    if (parent.first_1m_index <= parent.last_1m_index && parent.last_1m_index < minutes.size()) {
      closes.reserve(parent.last_1m_index - parent.first_1m_index + 1);
      for (uint64_t i = parent.first_1m_index; i <= parent.last_1m_index; ++i) {
        closes.push_back(dec::to_f64_or_zero(minutes[i].close));
      }
    }
    prefeed_dispatch_silent(set, entry_kind, parent, std::span<const double>(closes));
  };
  for (const OhlcBar& minute : minutes) {
    auto [unused, parent] = set.on_1m_close(minute);
    if (parent) dispatch(*parent);
  }
  // Both flushes come before the sequence is reset, so signals from the last, unfinished parent
  // are discarded and leave no trace in the numbering.
  if (entry_kind == EntryKind::IrBreakout && set.ir) set.ir->flush_running();
  if (const auto parent = set.streamer.flush()) dispatch(*parent);
  set.signal_seq = 0;
}

void prefeed_dispatch_silent(R3RuntimeState& detector_set, EntryKind entry_kind,
                             const ConfirmedParentOutput& parent,
                             std::optional<std::span<const double>> minute_closes) {
  // The closes are withheld from the other entry kinds here, so a caller may pass them without
  // checking the kind.
  const bool with_closes =
      entry_kind == EntryKind::IrPullback || entry_kind == EntryKind::SignalBarPullback;
  (void)dispatch_parent_close(detector_set, parent, with_closes ? minute_closes : std::nullopt,
                              entry_kind);
}

// The packed time sets the bar's time, with the parent's own start as the fallback when it does
// not convert. Volume is zero here; close_parent passes the real volume to the engine through
// on_parent_bar.
OhlcBar confirmed_parent_to_ohlc(const ConfirmedParentOutput& parent,
                                 int64_t parent_datetime_i14) {
  OhlcBar bar;
  if (const auto utc = engine::bars_1s::datetime_i14_to_utc_ts(parent_datetime_i14)) {
    bar.datetime = ct::from_unix_seconds(*utc);
  } else {
    bar.datetime = parent.start_time;
  }
  bar.open = platform::decimal::from_f64_shortest_or_zero(parent.open);
  bar.high = platform::decimal::from_f64_shortest_or_zero(parent.high);
  bar.low = platform::decimal::from_f64_shortest_or_zero(parent.low);
  bar.close = platform::decimal::from_f64_shortest_or_zero(parent.close);
  bar.volume = 0;
  return bar;
}

}  // namespace zu225_vavivavu::r2::realtime_driver::live_bridge
