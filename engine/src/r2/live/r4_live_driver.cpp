/*
 * Runs one strategy over one-second bars and records its signals, verdicts and trades.
 * Construction turns the strategy into a signal family, an entry gate, filters and a table of
 * parent bars built from one-minute bars. For each tick, run() finds the parent, closes the
 * previous one if it changed, applies session exits, lets the engine work on the open position and
 * only then takes new signals from the family, each judged before the engine hears of it. The
 * position shadow kept beside the engine remembers which side would reverse the position. Ticks
 * must come in time order.
 */
#include "zu225_vavivavu/r2/live/r4_live_driver.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "zu225_vavivavu/engine/signal/ir_detector.hpp"
#include "zu225_vavivavu/models/backtest/request.hpp"
#include "zu225_vavivavu/models/backtest/session_exit.hpp"
#include "zu225_vavivavu/models/backtest/trade_side.hpp"
#include "zu225_vavivavu/models/condition_words.hpp"
#include "zu225_vavivavu/models/hlband.hpp"
#include "zu225_vavivavu/models/strategy_json/convert.hpp"
#include "zu225_vavivavu/models/tv_rules.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"
#include "zu225_vavivavu/r2/runtime_detector/candle_break_forming_entry_rt.hpp"
#include "zu225_vavivavu/r2/runtime_detector/hl_band_forming_entry_rt.hpp"
#include "zu225_vavivavu/r2/runtime_detector/ir_forming_entry_rt.hpp"
#include "zu225_vavivavu/r2/runtime_detector/ir_return_forming_entry_rt.hpp"
#include "zu225_vavivavu/r2/runtime_detector/parent_streamer.hpp"
#include "zu225_vavivavu/r2/runtime_detector/pb_forming_entry_rt.hpp"
#include "zu225_vavivavu/r2/runtime_detector/pb_return_forming_entry_rt.hpp"
#include "zu225_vavivavu/r2/runtime_detector/pb_tick_rt.hpp"
#include "zu225_vavivavu/r2/runtime_detector/r4_filter_gate.hpp"
#include "zu225_vavivavu/r2/runtime_detector/timed_entry_forming_rt.hpp"

namespace zu225_vavivavu::r2::live::r4_live_driver {

namespace ct = platform::civil_time;
namespace dec = platform::decimal;
namespace sj = models::strategy_json;
namespace hd = engine::signal::hlband_detector;
namespace json = platform::json;
using platform::result::fail;
using platform::result::Result;

namespace {

OhlcBar close_group(int64_t key, double open, double high, double low, double close) {
  OhlcBar bar;
  // A key that names no minute gives the epoch.
  bar.datetime = platform::packed_time::utc_of_i12(key).value_or(ct::DateTime{});
  bar.open = dec::from_f64_shortest_or_zero(open);
  bar.high = dec::from_f64_shortest_or_zero(high);
  bar.low = dec::from_f64_shortest_or_zero(low);
  bar.close = dec::from_f64_shortest_or_zero(close);
  bar.volume = 0;
  return bar;
}

}  // namespace

// Groups neighbouring seconds of the same minute: the first gives the open, the last the close.
// Seconds from 09:00:00 to 09:01:10 make two bars. The input must be in time order, or one minute
// would come out as several bars, and a minute without seconds gives no bar.
std::vector<OhlcBar> aggregate_1s_to_1m(std::span<const Bar1s> bars_1s) {
  std::vector<OhlcBar> out;
  if (bars_1s.empty()) return out;
  // Seconds come in whole minutes; a 60th of the input is the usual size.
  out.reserve(bars_1s.size() / 60 + 1);
  int64_t key = platform::packed_time::minute_of_i14(bars_1s.front().datetime_i);
  double open = bars_1s.front().open;
  double high = bars_1s.front().high;
  double low = bars_1s.front().low;
  double close = bars_1s.front().close;
  for (size_t i = 1; i < bars_1s.size(); ++i) {
    const Bar1s& b = bars_1s[i];
    const int64_t k = platform::packed_time::minute_of_i14(b.datetime_i);
    if (k != key) {
      out.push_back(close_group(key, open, high, low, close));
      key = k;
      open = b.open;
      high = b.high;
      low = b.low;
      close = b.close;
      continue;
    }
    if (b.high > high) high = b.high;
    if (b.low < low) low = b.low;
    close = b.close;
  }
  // No later minute follows to close the last group, so it is pushed here, even if its minute is
  // only partly filled.
  out.push_back(close_group(key, open, high, low, close));
  return out;
}

// One-minute bars carry UTC times while ticks are packed in Japan time, so both need this common
// form to meet: 00:15 UTC on 5 January 2024 becomes 20240105091500.
int64_t minute_i14(const ct::DateTime& utc) {
  return platform::packed_time::i14_of_minute(platform::packed_time::utc_to_jst_datetime_i12(utc));
}

std::string_view family_name(R4EntryFamily family) {
  switch (family) {
    case R4EntryFamily::HlBand:
      return "hl_band";
    case R4EntryFamily::IrBreak:
      return "ir_break";
    case R4EntryFamily::PbBreak:
      return "pb_break";
    case R4EntryFamily::CandleBreak:
      return "candle_break";
    case R4EntryFamily::IrReturn:
      return "ir_return";
    case R4EntryFamily::PbReturn:
      return "pb_return";
    case R4EntryFamily::TimedEntry:
      return "timed_entry";
  }
  // Reached only by a value outside the enum, since each enumerator returns above.
  return "hl_band";
}

// Both factories call this first, so a strategy that cannot run fails before anything is built.
// The signal names and family names differ in places: HlbandCloseBreak runs as PbBreak and
// SignalBarPullback as PbReturn. The four kinds at the end leave the switch and share the failure
// below it.
Result<R4EntryFamily> entry_family_of(const sj::StrategySpec& spec) {
  if (auto us = sj::reject_us_holiday_unsupported(spec, "自動売買"); !us) {
    return fail(std::move(us.error()));
  }
  switch (spec.entry.signal) {
    case sj::SignalKind::HlbandBreakout:
      return R4EntryFamily::HlBand;
    case sj::SignalKind::IrBreakout:
      return R4EntryFamily::IrBreak;
    case sj::SignalKind::HlbandCloseBreak:
      return R4EntryFamily::PbBreak;
    case sj::SignalKind::CandleBreak:
      return R4EntryFamily::CandleBreak;
    case sj::SignalKind::IrPullback:
      return R4EntryFamily::IrReturn;
    case sj::SignalKind::SignalBarPullback:
      return R4EntryFamily::PbReturn;
    case sj::SignalKind::TimedEntry:
      return R4EntryFamily::TimedEntry;
    case sj::SignalKind::SignalBarBreak:
    case sj::SignalKind::IndicatorSignal:
    case sj::SignalKind::HlbandPullback:
    case sj::SignalKind::PbTrendTurn:
      break;
  }
  return fail("R4LiveDriver: unsupported entry signal " +
              std::string(sj::signal_kind_display_name(spec.entry.signal)) +
              "(G2 対象外: HL return 等は V2 保留)");
}

// A missing key, a value that is not an unsigned integer, zero and anything above the int64
// maximum all give nullopt, so the caller's default applies. A configured length of 0 therefore
// acts as 7 in read_driver_params.
std::optional<uint64_t> positive_length(const json::Value& params, std::string_view key) {
  const json::Object* object = params.as_object();
  if (object == nullptr) return std::nullopt;
  const auto it = object->find(key);
  if (it == object->end()) return std::nullopt;
  const uint64_t* v = it->second.as_u64();
  if (v == nullptr || *v == 0 || *v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::nullopt;
  }
  return *v;
}

// Reads the first five characters as HH:MM and packs them as hour * 100 + minute, so "09:15" gives
// 915 and not 555 minutes. Text after the fifth character is ignored: "09:15:30" gives 915 too.
std::optional<uint16_t> read_timed_entry_time(std::string_view text) {
  if (text.size() < 5 || text[2] != ':') return std::nullopt;
  const auto digit = [&](size_t i) -> std::optional<uint32_t> {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < '0') return std::nullopt;
    return byte - '0';
  };
  const auto d1 = digit(0), d2 = digit(1), d4 = digit(3), d5 = digit(4);
  if (!d1 || !d2 || !d4 || !d5) return std::nullopt;
  const uint32_t hour = 10 * *d1 + *d2;
  const uint32_t minute = 10 * *d4 + *d5;
  if (hour >= 24 || minute >= 60) return std::nullopt;
  return static_cast<uint16_t>(hour * 100 + minute);
}

R4DriverParams read_driver_params(const sj::StrategySpec& spec) {
  R4DriverParams p;
  const sj::Entry& entry = spec.entry;
  // A tick size of zero or less leaves the default of the struct in place.
  if (spec.instrument.tick_size > 0) p.tick = spec.instrument.tick_size;
  p.hl_band_length = positive_length(entry.params, "hl_band_length").value_or(7);
  // The pb length is looked up under its own key, then under the band's key, then set to 7. With
  // only hl_band_length = 20 given, both lengths are 20.
  p.pb_length = positive_length(entry.params, "pb_length")
                    .or_else([&] { return positive_length(entry.params, "hl_band_length"); })
                    .value_or(7);
  if (entry.ir) {
    // The fallbacks are minutes after midnight: 540 is 9 * 60, or 09:00, and 570 is 09:30.
    p.ir_start_minute = engine::signal::ir_detector::parse_hhmm(entry.ir->start).value_or(540);
    p.ir_end_minute = engine::signal::ir_detector::parse_hhmm(entry.ir->end).value_or(570);
  }
  if (entry.pullback) {
    p.pullback_offset = entry.pullback->offset;
    p.pullback_confirm_bars = entry.pullback->confirm_bars;
  }
  if (entry.candle_break) {
    const sj::CandleBreakParams& c = *entry.candle_break;
    p.candle_mode = c.mode;
    p.candle_include_doji = c.include_doji;
    p.candle_reverse = c.reverse;
    // A missing or zero count still leaves the candle level valid for one bar.
    p.candle_valid_bars = std::max<uint64_t>(1, c.valid_bars.value_or(1));
    p.candle_preserve_structure = c.anchor_update == "preserve_structure";
  }
  if (const json::Object* params = entry.params.as_object()) {
    if (const auto it = params->find("timed_entry_time"); it != params->end()) {
      if (const std::string* text = it->second.as_string()) {
        p.timed_entry_hhmm = read_timed_entry_time(*text);
      }
    }
    if (const auto it = params->find("timed_entry_direction"); it != params->end()) {
      const std::string* text = it->second.as_string();
      if (text != nullptr && models::backtest::is_short_text(*text)) {
        p.timed_entry_direction = R2Direction::Short;
      }
    }
  }
  // Without a readable time there is nothing to wait for, and a daily timeframe of 1440 minutes is
  // not served by this family. The family is still built in both cases, with this flag set.
  p.timed_entry_disabled = !p.timed_entry_hhmm || spec.timeframe_minutes == 1440;
  return p;
}

// Flattens the session exit settings for the driver. Choosing neither day nor night leaves enabled
// false, and then run() never calls session_exit_step.
R4SessionExit read_session_exit(const sj::StrategySpec& spec) {
  const sj::SessionExit& s = spec.exit.session_exit;
  R4SessionExit out;
  out.condition_value1 = s.condition_value1;
  out.condition_value2 = s.condition_value2;
  out.condition_type = s.condition_type;
  out.day = s.day;
  out.night = s.night;
  out.enabled = s.day || s.night;
  out.conditional = s.conditional;
  out.judge_one_bar_before = s.judge_timing == sj::JudgeTiming::OneBarBefore;
  out.next_session_open = s.execution == sj::SessionExitExecution::NextSessionOpen;
  return out;
}

namespace {

// Translates the flattened settings back into the backtest's rule type, so that
// session_end_verdict judges a live exit by the same function as a backtest.
models::backtest::SessionExitRule session_exit_rule(const R4SessionExit& exit) {
  models::backtest::SessionExitRule r;
  r.day = exit.day;
  r.night = exit.night;
  r.conditional = exit.conditional;
  r.timing = exit.judge_one_bar_before ? models::backtest::JudgeTiming::OneBarBefore
                                       : models::backtest::JudgeTiming::SessionEnd;
  r.condition = exit.condition_type;
  r.value1 = exit.condition_value1;
  r.value2 = exit.condition_value2;
  r.execution = exit.next_session_open ? models::backtest::SessionExitExecution::NextSessionOpen
                                       : models::backtest::SessionExitExecution::SessionEnd;
  return r;
}

}  // namespace

bool session_exit_condition_holds(const R4SessionExit& exit, double profit) {
  return models::backtest::session_exit_condition_holds(
      exit.condition_type, profit, exit.condition_value1, exit.condition_value2);
}

// Each filter stays empty unless the strategy asks for it, and an empty filter blocks nothing. If
// the strategy cannot be turned into a backtest request, all of them stay empty. The entry time
// filter needs both its mode and its ranges.
R4EntryFilters build_entry_filters(const sj::StrategySpec& spec) {
  R4EntryFilters out;
  const auto request = spec.to_backtest_request();
  if (!request) return out;
  if (request->entry_time_filter_mode && request->entry_time_filters) {
    out.entry_time =
        hd::EntryTimeFilter::from_request(*request->entry_time_filter_mode,
                                          *request->entry_time_filters);
  }
  // Daily bars keep the entry time filter set above but take neither the holiday nor the weekday
  // filter.
  if (spec.timeframe_minutes == 1440) return out;
  if (request->holiday_filter_mode) {
    out.holiday.emplace(*request->holiday_filter_mode, models::tv_rules::build_holiday_calendar());
  }
  if (request->entry_weekday_filter) out.weekday.emplace(*request->entry_weekday_filter);
  return out;
}

models::backtest::TradeSide trade_side_of(sj::TradeDirection direction) {
  switch (direction) {
    case sj::TradeDirection::Long:
      return models::backtest::TradeSide::LongOnly;
    case sj::TradeDirection::Short:
      return models::backtest::TradeSide::ShortOnly;
    case sj::TradeDirection::Both:
      break;
  }
  return models::backtest::TradeSide::Both;
}

// Both ends of a range count as inside, in minutes after midnight. A start later than its end
// wraps past midnight: 1320 to 360 (22:00 to 06:00) holds 1380 and 300 but not 720. Any mode other
// than "only" blocks the ranges instead, so with no ranges at all "only" passes nothing and the
// other modes pass everything.
bool entry_time_passes(const hd::EntryTimeFilter& filter, uint32_t m) {
  bool inside = false;
  for (const auto& [s, e] : filter.ranges) {
    if (s <= e ? (s <= m && m <= e) : (m >= s || m <= e)) {
      inside = true;
      break;
    }
  }
  return filter.mode == "only" ? inside : !inside;
}

// Names the first filter that blocks the time, in the order entry_time, holiday, weekday; nullopt
// means that none does. The order decides which reason is recorded when several block.
std::optional<std::string_view> entry_filter_reason(const R4EntryFilters& filters,
                                                    int64_t datetime_i14) {
  const platform::packed_time::Fields t = platform::packed_time::split_i14(datetime_i14);
  if (filters.entry_time &&
      !entry_time_passes(*filters.entry_time, static_cast<uint32_t>(t.hour * 60 + t.minute))) {
    return "entry_time";
  }
  // The date label below is needed by these two filters alone, so it is not formatted when both
  // are absent.
  if (!filters.holiday && !filters.weekday) return std::nullopt;
  const platform::packed_time::Label text = platform::packed_time::minute_label(t);
  const std::string_view label = text.view();
  if (filters.holiday && filters.holiday->should_skip(label)) return "holiday";
  if (filters.weekday && filters.weekday->should_skip(label)) return "weekday";
  return std::nullopt;
}

// Builds parallel columns with one row per parent, indexed by parent number throughout the driver.
// The table holds the final high, low and close of each parent from the start, before its ticks
// are replayed. Code that runs inside parent p may therefore read only the open and time of p, and
// full values only for parents already left; anything else would look into the future.
ParentTable build_parent_table(std::span<const OhlcBar> bars_1m, uint32_t timeframe_minutes) {
  namespace ps = runtime_detector::parent_streamer;
  std::vector<ps::ConfirmedParentOutput> parents;
  ps::ParentBarStreamer streamer(timeframe_minutes);
  // One minute can complete more than one parent, so the streamer is drained after each bar before
  // the next goes in.
  for (const OhlcBar& bar : bars_1m) {
    if (auto p = streamer.on_1m_close(bar)) parents.push_back(*p);
    while (auto more = streamer.emit_if_new()) parents.push_back(*more);
  }
  // The last parent has no later minute to complete it, so it is flushed out, and ticks at the end
  // of the data still find a parent.
  if (auto p = streamer.flush()) parents.push_back(*p);
  while (auto more = streamer.emit_if_new()) parents.push_back(*more);

  ParentTable t;
  const size_t n = parents.size();
  t.open.reserve(n);
  t.high.reserve(n);
  t.low.reserve(n);
  t.close.reserve(n);
  t.volume.reserve(n);
  t.time.reserve(n);
  t.datetime_i14.reserve(n);
  t.last_minute_key.assign(n, 0);
  t.closes_1m_start.reserve(n + 1);
  t.closes_1m_values.reserve(bars_1m.size());
  t.minute_index.reserve(bars_1m.size());
  for (size_t i = 0; i < n; ++i) {
    const ps::ConfirmedParentOutput& p = parents[i];
    t.open.push_back(p.open);
    t.high.push_back(p.high);
    t.low.push_back(p.low);
    t.close.push_back(p.close);
    t.volume.push_back(p.volume);
    t.time.push_back(p.start_time);
    t.datetime_i14.push_back(p.start_datetime_i14);
    if (p.first_1m_index <= p.last_1m_index) {
      // last_1m_index is inclusive, and the second test keeps the index within the minutes
      // actually given.
      for (uint64_t j = p.first_1m_index; j <= p.last_1m_index && j < bars_1m.size(); ++j) {
        const OhlcBar& bar = bars_1m[j];
        const int64_t key = minute_i14(bar.datetime);
        t.minute_index[key] = i;
        t.closes_1m_values.push_back(dec::to_f64_or_zero(bar.close));
        // Keeps the latest minute of the parent; run() hands it to the engine as the time of the
        // parent's close. A parent without minutes keeps 0.
        if (key > t.last_minute_key[i]) t.last_minute_key[i] = key;
      }
    }
    // Recorded after the closes of parent i, so it marks where they end and where those of the
    // next parent begin. With five minutes per parent it grows 5, 10, 15.
    t.closes_1m_start.push_back(t.closes_1m_values.size());
  }
  return t;
}

// Gives at most one signal per parent, and only for the armed side. A touch of the band is not
// enough: the tick has to trade beyond it. A band that is NaN never signals.
std::optional<R4EntrySig> HlBandTickStep::on_tick(const HlBandArmed& armed, const Bar1s& tick,
                                                  double minute_open, double tick_size,
                                                  uint64_t p) {
  if (signalled_parent == p || !armed.side) return std::nullopt;
  std::optional<R4EntrySig> sig;
  if (*armed.side == R2Direction::Short) {
    const double l = armed.band_low;
    if (!std::isnan(l) && tick.low < l) {
      // If the minute already opened beyond the band, its open is the price. Otherwise the price
      // lies one tick size beyond the band, but no further than the tick traded. For a band low of
      // 38000, tick size 10 and an open of 38020, a low of 37980 gives 37990 and a low of 37995
      // gives 37995.
      const double price = minute_open < l ? minute_open : std::max(l - tick_size, tick.low);
      sig = R4EntrySig{price, tick.datetime_i, p, R2Direction::Short, 0};
    }
  } else {
    const double h = armed.band_high;
    if (!std::isnan(h) && tick.high > h) {
      // Mirror of the short case: with a band high of 38100 and tick size 10, a high of 38105
      // gives 38105 and a high of 38130 gives 38110, as long as the minute opened at or below
      // 38100.
      const double price = minute_open > h ? minute_open : std::min(h + tick_size, tick.high);
      sig = R4EntrySig{price, tick.datetime_i, p, R2Direction::Long, 0};
    }
  }
  // Set as soon as a signal exists, before any filter has judged it, so a rejected signal uses up
  // the parent as well.
  if (sig) signalled_parent = p;
  return sig;
}

// The index is padded to at least four digits: run "a", family "hl_band" and index 7 give
// "r4-a-hl_band-0007-" followed by the entry time.
std::string trade_id(std::string_view run_label, std::string_view family, size_t index,
                     int64_t entry_datetime_i14) {
  char number[32];
  const int n = std::snprintf(number, sizeof number, "%04zu", index);
  std::string id = "r4-";
  id += run_label;
  id += '-';
  id += family;
  id += '-';
  // snprintf returns a negative count on failure, which would turn into a huge length; the number
  // is left out then.
  id.append(number, n > 0 ? static_cast<size_t>(n) : 0);
  id += '-';
  id += std::to_string(entry_datetime_i14);
  return id;
}

namespace {

/// Passes every signal.
class OpenGate final : public R4EntryGate {
 public:
  void on_parent_close(double, double, double, double, const ct::DateTime&) override {}
  std::pair<bool, std::optional<std::string>> evaluate(R2Direction, int64_t, double) override {
    return {true, std::nullopt};
  }
};

std::string_view direction_text(R2Direction d) {
  return types::direction_event_text(d);
}

R2Direction opposite_of(R2Direction d) {
  return d == R2Direction::Long ? R2Direction::Short : R2Direction::Long;
}

}  // namespace

// Assembles a driver around a given family and gate, which it takes over. The family may be null,
// and run() checks for that; the driver then produces no signals.
Result<R4LiveDriver> R4LiveDriver::new_with_parts(
    const sj::StrategySpec& spec, std::span<const OhlcBar> bars_1m,
    std::span<const models::market_data::SessionBoundaryRow> session_rows, std::string run_label,
    std::unique_ptr<R4FormingFamily> family, std::unique_ptr<R4EntryGate> gate) {
  auto kind = entry_family_of(spec);
  if (!kind) return fail(std::move(kind.error()));
  R4LiveDriver d(spec);
  d.family_kind = *kind;
  d.family_name = std::string(r4_live_driver::family_name(*kind));
  d.parents = build_parent_table(bars_1m, spec.timeframe_minutes);
  // The engine's band exit reads columns computed over the whole parent table, so the table has to
  // be built first.
  if (const std::optional<uint32_t> band = d.engine.exit_params().exit_hl_band_length) {
    d.engine.set_exit_band(models::hlband::calc_hlband_columns(d.parents.high, d.parents.low, *band));
  }
  d.filters = build_entry_filters(spec);
  d.session_exit = read_session_exit(spec);
  // Session boundaries are loaded only when a session exit is on, from the given rows or, without
  // any, from the minute bars. session_exit_step relies on sessions being empty otherwise.
  if (d.session_exit.enabled) {
    d.sessions = session_rows.empty() ? engine::intrabar::SessionBoundaries::from_1m_bars(bars_1m)
                                      : engine::intrabar::SessionBoundaries::from_db(session_rows);
  }
  d.run_label = std::move(run_label);
  d.use_reverse_signal = spec.entry.use_reverse_signal;
  d.trade_side = trade_side_of(spec.entry.trade_direction);
  d.family_ = std::move(family);
  // A missing gate is replaced by one that passes everything, so gate_ is never null and run()
  // calls it unchecked.
  d.gate_ = gate ? std::move(gate) : std::make_unique<OpenGate>();
  return d;
}

namespace {

namespace rd = runtime_detector;

R4EntrySig to_sig(const rd::forming_entry::FormingEntrySignal& s) {
  return R4EntrySig{s.entry_price, s.tick_time, s.parent_index, s.direction,
                    static_cast<uint8_t>(s.has_simultaneous_break ? 1 : 0)};
}

void append(const rd::forming_entry::FormingEntrySignals& signals, std::vector<R4EntrySig>& out) {
  for (const auto& s : signals) out.push_back(to_sig(s));
}

// Fits the indicator gate to the driver's interface: parent times become Unix seconds and the
// verdict becomes a pair.
class GateAdapter final : public R4EntryGate {
 public:
  explicit GateAdapter(rd::r4_filter_gate::R4FilterGate gate) : gate_(std::move(gate)) {}
  void on_parent_close(double high, double low, double close, double volume,
                       const ct::DateTime& time) override {
    gate_.on_parent_close(high, low, close, volume, ct::to_unix_seconds(time));
  }
  std::pair<bool, std::optional<std::string>> evaluate(R2Direction d, int64_t t,
                                                       double price) override {
    auto v = gate_.evaluate(d, t, price);
    return {v.passed, std::move(v.reason)};
  }

 private:
  rd::r4_filter_gate::R4FilterGate gate_;
};

}  // namespace

// Builds the gate from the strategy's indicator conditions. A strategy without them, or one that
// gives no backtest request, passes nullopt with the logic "and".
std::unique_ptr<R4EntryGate> document_gate(const sj::StrategySpec& spec,
                                           std::span<const OhlcBar> bars_1m,
                                           std::span<const Bar1s> bars_1s) {
  std::optional<std::span<const models::trading_rules::IndicatorCondition>> conditions;
  std::string logic = "and";
  const auto request = spec.to_backtest_request();
  if (request && request->indicator_filters) {
    // This span borrows the conditions held by request, so request has to stay alive until the
    // gate has been built below.
    conditions = std::span<const models::trading_rules::IndicatorCondition>(
        request->indicator_filters->conditions);
    logic = request->indicator_filters->logic;
  }
  return std::make_unique<GateAdapter>(rd::r4_filter_gate::R4FilterGate::from_conditions_with_bars_1s(
      conditions, bars_1m, spec.timeframe_minutes, logic, bars_1s));
}

// Checks the trade side first and, if it is not allowed, returns without asking the gate.
// Otherwise the gate and the driver's own filters are both consulted, and either can reject. The
// gate's reason wins: a filter's name is stored only when the gate left none, so a signal blocked
// by an indicator on a holiday reports the indicator.
EntryVerdict judge_entry(models::backtest::TradeSide side, R4EntryGate* gate,
                         const R4EntryFilters& filters, R2Direction direction,
                         int64_t datetime_i14, double price) {
  if (!models::backtest::takes(side, direction == R2Direction::Long)) {
    return EntryVerdict{false, std::string(kTradeDirectionReason)};
  }
  EntryVerdict out;
  if (gate != nullptr) {
    auto [passed, reason] = gate->evaluate(direction, datetime_i14, price);
    out.passed = passed;
    out.reason = std::move(reason);
  }
  if (const std::optional<std::string_view> own = entry_filter_reason(filters, datetime_i14)) {
    out.passed = false;
    if (!out.reason) out.reason = std::string(*own);
  }
  return out;
}

namespace {

/// Once the band is full only the side its bar-close alternation looks for
/// is armed, as the backtest's detector does; the first tick through it
/// signals, once per parent.
class HlBandFamily final : public R4FormingFamily {
 public:
  // The length is capped before it is narrowed, since a plain cast would wrap: 4294967303 would
  // turn into 7.
  HlBandFamily(uint64_t length, double tick)
      : state_(static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX)), tick), tick_(tick) {}
  // The open of p is known when p begins, so it may be passed; high and low come only from q, the
  // parent just left. At the first parent there is no q.
  void on_parent_boundary(const ParentTable& t, uint64_t p, std::optional<uint64_t> q) override {
    std::optional<rd::hl_band_forming_entry_rt::HlBandCompletedParent> completed;
    if (q) completed = rd::hl_band_forming_entry_rt::HlBandCompletedParent{*q, t.open[*q], t.high[*q], t.low[*q]};
    state_.on_parent_boundary(p, t.open[p], completed);
  }
  void on_tick(const Bar1s& tick, double minute_open, uint64_t p,
               std::vector<R4EntrySig>& out) override {
    if (!state_.band_high || !state_.band_low || !state_.armed_side) return;
    const HlBandArmed armed{state_.armed_side, *state_.band_high, *state_.band_low};
    if (auto sig = step_.on_tick(armed, tick, minute_open, tick_, p)) out.push_back(*sig);
  }
  // Gives the engine the level that would reverse the position within this parent. There is none
  // once the parent has signalled or while the other side is armed.
  std::optional<double> reverse_trigger(R2Direction opposite) const override {
    if (step_.signalled_in(state_.common.parent_index)) return std::nullopt;
    if (state_.armed_side != opposite) return std::nullopt;
    return opposite == R2Direction::Short ? state_.short_trigger : state_.long_trigger;
  }
  // Looks at the latest break found at a bar close and returns its price and bar. It counts only
  // in the wanted direction and only for a bar strictly after the given one: with an entry in
  // parent 12, a break of bar 12 is ignored and one of bar 13 is taken.
  std::optional<std::pair<double, uint64_t>> break_at_close(R2Direction d,
                                                            uint64_t after) const override {
    const auto& s = state_.last_signal;
    if (!s || s->direction != d || s->bar_index <= after) return std::nullopt;
    return std::pair{s->break_price, s->bar_index};
  }

 private:
  rd::hl_band_forming_entry_rt::HlBandFormingEntryRtState state_;
  HlBandTickStep step_;
  double tick_;
};

// The state arrives already fed with the minute bars by new_with_1s, so only parent changes and
// ticks are passed on here.
class IrBreakFamily final : public R4FormingFamily {
 public:
  IrBreakFamily(rd::ir_forming_entry_rt::IrFormingEntryRtState state) : state_(std::move(state)) {}
  void on_parent_boundary(const ParentTable& t, uint64_t p, std::optional<uint64_t> q) override {
    std::optional<rd::ir_forming_entry_rt::IrCompletedParent> completed;
    if (q) {
      completed = rd::ir_forming_entry_rt::IrCompletedParent{*q, t.open[*q], t.high[*q], t.low[*q],
                                                             t.time[*q]};
    }
    state_.on_parent_boundary(p, t.time[p], completed);
  }
  void on_tick(const Bar1s& tick, double open, uint64_t, std::vector<R4EntrySig>& out) override {
    append(state_.on_tick(tick.high, tick.low, open, tick.datetime_i), out);
  }

 private:
  rd::ir_forming_entry_rt::IrFormingEntryRtState state_;
};

// Besides the finished parent, the state is given that parent's one-minute closes. They are a view
// into the parent table, which must not change while the run goes on.
class IrReturnFamily final : public R4FormingFamily {
 public:
  explicit IrReturnFamily(rd::ir_return_forming_entry_rt::IrReturnFormingEntryRtState s)
      : state_(std::move(s)) {}
  void on_parent_boundary(const ParentTable& t, uint64_t p, std::optional<uint64_t> q) override {
    std::optional<rd::ir_return_forming_entry_rt::IrReturnCompletedParent> completed;
    std::span<const double> closes;
    if (q) {
      completed = rd::ir_return_forming_entry_rt::IrReturnCompletedParent{
          *q, t.high[*q], t.low[*q], t.close[*q], t.time[*q]};
      closes = t.closes_1m(*q);
    }
    state_.on_parent_boundary(p, completed, closes);
  }
  void on_tick(const Bar1s& tick, double open, uint64_t, std::vector<R4EntrySig>& out) override {
    append(state_.on_tick(tick.high, tick.low, open, tick.datetime_i), out);
  }

 private:
  rd::ir_return_forming_entry_rt::IrReturnFormingEntryRtState state_;
};

// Built like the opening range pullback, but the finished parent carries its open instead of its
// time.
class PbReturnFamily final : public R4FormingFamily {
 public:
  explicit PbReturnFamily(rd::pb_return_forming_entry_rt::PbReturnFormingEntryRtState s)
      : state_(std::move(s)) {}
  void on_parent_boundary(const ParentTable& t, uint64_t p, std::optional<uint64_t> q) override {
    std::optional<rd::pb_return_forming_entry_rt::PbReturnCompletedParent> completed;
    std::span<const double> closes;
    if (q) {
      completed = rd::pb_return_forming_entry_rt::PbReturnCompletedParent{
          *q, t.open[*q], t.high[*q], t.low[*q], t.close[*q]};
      closes = t.closes_1m(*q);
    }
    state_.on_parent_boundary(p, completed, closes);
  }
  void on_tick(const Bar1s& tick, double open, uint64_t, std::vector<R4EntrySig>& out) override {
    append(state_.on_tick(tick.high, tick.low, open, tick.datetime_i), out);
  }

 private:
  rd::pb_return_forming_entry_rt::PbReturnFormingEntryRtState state_;
};

// The finished parent is passed without its index here, so the state sees its prices alone.
class CandleBreakFamily final : public R4FormingFamily {
 public:
  explicit CandleBreakFamily(rd::candle_break_forming_entry_rt::CandleBreakFormingEntryRtState s)
      : state_(std::move(s)) {}
  void on_parent_boundary(const ParentTable& t, uint64_t p, std::optional<uint64_t> q) override {
    std::optional<rd::candle_break_forming_entry_rt::CandleBreakCompletedParent> completed;
    if (q) {
      completed = rd::candle_break_forming_entry_rt::CandleBreakCompletedParent{
          t.open[*q], t.high[*q], t.low[*q], t.close[*q]};
    }
    state_.on_parent_boundary(p, completed);
  }
  void on_tick(const Bar1s& tick, double open, uint64_t, std::vector<R4EntrySig>& out) override {
    append(state_.on_tick(tick.high, tick.low, open, tick.datetime_i), out);
  }

 private:
  rd::candle_break_forming_entry_rt::CandleBreakFormingEntryRtState state_;
};

/// Peaks and bottoms confirmed by a second arm a break of that level from the
/// next parent on: a peak arms the long side, a bottom the short side.
class PbBreakFamily final : public R4FormingFamily {
 public:
  // The length is capped as for the band family, so a huge value does not wrap to a small one.
  PbBreakFamily(uint64_t length, double tick)
      : points_(static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX))) {
    state_.common.tick_size = tick;
  }
  void on_parent_boundary(const ParentTable& t, uint64_t p, std::optional<uint64_t> q) override {
    if (q) points_.on_parent_close(t.high[*q], t.low[*q], t.datetime_i14[*q]);
    // Levels armed while a parent formed are read from the next one.
    state_.peak = long_.armed ? std::optional<double>(long_.level) : std::nullopt;
    state_.bottom = short_.armed ? std::optional<double>(short_.level) : std::nullopt;
    state_.armed = long_.armed || short_.armed;
    // A side may break again only after the other side was armed since.
    if (last_armed_ && last_armed_ != stored_direction_) {
      // Only the side armed last is looked at, and it is cleared once per change of side. A first
      // peak clears the long flag, a second peak in a row does nothing, and a bottom then clears
      // the short flag, after which the next peak clears the long one again.
      if (*last_armed_ == R2Direction::Long) {
        state_.common.long_fired = false;
      } else {
        state_.common.short_fired = false;
      }
      stored_direction_ = last_armed_;
    }
    // Signals take their parent number from the state, so the boundary call has to come before the
    // ticks of p.
    state_.common.parent_index = p;
  }
  // Feeds the tick to the peak and bottom finder and stores a confirmed level, without touching
  // the state that signals. A newer peak replaces the level of an older one, and no code here
  // disarms a slot, so a level stays armed across parents.
  void arm_on_tick(const Bar1s& tick, uint64_t p) override {
    const auto point = points_.on_tick(p, tick.high, tick.low, tick.datetime_i);
    if (!point) return;
    if (point->kind == rd::pb_tick_rt::TickPbKind::Peak) {
      long_ = Slot{true, point->value};
      last_armed_ = R2Direction::Long;
    } else {
      short_ = Slot{true, point->value};
      last_armed_ = R2Direction::Short;
    }
  }
  void on_tick(const Bar1s& tick, double open, uint64_t, std::vector<R4EntrySig>& out) override {
    append(state_.on_tick(tick.high, tick.low, open, tick.datetime_i), out);
  }

 private:
  struct Slot {
    bool armed = false;
    double level = 0.0;
  };
  rd::pb_tick_rt::PbTickRtState points_;
  rd::pb_forming_entry_rt::PbFormingEntryRtState state_;
  Slot long_;
  Slot short_;
  std::optional<R2Direction> last_armed_;
  std::optional<R2Direction> stored_direction_;
};

// Needs no bar data: at a boundary only the parent number moves on, and ticks do the rest.
class TimedEntryFamily final : public R4FormingFamily {
 public:
  explicit TimedEntryFamily(rd::timed_entry_forming_rt::TimedEntryFormingRtState s)
      : state_(std::move(s)) {}
  void on_parent_boundary(const ParentTable&, uint64_t p, std::optional<uint64_t>) override {
    state_.parent_index = p;
  }
  void on_tick(const Bar1s& tick, double open, uint64_t, std::vector<R4EntrySig>& out) override {
    append(state_.on_tick(tick.high, tick.low, open, tick.datetime_i), out);
  }

 private:
  rd::timed_entry_forming_rt::TimedEntryFormingRtState state_;
};

}  // namespace

// Picks and prepares the family for the strategy's entry signal, builds the indicator gate and
// hands both to new_with_parts, which checks the strategy again and builds the rest.
Result<R4LiveDriver> R4LiveDriver::new_with_1s(
    const sj::StrategySpec& spec, std::span<const OhlcBar> bars_1m,
    std::optional<std::span<const Bar1s>> bars_1s,
    std::span<const models::market_data::SessionBoundaryRow> session_rows, std::string run_label) {
  auto kind = entry_family_of(spec);
  if (!kind) return fail(std::move(kind.error()));
  const R4DriverParams p = read_driver_params(spec);
  // The opening range families take their start and end as text, so the defaults here are words
  // and not the minutes kept in the driver parameters.
  const std::string ir_start = spec.entry.ir
                                   ? spec.entry.ir->start
                                   : std::string(models::condition_words::kOpeningRangeStart);
  const std::string ir_end =
      spec.entry.ir ? spec.entry.ir->end : std::string(models::condition_words::kOpeningRangeEnd);
  // Capped at the uint16 limit, as a plain cast of 70000 would give 4464.
  const auto timeframe = static_cast<uint16_t>(std::min<uint32_t>(spec.timeframe_minutes, UINT16_MAX));
  std::unique_ptr<R4FormingFamily> family;
  switch (*kind) {
    case R4EntryFamily::HlBand:
      family = std::make_unique<HlBandFamily>(p.hl_band_length, p.tick);
      break;
    case R4EntryFamily::IrBreak: {
      rd::ir_forming_entry_rt::IrFormingEntryRtState ir(p.tick, timeframe, ir_start, ir_end);
      // All minutes are fed before the run and then flushed, since the last one has no successor
      // to push it through. This must be done before the state moves into its family.
      for (const OhlcBar& bar : bars_1m) ir.on_1m_bar(bar);
      ir.flush_1m();
      family = std::make_unique<IrBreakFamily>(std::move(ir));
      break;
    }
    case R4EntryFamily::CandleBreak:
      family = std::make_unique<CandleBreakFamily>(
          rd::candle_break_forming_entry_rt::CandleBreakFormingEntryRtState::new_with_valid_bars(
              p.tick, p.candle_mode, p.candle_include_doji, p.candle_reverse, p.candle_valid_bars,
              p.candle_preserve_structure));
      break;
    case R4EntryFamily::TimedEntry:
      // The 0 stands in for an unreadable time; timed_entry_disabled is set in that case.
      family = std::make_unique<TimedEntryFamily>(rd::timed_entry_forming_rt::TimedEntryFormingRtState(
          p.timed_entry_hhmm.value_or(0), p.timed_entry_direction == R2Direction::Long,
          p.timed_entry_disabled));
      break;
    case R4EntryFamily::IrReturn: {
      rd::ir_return_forming_entry_rt::IrReturnFormingEntryRtState ir(
          p.tick, timeframe, ir_start, ir_end, p.pullback_confirm_bars, p.pullback_offset, 0);
      for (const OhlcBar& bar : bars_1m) ir.on_1m_bar(bar);
      ir.flush_1m();
      family = std::make_unique<IrReturnFamily>(std::move(ir));
      break;
    }
    case R4EntryFamily::PbReturn:
      family = std::make_unique<PbReturnFamily>(rd::pb_return_forming_entry_rt::PbReturnFormingEntryRtState(
          static_cast<uint32_t>(std::min<uint64_t>(p.pb_length, UINT32_MAX)), p.pullback_confirm_bars,
          p.pullback_offset, p.tick, 0));
      break;
    case R4EntryFamily::PbBreak:
      family = std::make_unique<PbBreakFamily>(p.pb_length, p.tick);
      break;
  }
  // Without one-second bars the gate is given an empty span and has the minute bars alone to work
  // from.
  auto gate = document_gate(spec, bars_1m, bars_1s.value_or(std::span<const Bar1s>{}));
  return new_with_parts(spec, bars_1m, session_rows, std::move(run_label), std::move(family),
                        std::move(gate));
}

// Closes the position at a session end, or at the next session's open if a conditional exit says
// so. An exit already waiting is dealt with first, then an end passed since the entry is looked
// for and judged. deferred is set only on the tick where an exit starts to wait, and makes run()
// skip the engine and new signals for that tick.
void R4LiveDriver::session_exit_step(const Bar1s& tick, int64_t mk, uint64_t p, bool& deferred) {
  if (pending_next_open && sessions) {
    const auto [day, end_key] = *pending_next_open;
    const engine::intrabar::SessionEnd* start = sessions->find_next_start_after(end_key, true, true);
    // Until the next session starts nothing further is judged here, though the engine still gets
    // its ticks and may close the position by other means. The first tick at or after the start
    // triggers the exit, which takes the price and minute of the start and not those of the tick.
    if (start == nullptr || mk < start->datetime_i) return;
    engine.on_session_exit(start->price, platform::packed_time::i14_of_minute(start->datetime_i),
                           day ? "next_open_day" : "next_open_night");
    // Clearing the opposite side also makes the check below return, so no second exit follows on
    // this tick.
    position_shadow.opposite.reset();
    pending_next_open.reset();
  }
  if (!engine.position || !position_shadow.opposite || !sessions) return;
  const int64_t entry_mk =
      platform::packed_time::minute_of_i14(engine.position->entry_datetime_i14);
  // A position entered in the current minute is left alone until the next one.
  if (entry_mk >= mk) return;
  // Only ends after the one judged last: a failed condition is not judged
  // again, a later end is.
  const int64_t from = judged_session_end ? std::max(entry_mk, *judged_session_end + 1) : entry_mk;
  // An end already judged at 202401051515 moves the search to 202401051516, while a position not
  // judged yet is searched from its entry minute.
  const engine::intrabar::SessionEnd* end =
      sessions->find_in_range(from, mk, session_exit.day, session_exit.night);
  if (end == nullptr || judged_session_end == end->datetime_i) return;
  std::optional<double> close_before;
  // The close of the last finished parent counts only if the position was already open before
  // parent p. The test on p also keeps p - 1 from wrapping at the first parent. In the remaining
  // cases the verdict gets no earlier close.
  if (session_exit.conditional && session_exit.judge_one_bar_before && p > 0 &&
      engine.position->entry_parent_index < p) {
    close_before = parents.close[p - 1];
  }
  if (models::backtest::session_end_verdict(session_exit_rule(session_exit), end->is_day,
                                            engine.position->is_long, engine.position->entry_price,
                                            end->price, close_before) !=
      models::backtest::SessionEndVerdict::Due) {
    // Remembered so that the following ticks do not judge the same end again.
    judged_session_end = end->datetime_i;
    return;
  }
  // Only a conditional exit waits for the next open; an unconditional one
  // closes at the end whatever its execution says.
  if (session_exit.conditional && session_exit.next_session_open) {
    pending_next_open = std::pair{end->is_day, end->datetime_i};
    // run() does not pass a deferred tick to the engine, so its last price and time are brought up
    // to date by hand.
    engine.last_price = tick.close;
    engine.last_datetime_i14 = tick.datetime_i;
    deferred = true;
    return;
  }
  // The exit is booked at the price and minute of the session end, even if the tick that revealed
  // it came later.
  engine.on_session_exit(end->price, platform::packed_time::i14_of_minute(end->datetime_i),
                         end->is_day ? "session_end_day" : "session_end_night");
  position_shadow.opposite.reset();
  judged_session_end.reset();
}

// Judges one signal, logs it and passes it to the engine. Rejected signals are logged too, so the
// events show every signal that gets this far, with its verdict.
void R4LiveDriver::signal_step(const R4EntrySig& sig) {
  EntryVerdict verdict =
      judge_entry(trade_side, gate_.get(), filters, sig.direction, sig.datetime_i14, sig.price);
  const bool filter_ok = verdict.passed;
  std::optional<std::string> reason = std::move(verdict.reason);

  // Counts accepted and rejected signals alike, so the numbers in the events have no gaps.
  ++signal_seq;
  json::Object event{
      {"event", json::Value("signal")},
      {"seq", json::Value(signal_seq)},
      {"family", json::Value(family_name)},
      {"direction", json::Value(direction_text(sig.direction))},
      {"entry_price", json::Value(sig.price)},
      {"datetime_i14", json::Value(sig.datetime_i14)},
      {"filter_ok", json::Value(filter_ok)},
      {"reject_reason", reason ? json::Value(*reason) : json::Value(nullptr)},
  };
  events.emplace_back(std::move(event));
  if (filter_ok) {
    accepted_signals.push_back(sig);
  } else {
    rejected_signals.emplace_back(sig, reason);
  }

  // While a reverse candidate waits, a band signal to that same side is logged but kept from the
  // engine; run() closes the position when the candidate's own level is reached.
  const bool held_for_reverse = family_kind == R4EntryFamily::HlBand && reverse_candidate &&
                                position_shadow.opposite &&
                                sig.direction == *position_shadow.opposite;
  if (held_for_reverse) return;
  // The engine hears of rejected signals as well, marked by the last argument. run() uses the same
  // false flag to act on a reverse candidate.
  engine.on_entry_signal_with_filter(sig.direction, sig.price, sig.datetime_i14, sig.parent_index,
                                     filter_ok);
  if (engine.position) {
    // Equal times mean that this signal opened the position, so the shadow is set up anew and its
    // session ends are judged afresh. With another entry time the position is an older one and
    // keeps its shadow.
    if (engine.position->entry_datetime_i14 == sig.datetime_i14) {
      position_shadow = PositionShadow{sig.price, opposite_of(sig.direction), sig.parent_index};
      judged_session_end.reset();
    }
  } else {
    position_shadow.opposite.reset();
  }
}

// Replays the ticks, then closes the last parent and lists the trades. On each tick the engine
// comes before the new signals, so a position opened by a tick first meets the engine's tick
// handling on the next one. Call it once per driver: a second call would list the earlier trades
// again.
void R4LiveDriver::run(std::span<const Bar1s> ticks) {
  std::optional<int64_t> previous_minute;
  double minute_open = std::nan("");
  std::vector<R4EntrySig> candidates;
  for (const Bar1s& tick : ticks) {
    const int64_t mk = platform::packed_time::minute_of_i14(tick.datetime_i);
    // previous_minute starts empty, which differs from any minute, so the first tick opens one.
    // This comes before the parent lookup, so a tick outside every parent still sets the minute's
    // open.
    const bool opens_minute = previous_minute != mk;
    if (opens_minute) {
      minute_open = tick.open;
      previous_minute = mk;
    }
    const std::optional<uint64_t> found =
        parents.parent_of(platform::packed_time::i14_of_minute(mk));
    // A tick without a parent is dropped, and current_parent stays as it was; the change is
    // noticed at the next tick that has one.
    if (!found) continue;
    const uint64_t p = *found;

    if (current_parent != p) {
      if (current_parent) {
        // q is the parent of the last tick used, which need not be p - 1 when parents had no
        // ticks.
        const uint64_t q = *current_parent;
        engine.on_parent_close(q, parents.close[q], parents.last_minute_key[q]);
        engine.finalize_signal_bar_stop(q, parents.high[q], parents.low[q]);
        // The engine may have closed the position at the parent's end, so what was remembered
        // about it is dropped before the session exit step reads it.
        if (session_exit.enabled && !engine.position) {
          position_shadow.opposite.reset();
          pending_next_open.reset();
        }
        // The gate must know q before any signal of p is judged.
        gate_->on_parent_close(parents.high[q], parents.low[q], parents.close[q],
                               parents.volume[q], parents.time[q]);
      }
      // This has to come before the reverse block below, which asks the family for the break that
      // q's close may have produced.
      if (family_) family_->on_parent_boundary(parents, p, current_parent);
      if (family_kind == R4EntryFamily::HlBand && use_reverse_signal) {
        // A candidate belongs to the position it was made for, recognised by its entry time. If
        // that position is gone, or another has taken its place, the candidate goes too.
        if (reverse_candidate &&
            !(engine.position &&
              engine.position->entry_datetime_i14 == reverse_candidate->entry_datetime_i14)) {
          reverse_candidate.reset();
        }
        // A break at a bar close after the entry's parent, towards the opposite side, becomes a
        // level that waits for price to reach it.
        if (!reverse_candidate && engine.position && position_shadow.opposite && family_) {
          if (const auto brk = family_->break_at_close(*position_shadow.opposite,
                                                       engine.position->entry_parent_index)) {
            reverse_candidate = ReverseCandidate{brk->first, brk->second,
                                                 engine.position->entry_datetime_i14,
                                                 *position_shadow.opposite};
          }
        }
      }
    }

    bool deferred = false;
    if (session_exit.enabled) session_exit_step(tick, mk, p, deferred);

    if (!deferred) {
      std::optional<double> reverse_level;
      // The level inside the parent is offered to the engine only when no candidate is waiting and
      // the position dates from an earlier parent, so a position cannot be reversed this way in
      // the parent that opened it.
      if (family_kind == R4EntryFamily::HlBand && use_reverse_signal && !reverse_candidate &&
          position_shadow.opposite && position_shadow.entry_parent_index < p && family_) {
        reverse_level = family_->reverse_trigger(*position_shadow.opposite);
      }
      if (family_) family_->arm_on_tick(tick, p);
      engine.on_tick_with_reverse(tick, p, reverse_level, opens_minute);
      // If this tick closed the position, what was tied to it must go, or a later position would
      // inherit its reverse side or waiting exit.
      if (!engine.position) {
        position_shadow.opposite.reset();
        pending_next_open.reset();
        reverse_candidate.reset();
      } else if (reverse_candidate && position_shadow.opposite) {
        const ReverseCandidate c = *reverse_candidate;
        // Touching the level is enough. For a long position with a candidate at 37990, a low of
        // 37990 reaches it and a low of 37995 does not.
        const bool reached = *position_shadow.opposite == R2Direction::Long ? tick.high >= c.level
                                                                            : tick.low <= c.level;
        if (reached) {
          // Sent to the engine at the candidate's level with the time of this tick, and with the
          // filter flag false. It is not logged as a signal.
          engine.on_entry_signal_with_filter(c.direction, c.level, tick.datetime_i, c.parent_index,
                                             false);
          reverse_candidate.reset();
          if (!engine.position) {
            position_shadow.opposite.reset();
            judged_session_end.reset();
            pending_next_open.reset();
          }
        }
      }
    }

    candidates.clear();
    // The family sees the tick even if its signals are then dropped, which keeps its state in step
    // with the market. A band parent that signalled before replay_start therefore does not signal
    // again after it.
    if (family_) family_->on_tick(tick, minute_open, p, candidates);
    const bool before_replay = replay_start && tick.datetime_i < *replay_start;
    if (!deferred && !before_replay) {
      for (const R4EntrySig& sig : candidates) signal_step(sig);
    }
    // Set last, because the boundary block and the family's boundary call need the former parent.
    current_parent = p;
  }

  // No later tick will close the last parent, so the engine is told here. Gate and family are left
  // out, as no further signal will be judged.
  if (current_parent) {
    const uint64_t q = *current_parent;
    engine.on_parent_close(q, parents.close[q], parents.last_minute_key[q]);
  }
  engine.finish();
  // Trade events are appended after all signal events, so the list as a whole is not in time
  // order. The position in engine.trades gives each trade its number in the id.
  for (size_t i = 0; i < engine.trades.size(); ++i) {
    const r4_position_engine::R4Trade& t = engine.trades[i];
    json::Object event{
        {"event", json::Value("trade")},
        {"trade_id", json::Value(trade_id(run_label, family_name, i, t.entry_datetime_i14))},
        {"family", json::Value(family_name)},
        {"direction", json::Value(direction_text(t.direction))},
        {"entry_price", json::Value(t.entry_price)},
        {"entry_datetime_i14", json::Value(t.entry_datetime_i14)},
        {"exit_price", json::Value(t.exit_price)},
        {"exit_datetime_i14", json::Value(t.exit_datetime_i14)},
        {"exit_reason", json::Value(t.exit_reason)},
        {"target_reached", json::Value(t.target_reached)},
    };
    events.emplace_back(std::move(event));
  }
}

}  // namespace zu225_vavivavu::r2::live::r4_live_driver
