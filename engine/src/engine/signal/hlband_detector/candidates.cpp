/*
 * Turns signals into entries, and on request into whole trades, each signal on its own so that
 * trades may overlap. Both public builders first check that the columns and signals fit together,
 * then gather the settings into one Placement and walk the signals in order. Each signal is
 * bounded by the next signal of the other side, or by the last bar, and the placing step either
 * gives a bar, price, minute text and side or drops the signal. The candidate builder copies that
 * result out, while the trade builder also resolves an exit and measures the move. Minute data is
 * optional: without it, fills rest on bar prices and bar datetimes.
 */
#include "zu225_vavivavu/engine/signal/hlband_detector/candidates.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "../contract.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/exit_rules.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/fills.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/backtest/trade_side.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

using models::backtest::code_of;
using models::backtest::EntryFill;
using models::backtest::EntryKind;

namespace {

// Stands in when no end time is given or its text does not parse, see placement_of().
constexpr int32_t kDefaultIrEndHhmm = 930;

// The bar series and the signals come from one run; a mismatch is the
// caller's fault, and reading on would read past a column.
void require(bool holds, const char* what) {
  if (holds) return;
  contract::breach("zu225_vavivavu: candidate entries: %s", what);
}

// Views of the caller's columns, all indexed by the same bar number. Nothing is owned here, so the
// columns must outlive every Placement that holds a copy.
struct Bars {
  std::span<const double> highs;
  std::span<const double> lows;
  std::span<const double> opens;
  std::span<const double> closes;
  std::span<const std::string> datetimes;
};

// Runs before any placing, because the code after it indexes the columns by signal bar without
// further checks.
void require_consistent(std::span<const EntrySignal> signals, const Bars& bars) {
  const size_t n = bars.highs.size();
  require(bars.lows.size() == n && bars.opens.size() == n && bars.closes.size() == n &&
              bars.datetimes.size() == n,
          "the bar columns differ in length");
  for (const EntrySignal& s : signals) {
    require(s.signal_bar_index < n, "a signal bar lies outside the bars");
  }
}

// The minutes of parent `bar`, or nothing when it has none.
std::optional<std::pair<size_t, size_t>> minutes_of(const IntrabarData* intrabar, uint64_t bar) {
  // No minute data at all and a bar past the ranges are both ordinary cases, answered with nothing
  // rather than a stop.
  if (intrabar == nullptr || bar >= intrabar->bar_ranges.size()) return std::nullopt;
  const auto [start, end] = intrabar->bar_ranges[static_cast<size_t>(bar)];
  // The shortest column sets the limit, so a returned range can be read in all four of them.
  const size_t columns = std::min({intrabar->opens.size(), intrabar->highs.size(),
                                   intrabar->lows.size(), intrabar->datetime_i.size()});
  // The range is half open, so start == end means no minutes. One that runs past the columns is
  // dropped whole, not cut short. Callers may therefore rely on at least one minute, and on second
  // - 1 being a valid index.
  if (start >= end || end > columns) return std::nullopt;
  return std::pair{start, end};
}

std::optional<std::string> first_minute_text(const IntrabarData* intrabar, uint64_t bar) {
  const auto range = minutes_of(intrabar, bar);
  if (!range) return std::nullopt;
  return std::string(intrabar->label(range->first).view());
}

// Per signal, the position of the first later signal of the other side.
std::vector<std::optional<size_t>> next_opposite_of(std::span<const EntrySignal> signals) {
  // One pass from the back, remembering the nearest later signal of each side. For Long, Long,
  // Short the answer is 2, 2, nothing: signals of the same side do not bound each other.
  std::vector<std::optional<size_t>> next(signals.size());
  std::optional<size_t> next_long;
  std::optional<size_t> next_short;
  for (size_t i = signals.size(); i-- > 0;) {
    const bool is_long = signals[i].direction == SignalDirection::Long;
    next[i] = is_long ? next_short : next_long;
    (is_long ? next_long : next_short) = i;
  }
  return next;
}

// The first minute of the signal bar to trade through the trigger, in the
// direction the trigger lies from the bar's open: an open beyond it fills
// there, a move through it one tick beyond, rounded to the tick.
std::optional<std::pair<double, std::string>> intrabar_trigger_fill(const IntrabarData* intrabar,
                                                                    uint64_t bar, double trigger,
                                                                    double bar_open, double tick) {
  const auto range = minutes_of(intrabar, bar);
  if (!range) return std::nullopt;
  // The side comes from the trigger's place against the bar's open, not from the signal's
  // direction. A trigger equal to the open counts as upwards.
  const bool upwards = trigger >= bar_open;
  for (size_t m = range->first; m < range->second; ++m) {
    const double open = intrabar->opens[m];
    std::optional<double> price;
    if (upwards) {
      // The comparisons are strict: a minute that only touches the trigger does not fill. With
      // trigger 100 and tick 5, a minute opening at 110 fills at 110, and one opening at 98 with a
      // high of 101 fills at 105.
      if (open > trigger) {
        price = open;
      } else if (intrabar->highs[m] > trigger) {
        price = round_to_tick(trigger + tick, tick);
      }
    } else {
      if (open < trigger) {
        price = open;
      } else if (intrabar->lows[m] < trigger) {
        price = round_to_tick(trigger - tick, tick);
      }
    }
    if (price) return std::pair{*price, std::string(intrabar->label(m).view())};
  }
  return std::nullopt;
}

// What one operation needs to place entries.
struct Placement {
  Bars bars;
  const IntrabarData* intrabar = nullptr;
  double tick = 0.0;
  EntryKind entry_signal = EntryKind::HlbandBreakout;
  EntryFill entry_execution = EntryFill::Intrabar;
  uint64_t entry_expiry = 0;
  uint32_t ir_end_hhmm = kDefaultIrEndHhmm;
  /// The index of the last bar (0 without bars).
  uint64_t last = 0;
};

// An entry that was placed. Its bar may be later than the signal bar, and its side may be the
// reverse of the signal's.
struct PlacedEntry {
  uint64_t entry_bar = 0;
  double entry_price = 0.0;
  /// The minute of the fill "%Y-%m-%d %H:%M".
  std::string entry_text;
  EntryFillMeta fill;
  bool is_long = true;
};

// Places one signal's entry, or answers nothing when its execution gives no fill. `bound` is the
// last bar the entry may fall on, itself included.
std::optional<PlacedEntry> place_entry(const Placement& p, const EntrySignal& s, uint64_t bound) {
  const EntryFill exec = p.entry_execution;
  // A bar that broke both sides gives no entry at its own open.
  if (exec == EntryFill::CurrentOpen && s.simultaneous_break) return std::nullopt;
  const uint64_t b = s.signal_bar_index;
  const double trigger = s.trigger_price;
  const bool signal_long = s.direction == SignalDirection::Long;

  PlacedEntry e;
  e.entry_bar = b;
  // Stays empty until a branch knows the minute of the fill; the bar's own datetime is used in the
  // end if none does.
  std::optional<std::string> text;
  switch (exec) {
    case EntryFill::SignalBarBreak:
    case EntryFill::SignalBarBreakOpposite: {
      // The search may end on a bar after the signal bar, so bar, price and minute are all taken
      // from its answer.
      const std::optional<SigbarBreakout> fill = resolve_sigbar_breakout(
          SigbarBreakoutAsk{b, s.direction, bound, p.entry_expiry, p.tick,
                            exec == EntryFill::SignalBarBreakOpposite},
          {p.bars.highs, p.bars.lows, p.bars.opens, p.bars.closes}, p.intrabar);
      if (!fill) return std::nullopt;
      e.entry_bar = fill->entry_bar_index;
      e.entry_price = fill->fill_price;
      if (fill->fill_datetime) text = std::string(fill->fill_datetime->view());
      break;
    }
    case EntryFill::Close:
      e.entry_price = p.bars.closes[static_cast<size_t>(b)];
      break;
    case EntryFill::NextOpen:
      // The bound is always an index inside the bars, so this test also keeps the read of the next
      // open within the column. A signal on the last bar has no next open and is dropped.
      if (b + 1 > bound) return std::nullopt;
      e.entry_bar = b + 1;
      e.entry_price = p.bars.opens[static_cast<size_t>(b + 1)];
      text = first_minute_text(p.intrabar, b + 1);
      break;
    case EntryFill::CurrentOpen:
      e.entry_price = p.bars.opens[static_cast<size_t>(b)];
      text = first_minute_text(p.intrabar, b);
      break;
    default:
      if (p.entry_signal == EntryKind::IrBreakout) {
        // Without minutes the breakout is taken at the trigger price. With minutes it must be
        // found in them, and a signal whose search finds nothing is dropped.
        if (p.intrabar == nullptr) {
          e.entry_price = trigger;
          break;
        }
        // The search is given the signal bar's extreme on the signal's side, not the trigger
        // price.
        const double level = signal_long ? s.signal_bar_high : s.signal_bar_low;
        const auto fill =
            find_ir_breakout_1m(*p.intrabar, b, signal_long, level, p.tick, p.ir_end_hhmm);
        if (!fill) return std::nullopt;
        e.entry_price = fill->first;
        text = std::string(fill->second.view());
        break;
      }
      // Here a missing minute fill does not drop the signal: the entry falls back to the trigger
      // itself, without the extra tick, and its text to the bar's datetime.
      if (auto fill = intrabar_trigger_fill(p.intrabar, b, trigger,
                                            p.bars.opens[static_cast<size_t>(b)], p.tick)) {
        e.entry_price = fill->first;
        text = std::move(fill->second);
      } else {
        e.entry_price = trigger;
      }
      break;
  }

  if (exec == EntryFill::Close) {
    // A close fills in the bar's last minute.
    if (const auto range = minutes_of(p.intrabar, e.entry_bar)) {
      text = std::string(p.intrabar->label(range->second - 1).view());
    }
  }
  // The text has to be final before the fill is classified, because infer_entry_fill_meta() is
  // handed it along with the bar and price.
  e.entry_text = text ? std::move(*text) : p.bars.datetimes[static_cast<size_t>(e.entry_bar)];
  e.fill = infer_entry_fill_meta(
      p.intrabar,
      FilledEntry{p.entry_execution, b, e.entry_bar, e.entry_text, trigger, e.entry_price},
      p.bars.opens);
  // The inequality flips the side for the opposite execution alone: a long signal becomes a short
  // entry there and stays long under every other execution.
  e.is_long = signal_long != (exec == EntryFill::SignalBarBreakOpposite);
  return e;
}

// Places every signal's entry in order and hands each placed one, with the
// signal's position and its next opposite signal, to `emit`.
template <class Emit>
void for_each_entry(std::span<const EntrySignal> signals, const Placement& p, Emit&& emit) {
  // Worked out over all signals, so one that ends up without an entry still bounds the earlier
  // signals of the other side.
  const std::vector<std::optional<size_t>> next_opposite = next_opposite_of(signals);
  for (size_t i = 0; i < signals.size(); ++i) {
    // The bound is a bar index, while next_opposite holds positions in `signals`; the two must not
    // be mixed.
    const uint64_t bound = next_opposite[i] ? signals[*next_opposite[i]].signal_bar_index : p.last;
    if (const std::optional<PlacedEntry> e = place_entry(p, signals[i], bound)) {
      emit(i, *e, next_opposite[i]);
    }
  }
}

// Gathers the settings that stay the same for all signals of one call, so the end time is parsed
// once.
Placement placement_of(const Bars& bars, const TradeExitParams& params,
                       const IntrabarData* intrabar, EntryKind entry_signal,
                       EntryFill entry_execution, uint64_t entry_expiry,
                       std::optional<std::string_view> ir_end) {
  Placement p;
  p.bars = bars;
  p.intrabar = intrabar;
  p.tick = params.mintick;
  p.entry_signal = entry_signal;
  p.entry_execution = entry_execution;
  p.entry_expiry = entry_expiry;
  const std::optional<int32_t> hhmm =
      ir_end ? intrabar::time_text_to_hhmm(*ir_end) : std::optional<int32_t>{};
  p.ir_end_hhmm = static_cast<uint32_t>(hhmm.value_or(kDefaultIrEndHhmm));
  // Without bars, size() - 1 would wrap round to a huge index.
  p.last = bars.highs.empty() ? 0 : bars.highs.size() - 1;
  return p;
}

// The best move for the position over whole bars `from`..`to`: the highest
// high above the entry for a long, the lowest low below it for a short.
// NaN prices are passed over; with none left the move is 0.
double best_move(const Bars& bars, size_t from, size_t to, double entry_price, bool is_long) {
  // Starts empty rather than at the entry price, so the result can be negative: a long from 100
  // whose highs reach only 98 gives -2.
  std::optional<double> extreme;
  for (size_t k = from; k <= to; ++k) {
    const double v = is_long ? bars.highs[k] : bars.lows[k];
    if (std::isnan(v)) continue;
    if (!extreme || (is_long ? v > *extreme : v < *extreme)) extreme = v;
  }
  if (!extreme) return 0.0;
  return is_long ? *extreme - entry_price : entry_price - *extreme;
}

}  // namespace

// Gives the entries alone, with no exits. `inputs.params` is dereferenced unchecked and must be
// set, while `inputs.intrabar` may be null.
std::vector<CandidateEntry> build_candidate_entries_from_signals(
    std::span<const EntrySignal> signals, const CandidateInputs& inputs) {
  const std::span<const std::string> datetimes = inputs.datetimes;
  const EntryKind entry_signal = inputs.entry_signal;
  const EntryFill entry_execution = inputs.entry_execution;
  const Bars bars{inputs.prices.highs, inputs.prices.lows, inputs.prices.opens,
                  inputs.prices.closes, datetimes};
  require_consistent(signals, bars);
  const Placement p = placement_of(bars, *inputs.params, inputs.intrabar, entry_signal,
                                   entry_execution, inputs.entry_expiry, inputs.ir_end);
  std::vector<CandidateEntry> out;
  for_each_entry(signals, p, [&](size_t i, const PlacedEntry& e, std::optional<size_t>) {
    const EntrySignal& s = signals[i];
    CandidateEntry c;
    // The id uses the signal's position, not the place in the output, so dropped signals leave
    // gaps: if the second of three is not placed, the ids are built from 0 and 2.
    c.id = models::backtest::candidate_entry_id(entry_signal, entry_execution, i);
    c.entry_signal = code_of(entry_signal);
    c.entry_execution = code_of(entry_execution);
    c.direction = models::backtest::direction_text(e.is_long);
    c.entry_datetime = e.entry_text;
    c.entry_bar_datetime = datetimes[static_cast<size_t>(e.entry_bar)];
    c.entry_price = e.entry_price;
    c.trigger_price = s.trigger_price;
    c.entry_on_open = e.fill.entry_on_open;
    c.entry_fill_kind = std::string(e.fill.entry_fill_kind);
    c.signal_bar_index = s.signal_bar_index;
    c.entry_bar_index = e.entry_bar;
    c.signal_bar_high = s.signal_bar_high;
    c.signal_bar_low = s.signal_bar_low;
    out.push_back(std::move(c));
  });
  return out;
}

// Gives one trade per placed entry, in signal order. No position is carried from one trade to the
// next. `inputs.params` must be set here too.
std::vector<TradeDetail> build_independent_trades_from_signals(std::span<const EntrySignal> signals,
                                                               const CandidateInputs& inputs,
                                                               const CandidateExits& exits) {
  const std::span<const std::string> datetimes = inputs.datetimes;
  const TradeExitParams& params = *inputs.params;
  const IntrabarData* intrabar = inputs.intrabar;
  const EntryKind entry_signal = inputs.entry_signal;
  const EntryFill entry_execution = inputs.entry_execution;
  const SessionBoundaries* sessions = exits.sessions;
  const HlBandValues* exit_band = exits.exit_band;
  const bool reverse_level_from_prev_bar = exits.reverse_level_from_prev_bar;
  const bool use_reverse_signal = exits.use_reverse_signal;
  const Bars bars{inputs.prices.highs, inputs.prices.lows, inputs.prices.opens,
                  inputs.prices.closes, datetimes};
  require_consistent(signals, bars);
  const Placement p = placement_of(bars, params, intrabar, entry_signal, entry_execution,
                                   inputs.entry_expiry, inputs.ir_end);
  // Parsed once for all bars and lent to each trade's exit walk as a view.
  std::vector<int64_t> bar_minutes;
  bar_minutes.reserve(datetimes.size());
  for (const std::string& t : datetimes) bar_minutes.push_back(intrabar::datetime_to_i64(t));
  const double tick = params.mintick;
  const bool exec6 = entry_execution == EntryFill::SignalBarBreakOpposite;
  // The exit rules are the same for every trade: read from the params once,
  // not by each trade's walk.
  const ExitRules rules = exit_rules_of(params);

  std::vector<TradeDetail> out;
  for_each_entry(signals, p, [&](size_t i, const PlacedEntry& e, std::optional<size_t> next) {
    const EntrySignal& s = signals[i];
    const bool signal_long = s.direction == SignalDirection::Long;
    // The signal that may close the trade: the next of the other side, or a stand-by record that
    // only marks the end of the data.
    EntrySignal reverse;
    if (next) {
      reverse = signals[*next];
    } else {
      // Nothing bounds the trade: an empty record at the last bar.
      reverse.signal_bar_index = p.last;
      reverse.direction = signal_long ? SignalDirection::Short : SignalDirection::Long;
    }

    TradeExitInputs in;
    in.signal = s;
    in.reverse_signal = reverse;
    in.entry_price = e.entry_price;
    in.entry_bar_index = e.entry_bar;
    // A close entry has no minutes of its bar left to exit in.
    in.scan_start_index = entry_execution == EntryFill::Close ? e.entry_bar + 1 : e.entry_bar;
    const bar_columns::PriceColumns& prices = inputs.prices;
    in.bars =
        TradeBars{prices.highs, prices.lows, prices.opens, prices.closes, datetimes, bar_minutes};
    // Both pointers refer to objects that outlive the call to resolve_trade_exit() below.
    in.params = &params;
    in.rules = &rules;
    in.intrabar = intrabar;
    in.sessions = sessions;
    in.entry_text = e.entry_text;
    in.entry_minute_known = true;
    in.entry_minute_i = intrabar::datetime_to_i64(e.entry_text);
    // The trade runs on to the end of the data when no opposite signal follows, when reverse
    // signals are switched off, or when it was entered against its signal.
    in.hold_to_data_end = !next || !use_reverse_signal || exec6;
    in.exit_band = exit_band;
    // Set only where the trade's side differs from the side in `in.signal`.
    if (exec6) in.direction_override = e.is_long;
    in.reverse_at_next_open =
        entry_signal == EntryKind::IndicatorSignal && entry_execution == EntryFill::CurrentOpen;
    in.watch_reverse_level = exec6;
    // One tick beyond the signal bar's extreme on the signal's side. A long signal with a high of
    // 100 and a tick of 5 gives 105, which lies against the short trade that the opposite
    // execution opens. The level is filled in for every trade, but the watch flag is set for that
    // execution alone.
    in.reverse_level = signal_long ? round_to_tick(s.signal_bar_high + tick, tick)
                                   : round_to_tick(s.signal_bar_low - tick, tick);
    in.entry_signal_code = entry_signal;
    in.reverse_level_from_prev_bar = reverse_level_from_prev_bar;
    in.ir_window_guard = entry_signal == EntryKind::IrBreakout;
    in.ir_end_hhmm = p.ir_end_hhmm;
    const ResolvedTradeExit exit = resolve_trade_exit(in);
    // Must come before the exit bar is used: it is an index into the datetimes, and bars_held
    // subtracts the entry bar from it in unsigned arithmetic, which would wrap if the exit came
    // first.
    require(exit.exit_bar_index < datetimes.size() && exit.exit_bar_index >= e.entry_bar,
            "an exit lies outside the trade's bars");

    const auto exit_bar = static_cast<size_t>(exit.exit_bar_index);
    // An exit without a known minute takes the datetime of its bar.
    const std::string exit_text = exit.exit_datetime.value_or(datetimes[exit_bar]);
    const int64_t exit_minute = intrabar::datetime_to_i64(exit_text);
    // Keeps its default values when there is no minute data.
    intrabar::MfeMae excursion;
    if (intrabar != nullptr) {
      excursion =
          intrabar->calc_mfe_mae(static_cast<size_t>(e.entry_bar), exit_bar, in.entry_minute_i,
                                 exit_minute, e.entry_price, exit.exit_price, e.is_long);
    }

    TradeDetail t;
    t.source_signal_index = i;
    t.direction = models::backtest::direction_text(e.is_long);
    t.entry_datetime = e.entry_text;
    t.exit_datetime = exit_text;
    t.entry_bar_datetime = datetimes[static_cast<size_t>(e.entry_bar)];
    t.exit_bar_datetime = datetimes[exit_bar];
    t.entry_price = e.entry_price;
    t.exit_price = exit.exit_price;
    t.exit_reason = exit.exit_reason;
    t.exit_fill_kind = exit.exit_fill_kind;
    t.exit_on_open = exit.exit_on_open;
    t.target_reached = exit.target_reached;
    t.entry_on_open = e.fill.entry_on_open;
    t.entry_fill_kind = std::string(e.fill.entry_fill_kind);
    // Measured over whole bars, so prices of the entry bar from before the fill and of the exit
    // bar from after the exit count too. The excursion above is instead given the entry and exit
    // minutes, and the two may differ.
    t.range = best_move(bars, static_cast<size_t>(e.entry_bar), exit_bar, e.entry_price, e.is_long);
    t.mfe = excursion.mfe;
    t.mae = excursion.mae;
    // In price points: a short from 100 to 90 gives 10.
    t.profit = e.is_long ? exit.exit_price - e.entry_price : e.entry_price - exit.exit_price;
    // A trade that leaves on its entry bar counts 0 bars.
    t.bars_held = static_cast<int64_t>(exit.exit_bar_index - e.entry_bar);
    out.push_back(std::move(t));
  });
  return out;
}

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
