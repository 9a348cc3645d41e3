#include "zu225_vavivavu/engine/signal/hlband_detector/trade_building.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <type_traits>
#include <utility>

#include "../contract.hpp"
#include "exit_walk.hpp"
#include "minute_range.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/debug_text.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/fills.hpp"
#include "zu225_vavivavu/models/backtest/chart.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/backtest/trade_side.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"
#include "zu225_vavivavu/platform/pages.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

namespace {

using detail::ExitView;
using intrabar::datetime_to_i64;
using intrabar::MfeMae;
using models::backtest::EntryFill;
using models::backtest::EntryKind;
using models::backtest::TradeDebugInfo;
using platform::short_text::ShortText;

// The record's text of a reason (the builder's own text_of() reads entries).
constexpr std::string_view reason_text(ExitReason reason) {
  return models::backtest::text_of(reason);
}

constexpr uint32_t kDefaultIrEnd = 930;

// Signal bars and columns come from one run; a mismatch is the caller's
// fault, and trades built from part of the bars would look right.
[[noreturn]] void contract_breach(const char* what, uint64_t value, uint64_t bound) {
  contract::outside("trade_building", what, value, bound);
}

// Names the builders in the message of a minute range outside the columns.
constexpr const char* kWho = "trade_building";

// The end of a bounded trade when no later opposite signal exists: a record
// at the last bar with the other direction and no prices.
EntrySignal data_end_record(uint64_t last_bar, SignalDirection direction) {
  EntrySignal r;
  r.signal_bar_index = last_bar;
  r.direction = direction == SignalDirection::Long ? SignalDirection::Short : SignalDirection::Long;
  return r;
}

// One entry of the walk: where it filled, at what price, and its minute.
struct Entry {
  uint64_t bar = 0;
  double price = 0.0;
  ShortText text;
  int64_t minute = 0;
  // The entry's minute is its bar's label, which is viewed, not copied.
  bool text_is_label = false;
  // The entry is at its bar's packed minute, not at one read from a text;
  // `minute` then holds it only where the run reads it eagerly.
  bool minute_is_bar = false;
};

// A run's trades are freed as one block, without a pass over them.
static_assert(std::is_trivially_destructible_v<CompactTrade>);

class SinglePositionBuilder {
 public:
  explicit SinglePositionBuilder(const SinglePositionInputs& in)
      : in_(in),
        params_(params_of(in)),
        rules_(in.exit_rules != nullptr ? *in.exit_rules : exit_rules_of(params_of(in))),
        groups_(in.gate.filter_groups),
        us_holiday_(in.us_holiday_filter),
        signals_(in.signals),
        n_(in.closes.size()),
        tick_(params_of(in).mintick),
        keep_texts_(in.trade_texts || in.debug),
        // Past its minute an entry's label is read only for the trade's
        // texts, the filters on its text and, on 1-minute bars, the exit
        // walk's clock; without them the walk reads the bar itself, which
        // gives the same exit.
        entry_label_read_(keep_texts_ || in.time_filter != nullptr ||
                          in.holiday_filter != nullptr || in.us_holiday_filter != nullptr ||
                          in.weekday_filter != nullptr || in.intrabar != nullptr),
        bars_in_order_(in.bar_minutes_ascending && !in.bar_minutes.empty() &&
                       in.intrabar == nullptr),
        gated_(in.gate.filter_groups != nullptr || in.gate.indicator_filter != nullptr ||
               in.gate.mtf_filter != nullptr || !in.gate.candle_filters.empty()),
        // The indicator filter sees the moment only through its PB-trend
        // events; the other filters read the bars alone.
        gate_reads_minute_(
            in.gate.filter_groups != nullptr || in.gate.mtf_filter != nullptr ||
            (in.gate.indicator_filter != nullptr && in.gate.indicator_filter->use_pb_events)),
        text_filtered_(in.time_filter != nullptr || in.holiday_filter != nullptr ||
                       in.us_holiday_filter != nullptr || in.weekday_filter != nullptr),
        side_(in.side),
        verdicts_(reuses_verdicts(in) && in.gate.verdicts.size() == in.signals.size()
                      ? in.gate.verdicts
                      : std::span<const GateVerdict>()),
        walk_reads_entry_clock_(params_of(in).time_of_day_exit.has_value() ||
                                in.entry_signal == EntryKind::IrBreakout) {
    check_contract();
    if (in.entry_signal == EntryKind::IrBreakout) ir_end_hhmm_ = static_cast<uint32_t>(in.ir_end);
    start_bound_ = in.first_minute;
    end_bound_ = in.last_minute;
    if (bars_in_order_) {
      // With the minutes in order, the bounds are bar indices: the first bar
      // at or after the start, the first bar past the end.
      const std::span<const int64_t> minutes = in.bar_minutes;
      if (start_bound_) {
        first_bar_in_bounds_ = static_cast<uint64_t>(
            std::lower_bound(minutes.begin(), minutes.end(), *start_bound_) - minutes.begin());
      }
      if (end_bound_) {
        first_bar_past_bounds_ = static_cast<uint64_t>(
            std::upper_bound(minutes.begin(), minutes.end(), *end_bound_) - minutes.begin());
      }
    }
    entry_minute_read_ = !bars_in_order_ || gate_reads_minute_ || in.debug ||
                         (in.sessions != nullptr && rules_.session_exit.any());
    init_exit_inputs();
  }

  // Fills `out` as a fresh record would be filled; its vectors keep their
  // storage, so a caller running many builds allocates only for a build
  // larger than every one before it.
  void run(CompactTrades& out) {
    if (!begin(out)) return;
    size_t i = 0;
    while (i < signals_.size()) i = consider(i);
  }

  // run() up to its walk over the signals: false where there is none to
  // make. The walk is then consider() from signal 0 on, each call naming
  // the next signal to consider.
  bool begin(CompactTrades& out) {
    out.trades.clear();
    out.times.clear();
    out.profits.clear();
    out.debug.clear();
    out.bar_labels = {};
    out.bar_minutes = {};
    // Timed entries are traded elsewhere, never one position at a time.
    if (in_.entry_signal == EntryKind::TimedEntry || signals_.empty()) return false;
    // Each trade consumes at least one signal.
    if (keep_texts_) {
      out.trades.reserve(signals_.size());
      out.bar_labels = in_.datetimes;
      if (in_.bar_minutes_give_labels && in_.bar_minutes.size() == n_) {
        out.bar_minutes = in_.bar_minutes;
      }
    } else {
      out.profits.reserve(signals_.size());
    }
    trades_ = &out.trades;
    out_ = &out;
    profits_ = &out.profits;
    debug_ = &out.debug;
    return true;
  }

  size_t signal_count() const { return signals_.size(); }
  // One step of the walk begin() prepares: signal `i`, answering the next.
  size_t step(size_t i) { return consider(i); }

  // The gate's verdict on each signal's entry as consider() fills it. Only
  // where that entry is the same whatever came before it: without minutes
  // under the bars no earlier exit moves an entry or picks between two
  // signals of one bar, and the opening-range break, whose judgements write
  // debug lines, is judged as it trades.
  std::vector<GateVerdict> judge_gate() const {
    std::vector<GateVerdict> out;
    if (!gated_ || !reuses_verdicts(in_) || is_kind(EntryKind::TimedEntry)) return out;
    out.assign(signals_.size(), GateVerdict::Unjudged);
    for (size_t i = 0; i < signals_.size(); ++i) {
      const EntrySignal& s = signals_[i];
      if (is_exec(EntryFill::CurrentOpen) && s.simultaneous_break) continue;
      const std::optional<size_t> reverse_index = find_reverse(i);
      const EntrySignal reverse =
          reverse_index ? signals_[*reverse_index] : data_end_record(n_ - 1, s.direction);
      const bool is_long = is_long_of(s);
      std::optional<Entry> filled = fill_entry(s, is_long, reverse);
      if (!filled) continue;
      place(*filled);
      out[i] = gate_passes(s, *filled, is_long, models::backtest::direction_text(is_long)) ? GateVerdict::Passes
                                                                            : GateVerdict::Fails;
    }
    return out;
  }

 private:
  // Whether the gate's verdicts on the entries can be judged ahead of the
  // walk (see judge_gate()).
  static bool reuses_verdicts(const SinglePositionInputs& in) {
    return in.intrabar == nullptr && in.entry_signal != EntryKind::IrBreakout;
  }

  bool is_long_of(const EntrySignal& s) const {
    return (s.direction == SignalDirection::Long) != is_exec(EntryFill::SignalBarBreakOpposite);
  }

  static const TradeExitParams& params_of(const SinglePositionInputs& in) {
    if (in.exit_params == nullptr) contract_breach("exit params", 0, 0);
    return *in.exit_params;
  }

  void check_contract() const {
    for (const size_t size : {in_.highs.size(), in_.lows.size(), in_.opens.size()}) {
      if (size != n_) contract_breach("column length", size, n_);
    }
    // Without labels the minutes stand in for them.
    if (!in_.datetimes.empty() || !in_.bar_minutes_give_labels || in_.bar_minutes.size() != n_) {
      if (in_.datetimes.size() != n_) contract_breach("column length", in_.datetimes.size(), n_);
    }
    if (!in_.bar_minutes.empty() && in_.bar_minutes.size() != n_) {
      contract_breach("column length", in_.bar_minutes.size(), n_);
    }
    for (const EntrySignal& s : signals_) {
      if (s.signal_bar_index >= n_) contract_breach("signal bar", s.signal_bar_index, n_);
    }
  }

  bool is_exec(EntryFill fill) const { return in_.entry_execution == fill; }

  // The minute of bar `b`, from the packed column where there is one.
  int64_t bar_minute(uint64_t b) const {
    if (in_.bar_minutes.empty()) return datetime_to_i64(in_.datetimes[b]);
    return in_.bar_minutes[b];
  }
  bool is_kind(EntryKind kind) const { return in_.entry_signal == kind; }

  int64_t minute_of(const Entry& e) const { return e.minute_is_bar ? bar_minute(e.bar) : e.minute; }

  int64_t last_exit_minute() const {
    return last_exit_minute_known_ ? last_exit_minute_ : bar_minute(last_exit_bar_);
  }

  // Whether entry `e` comes before the last trade's exit. An entry at its
  // bar's own minute on or after a bar-minute exit's bar is not, when the
  // bars' minutes are in order: no minute needs to be read for it.
  bool enters_before_last_exit(const Entry& e) const {
    if (!last_exit_minute_known_ && e.minute_is_bar && e.bar >= last_exit_bar_) return false;
    return minute_of(e) < last_exit_minute();
  }

  // The packed minute an entry's label would be written from: set only for
  // an entry at its bar's label when the bars carry minutes alone, and a
  // valid minute, whose label reads back as the same digits.
  std::optional<int64_t> packed_entry_minute(const Entry& e) const {
    if (!e.text_is_label || !in_.datetimes.empty() || e.bar >= in_.bar_minutes.size()) {
      return std::nullopt;
    }
    const int64_t m = in_.bar_minutes[static_cast<size_t>(e.bar)];
    if (!platform::packed_time::is_valid_i12(m)) return std::nullopt;
    return m;
  }

  static uint16_t minute_of_day(int64_t i12) {
    const platform::packed_time::Fields f = platform::packed_time::split_i12(i12);
    return static_cast<uint16_t>(f.hour * 60 + f.minute);
  }

  // The entry's minute as text: its own, or its bar's label, which is
  // written into `buffer` when the bars carry minutes alone.
  std::string_view text_of(const Entry& e, bar_times::LabelBuffer& buffer) const {
    return e.text_is_label ? in_.times().label(e.bar, buffer) : e.text.view();
  }

  // The first signal after index `from` whose bar lies after `bar`.
  size_t first_after_bar(size_t from, uint64_t bar) const {
    size_t j = from + 1;
    while (j < signals_.size() && signals_[j].signal_bar_index <= bar) ++j;
    return j;
  }

  // Two signals on one bar: the one whose trigger the minutes reached first.
  size_t earlier_of_pair(size_t i) const {
    const EntrySignal& s = signals_[i];
    if (!s.simultaneous_break || i + 1 >= signals_.size() || in_.intrabar == nullptr) return i;
    const EntrySignal& next = signals_[i + 1];
    if (next.signal_bar_index != s.signal_bar_index || next.direction == s.direction) return i;
    if (s.signal_bar_index >= in_.intrabar->bar_ranges.size()) return i;
    const auto [start, end] = in_.intrabar->bar_ranges[static_cast<size_t>(s.signal_bar_index)];
    const auto first = [&](const EntrySignal& sig) {
      return find_first_break_1m(*in_.intrabar, start, end, sig.trigger_price,
                                 sig.direction == SignalDirection::Short, made_, last_exit_minute());
    };
    const auto mine = first(s);
    const auto theirs = first(next);
    if (theirs && (!mine || theirs->second < mine->second)) return i + 1;
    return i;
  }

  // Whether a minute of `bar` at or after the last exit reaches `trigger`
  // from the side of `direction`.
  bool reached_after_last_exit(uint64_t bar, SignalDirection direction, double trigger) const {
    const auto [start, end] = detail::minutes_of(in_.intrabar, bar, kWho);
    const IntrabarData& ib = *in_.intrabar;
    for (size_t k = start; k < end; ++k) {
      if (ib.datetime_i[k] < last_exit_minute()) continue;
      if (direction == SignalDirection::Short ? ib.opens[k] <= trigger || ib.lows[k] <= trigger
                                              : ib.opens[k] >= trigger || ib.highs[k] >= trigger) {
        return true;
      }
    }
    return false;
  }

  // The next opposite signal after `i` that bounds its trade, or nothing.
  std::optional<size_t> find_reverse(size_t i) const {
    const EntrySignal& s = signals_[i];
    for (size_t j = i + 1; j < signals_.size(); ++j) {
      const EntrySignal& cand = signals_[j];
      if (cand.direction == s.direction) continue;
      // On a shared bar after a trade, the candidate must still trade after
      // that trade's exit.
      if (cand.signal_bar_index == s.signal_bar_index && s.simultaneous_break &&
          in_.intrabar != nullptr && made_ &&
          cand.signal_bar_index < in_.intrabar->bar_ranges.size() &&
          !reached_after_last_exit(cand.signal_bar_index, cand.direction, cand.trigger_price)) {
        continue;
      }
      return j;
    }
    return std::nullopt;
  }

  // The fill of a signal traded inside its own bar (execution 1 and the
  // codes without their own rule): the first minute through the trigger.
  std::optional<Entry> intrabar_fill(const EntrySignal& s, bool is_long) const {
    const uint64_t bar = s.signal_bar_index;
    Entry e{bar, s.trigger_price, {}, 0};
    if (is_kind(EntryKind::IrBreakout)) {
      if (in_.intrabar == nullptr) return e;
      const double level = is_long ? s.signal_bar_high : s.signal_bar_low;
      const auto fill =
          find_ir_breakout_1m(*in_.intrabar, bar, is_long, level, tick_, ir_end_hhmm_);
      if (!fill) return std::nullopt;
      e.price = fill->first;
      e.text.assign(fill->second.view());
      return e;
    }
    const auto [start, end] = detail::minutes_of(in_.intrabar, bar, kWho);
    const double trigger = s.trigger_price;
    for (size_t k = start; k < end; ++k) {
      const double o = in_.intrabar->opens[k];
      const double h = in_.intrabar->highs[k];
      const double l = in_.intrabar->lows[k];
      std::optional<double> price;
      if (is_kind(EntryKind::IndicatorSignal)) {
        if (trigger >= in_.opens[bar]) {
          if (o > trigger) {
            price = o;
          } else if (h > trigger) {
            price = round_to_tick(trigger + tick_, tick_);
          }
        } else if (trigger > o) {
          price = o;
        } else if (trigger > l) {
          price = round_to_tick(trigger - tick_, tick_);
        }
      } else {
        const double level = s.break_level;
        if (trigger >= level) {
          if (o > level) {
            price = o;
          } else if (h > level) {
            price = std::min(level + tick_, h);
          }
        } else if (level > o) {
          price = o;
        } else if (level > l) {
          price = std::max(level - tick_, l);
        }
      }
      if (price) {
        e.price = *price;
        e.text.assign(in_.intrabar->label(k).view());
        return e;
      }
    }
    return e;
  }

  // The first minute of `bar`; empty without minutes.
  ShortText first_minute_time(uint64_t bar) const {
    const auto label = detail::first_minute_label(in_.intrabar, bar, kWho);
    return label ? ShortText(label->view()) : ShortText();
  }

  // Where signal `s` enters, by the execution code; nothing skips it.
  std::optional<Entry> fill_entry(const EntrySignal& s, bool is_long,
                                  const EntrySignal& reverse) const {
    const uint64_t bar = s.signal_bar_index;
    const auto next_open = [&]() -> std::optional<Entry> {
      const uint64_t entry_bar = bar + 1;
      if (entry_bar > reverse.signal_bar_index || entry_bar >= n_) return std::nullopt;
      return Entry{entry_bar, in_.opens[entry_bar], first_minute_time(entry_bar), 0};
    };
    switch (in_.entry_execution) {
      case EntryFill::SignalBarBreak:
      case EntryFill::SignalBarBreakOpposite: {
        const auto b = resolve_sigbar_breakout(
            SigbarBreakoutAsk{bar, s.direction, reverse.signal_bar_index, in_.entry_expiry, tick_,
                              is_exec(EntryFill::SignalBarBreakOpposite)},
            {in_.highs, in_.lows, in_.opens, in_.closes}, in_.intrabar);
        if (!b) return std::nullopt;
        return Entry{b->entry_bar_index, b->fill_price,
                     b->fill_datetime ? ShortText(b->fill_datetime->view()) : ShortText(), 0};
      }
      case EntryFill::Close:
        return Entry{bar, in_.closes[bar], {}, 0};
      case EntryFill::NextOpen:
        return next_open();
      case EntryFill::CurrentOpen:
        if (is_kind(EntryKind::IndicatorSignal)) return next_open();
        return Entry{bar, in_.opens[bar], first_minute_time(bar), 0};
      default:
        return intrabar_fill(s, is_long);
    }
  }

  // Gives a filled entry its minute and says where its text comes from.
  void place(Entry& e) const {
    std::optional<std::string_view> minute_text;
    if (is_exec(EntryFill::Close)) {
      if (const auto label = detail::last_minute_label(in_.intrabar, e.bar, kWho)) {
        e.text.assign(label->view());
        minute_text = e.text.view();
      }
    } else if (!e.text.empty()) {
      minute_text = e.text.view();
    }
    if (!minute_text && entry_label_read_) e.text_is_label = true;
    // A bar's minute is a cold read per trade, made here only when the date
    // bounds, the gate, the session exits or the minute columns read it.
    if (minute_text) {
      e.minute = datetime_to_i64(*minute_text);
    } else if (entry_minute_read_) {
      e.minute = bar_minute(e.bar);
    }
    e.minute_is_bar = !minute_text;
  }

  bool rejected_by_filters(bool is_long, const Entry& e) const {
    if (!models::backtest::takes(side_, is_long)) return true;
    // The entry's text is a cold read per trade: taken only for a filter on it.
    if (text_filtered_) {
      // Where the bars carry minutes alone, a label would be written from
      // its bar's minute, so the time and holiday filters read the minute's
      // digits instead; the others read the label.
      const std::optional<int64_t> minute = packed_entry_minute(e);
      bar_times::LabelBuffer buffer;
      std::optional<std::string_view> text;
      const auto text_once = [&] {
        if (!text) text = text_of(e, buffer);
        return *text;
      };
      if (in_.time_filter != nullptr &&
          (minute ? in_.time_filter->should_skip_minute(minute_of_day(*minute))
                  : in_.time_filter->should_skip(text_once()))) {
        return true;
      }
      if (in_.holiday_filter != nullptr &&
          (minute ? in_.holiday_filter->should_skip_minute(*minute)
                  : in_.holiday_filter->should_skip(text_once()))) {
        return true;
      }
      if (us_holiday_ != nullptr && us_holiday_->should_skip(text_once())) return true;
      if (in_.weekday_filter != nullptr && in_.weekday_filter->should_skip(text_once())) {
        return true;
      }
    }
    if (bars_in_order_ && e.minute_is_bar) {
      if (end_bound_ && e.bar >= first_bar_past_bounds_) return true;
      if (start_bound_ && e.bar < first_bar_in_bounds_) return true;
      return false;
    }
    if (end_bound_ && minute_of(e) > *end_bound_) return true;
    if (start_bound_ && minute_of(e) < *start_bound_) return true;
    return false;
  }

  // The walk's inputs that are the same for every trade of the run, set
  // once: clearing and filling the whole record for every trade was one of
  // the builder's largest costs per trade.
  void init_exit_inputs() {
    TradeExitInputs& x = exit_in_;
    // Without the packed column the walk reads a bar's minute from its label
    // only where it needs one, which is cheaper than numbering every bar of
    // the run up front.
    x.bars = TradeBars{in_.highs, in_.lows, in_.opens, in_.closes, in_.datetimes, in_.bar_minutes};
    x.params = &params_;
    x.rules = &rules_;
    x.intrabar = in_.intrabar;
    x.sessions = in_.sessions;
    x.entry_minute_known = true;
    x.exit_band = in_.exit_band;
    x.level_blocks = in_.level_blocks;
    x.reverse_at_next_open = is_exec(EntryFill::CurrentOpen) && is_kind(EntryKind::IndicatorSignal);
    x.watch_reverse_level = is_exec(EntryFill::SignalBarBreakOpposite);
    x.entry_signal_code = in_.entry_signal;
    x.reverse_level_from_prev_bar = in_.candle_break_reverse;
    x.ir_window_guard = is_kind(EntryKind::IrBreakout);
    x.ir_end_hhmm = ir_end_hhmm_;
  }

  ExitView resolve(const EntrySignal& s, const EntrySignal& reverse, bool hold, bool is_long,
                   const Entry& e, uint64_t scan_start) {
    TradeExitInputs& x = exit_in_;
    x.signal = s;
    x.reverse_signal = reverse;
    x.entry_price = e.price;
    x.entry_bar_index = e.bar;
    x.scan_start_index = scan_start;
    // An entry at its bar's label needs no text for the walk unless the walk
    // reads the entry's clock: the walk then answers an exit at the entry
    // without a minute, which is the same bar's label.
    x.entry_text.reset();
    if (!e.text_is_label || walk_reads_entry_clock_) {
      if (const std::string_view text = text_of(e, entry_label_); !text.empty()) {
        x.entry_text = text;
      }
    }
    // Read by the walk only with minutes or session exits, which read it
    // eagerly.
    x.entry_minute_i = e.minute;
    x.hold_to_data_end = hold;
    if (is_exec(EntryFill::SignalBarBreakOpposite)) x.direction_override = is_long;
    // Read by the walk only when it watches the level.
    if (x.watch_reverse_level) {
      x.reverse_level = s.direction == SignalDirection::Long
                            ? round_to_tick(s.signal_bar_high + tick_, tick_)
                            : round_to_tick(s.signal_bar_low - tick_, tick_);
    }
    return detail::resolve_trade_exit_view(x);
  }

  // Handles signal i and answers the next index to consider.
  size_t consider(size_t i) {
    // The filter's columns at a signal's bar are a cold read per trade: they
    // are fetched a few signals ahead, while this one's exit is walked;
    // not where the verdicts were judged ahead and the columns are not read.
    constexpr size_t kGateAhead = 8;
    if (in_.gate.indicator_filter != nullptr && verdicts_.empty() &&
        i + kGateAhead < signals_.size()) {
      in_.gate.indicator_filter->prefetch_bar(signals_[i + kGateAhead].signal_bar_index);
    }
    // So are the prices at a signal's bar, where its walk starts, when the
    // walks skip the bars between their entry and exit by blocks and leave
    // them unread.
    constexpr size_t kPricesAhead = 8;
    if (in_.level_blocks != nullptr && i + kPricesAhead < signals_.size()) {
      const uint64_t bar = signals_[i + kPricesAhead].signal_bar_index;
      __builtin_prefetch(in_.highs.data() + bar);
      __builtin_prefetch(in_.lows.data() + bar);
      __builtin_prefetch(in_.opens.data() + bar);
    }
    i = earlier_of_pair(i);
    const EntrySignal& s = signals_[i];
    if (is_exec(EntryFill::CurrentOpen) && s.simultaneous_break) return i + 1;

    const std::optional<size_t> reverse_index = find_reverse(i);
    const bool found = reverse_index.has_value();
    const EntrySignal reverse =
        found ? signals_[*reverse_index] : data_end_record(n_ - 1, s.direction);
    const size_t reverse_next = found ? *reverse_index : signals_.size();

    const bool is_long = is_long_of(s);

    std::optional<Entry> filled = fill_entry(s, is_long, reverse);
    if (!filled) return i + 1;
    Entry& e = *filled;
    place(e);

    if (made_ && enters_before_last_exit(e) && !retime_after_last_exit(s, e)) return i + 1;
    if (rejected_by_filters(is_long, e)) return i + 1;

    const uint64_t scan_start = is_exec(EntryFill::Close) ? e.bar + 1 : e.bar;
    const bool hold =
        is_exec(EntryFill::SignalBarBreakOpposite) || !(in_.use_reverse_signal && found);
    ExitView resolved = resolve(s, reverse, hold, is_long, e, scan_start);
    if (resolved.exit_reason == ExitReason::EntryBarReverseSkip && found) {
      // The reverse signal fell on the entry bar: bound the trade by the
      // next opposite signal after it instead.
      std::optional<size_t> next;
      for (size_t j = *reverse_index + 1; j < signals_.size(); ++j) {
        if (signals_[j].direction != s.direction) {
          next = j;
          break;
        }
      }
      if (next) {
        resolved = resolve(s, signals_[*next], !in_.use_reverse_signal, is_long, e, scan_start);
      } else {
        resolved = resolve(s, data_end_record(n_ - 1, s.direction), true, is_long, e, scan_start);
      }
    }

    const uint64_t x = resolved.exit_bar_index;
    if (x >= n_) contract_breach("exit bar", x, n_);
    const double p = resolved.exit_price;
    // May view the entry's own text: `e` outlives its use here.
    std::optional<std::string_view> exit_text;
    if (resolved.exit_datetime) exit_text = resolved.exit_datetime->view();
    // An exit at a bar's own minute, at or after an entry at its bar's own
    // minute, is not before it when the bars' minutes are in order: its
    // minute is then read only where a later test needs it.
    const bool exit_minute_by_order =
        !exit_text && bars_in_order_ && e.minute_is_bar && x >= e.bar;
    int64_t exit_minute = 0;
    if (!exit_minute_by_order) {
      exit_minute = exit_text ? datetime_to_i64(*exit_text) : bar_minute(x);
      if (exit_minute < minute_of(e)) return first_after_bar(i, s.signal_bar_index);
    }

    const std::string_view direction_text = models::backtest::direction_text(is_long);
    if (!passes_gate(i, s, e, is_long, direction_text)) return i + 1;
    if (is_kind(EntryKind::IrBreakout)) {
      write_debug_line("[ir_trade] " + std::string(direction_text) +
                       " entry_bar=" + in_.times().label_text(e.bar) +
                       " exit_bar=" + in_.times().label_text(x) +
                       " price=" + debug_number(e.price) + " exit=" + debug_number(p) +
                       " reason=" + std::string(reason_text(resolved.exit_reason)));
    }

    const double profit = is_long ? p - e.price : e.price - p;
    if (keep_texts_) {
      keep_trade(s, e, resolved, i, x, scan_start, exit_minute, exit_text, is_long, profit,
                 found ? &reverse : nullptr);
    } else {
      // Figures of profits alone keep the profit only, so that a trade
      // costs no write of its whole record.
      profits_->push_back(profit);
    }
    made_ = true;
    last_exit_bar_ = x;
    last_exit_minute_ = exit_minute;
    last_exit_minute_known_ = !exit_minute_by_order;

    return next_candidate(i, x, resolved.exit_reason, reverse, found, reverse_next);
  }

  // The record of a trade a result keeps, with its debug record where one is
  // asked for. Made in place: the list holds room for a trade per signal, and
  // a moved trade copies its inline times.
  void keep_trade(const EntrySignal& s, const Entry& e, const ExitView& resolved, size_t i,
                  uint64_t x, uint64_t scan_start, int64_t exit_minute,
                  std::optional<std::string_view> exit_text, bool is_long, double profit,
                  const EntrySignal* reverse) {
    const size_t position = trades_->size();
    // Made whole here and copied in once: the list's lines are fresh
    // memory, written a record at a time.
    CompactTrade t;
    t.entry_bar = e.bar;
    t.exit_bar = x;
    if (!e.text_is_label) t.entry_time = kept_time(e.text.view());
    // The exit bar's label is a cold read per trade, made only for an exit
    // with a text of its own.
    if (exit_text) {
      bar_times::LabelBuffer buffer;
      const std::string_view exit_label = in_.times().label(x, buffer);
      if (exit_text->data() != exit_label.data() && *exit_text != exit_label) {
        t.exit_time = kept_time(*exit_text);
      }
    }
    t.entry_price = e.price;
    t.exit_price = resolved.exit_price;
    // More passes over the trade's bars, which figures of profits alone (the
    // optimiser's ranking) do not pay for.
    if (in_.intrabar == nullptr) {
      const RangeAndExcursions r =
          range_and_excursions_of(scan_start, x, is_long, e.price, t.exit_price, reverse);
      t.range = r.range;
      t.mfe = r.excursions.mfe;
      t.mae = r.excursions.mae;
    } else {
      t.range = range_of(scan_start, x, is_long, e.price, reverse);
      const MfeMae excursions = in_.intrabar->calc_mfe_mae(e.bar, x, e.minute, exit_minute,
                                                           e.price, t.exit_price, is_long);
      t.mfe = excursions.mfe;
      t.mae = excursions.mae;
    }
    t.profit = profit;
    t.exit_reason = resolved.exit_reason;
    t.exit_fill_kind = resolved.exit_fill_kind;
    t.source_signal_index = i;
    t.is_long = is_long;
    t.target_reached = resolved.target_reached;
    t.exit_on_open = resolved.exit_on_open;
    trades_->push_back(t);
    if (in_.debug && (!in_.debug_trade_index || *in_.debug_trade_index == position)) {
      debug_->emplace_back(position, debug_record(s, e, t, is_long));
    }
  }

  // The position in the trades' times of `text`, kept there.
  uint32_t kept_time(std::string_view text) {
    std::vector<ShortText>& times = out_->times;
    if (times.size() >= CompactTrade::kBarLabel) {
      contract_breach("trade times", times.size(), CompactTrade::kBarLabel);
    }
    times.emplace_back(text);
    return static_cast<uint32_t>(times.size() - 1);
  }

  std::string_view entry_text_of(const CompactTrade& t) const {
    return out_->entry_text(t, in_.datetimes);
  }
  std::string_view exit_text_of(const CompactTrade& t) const {
    return out_->exit_text(t, in_.datetimes);
  }

  // An entry found before the last exit moves to the first minute at or
  // after that exit through which its trigger is still reachable.
  bool retime_after_last_exit(const EntrySignal& s, Entry& e) const {
    const auto [start, end] = detail::minutes_of(in_.intrabar, e.bar, kWho);
    const IntrabarData* ib = in_.intrabar;
    const double trigger = s.trigger_price;
    const bool upward = trigger >= in_.opens[e.bar];
    for (size_t k = start; k < end; ++k) {
      if (ib->datetime_i[k] < last_exit_minute()) continue;
      const double o = ib->opens[k];
      if (upward ? ib->highs[k] >= trigger || o >= trigger
                 : ib->lows[k] <= trigger || o <= trigger) {
        e.text.assign(ib->label(k).view());
        e.text_is_label = false;
        e.minute = datetime_to_i64(e.text.view());
        e.minute_is_bar = false;
        return true;
      }
    }
    return false;
  }

  bool gate_passes(const EntrySignal& s, const Entry& e, bool is_long,
                   std::string_view direction_text) const {
    if (!gated_) return true;
    uint64_t bar = e.bar;
    double price = e.price;
    if (e.bar > s.signal_bar_index) {
      bar = s.signal_bar_index;
      price = in_.closes[bar];
    }
    // A cold read per trade, handed over only to a filter that reads it.
    int64_t minute = 0;
    if (gate_reads_minute_) {
      minute = e.bar > s.signal_bar_index
                   ? signal_bar_close_datetime_i(bar, in_.times(), in_.intrabar)
                   : minute_of(e);
    }
    std::optional<std::string_view> label;
    if (is_kind(EntryKind::IrBreakout)) label = direction_text;
    const GateContexts& g = in_.gate;
    // No 1-second events: the builder judges on minutes.
    GateFilters filters = g;
    filters.events_1s = {};
    filters.filter_groups = groups_;
    return technical_filters_pass(filters, {in_.highs, in_.lows, in_.opens, in_.closes},
                                  in_.datetimes, GateMoment{bar, minute, is_long, price}, label,
                                  nullptr);
  }

  // The verdict judged ahead for signal `i` where there is one.
  bool passes_gate(size_t i, const EntrySignal& s, const Entry& e, bool is_long,
                   std::string_view direction_text) const {
    if (!verdicts_.empty() && verdicts_[i] != GateVerdict::Unjudged) {
      return verdicts_[i] == GateVerdict::Passes;
    }
    return gate_passes(s, e, is_long, direction_text);
  }

  // Best favourable move on whole bars; with the reverse option on and a
  // real reverse signal, up to that signal's bar.
  double range_of(uint64_t scan_start, uint64_t x, bool is_long, double entry,
                  const EntrySignal* reverse) const {
    const uint64_t last_plus_one = range_end(x, reverse);
    if (scan_start >= last_plus_one) return 0.0;
    if (is_long) {
      double best = std::numeric_limits<double>::lowest();
      for (uint64_t b = scan_start; b < last_plus_one; ++b) best = std::max(best, in_.highs[b]);
      return round_to_tick(best, tick_) - entry;
    }
    double best = std::numeric_limits<double>::max();
    for (uint64_t b = scan_start; b < last_plus_one; ++b) best = std::min(best, in_.lows[b]);
    return entry - round_to_tick(best, tick_);
  }

  // The last bar plus one over which range_of() looks for the best price.
  uint64_t range_end(uint64_t x, const EntrySignal* reverse) const {
    uint64_t last_plus_one = x + 1;
    if (in_.use_reverse_signal && reverse != nullptr) {
      last_plus_one =
          reverse->simultaneous_break ? reverse->signal_bar_index + 1 : reverse->signal_bar_index;
    }
    return std::min<uint64_t>(last_plus_one, n_);
  }

  struct RangeAndExcursions {
    double range = 0.0;
    MfeMae excursions{};
  };

  // range_of() and excursions_of() in one pass over the bars before the exit
  // bar, which both read; the range's bars past it are read apart. The
  // extremes are the same values whatever the order read.
  RangeAndExcursions range_and_excursions_of(uint64_t scan_start, uint64_t x, bool is_long,
                                             double entry, double exit_price,
                                             const EntrySignal* reverse) const {
    const uint64_t shared_end = std::min<uint64_t>(x, n_);
    const uint64_t best_end = range_end(x, reverse);
    if (best_end < shared_end) {
      return {range_of(scan_start, x, is_long, entry, reverse),
              excursions_of(scan_start, x, exit_price, is_long, entry)};
    }
    double highest = std::numeric_limits<double>::lowest();
    double lowest = std::numeric_limits<double>::max();
    for (uint64_t b = scan_start; b < shared_end; ++b) {
      highest = std::max(highest, in_.highs[b]);
      lowest = std::min(lowest, in_.lows[b]);
    }
    RangeAndExcursions out;
    if (scan_start < best_end) {
      double best = is_long ? highest : lowest;
      for (uint64_t b = std::max(scan_start, shared_end); b < best_end; ++b) {
        best = is_long ? std::max(best, in_.highs[b]) : std::min(best, in_.lows[b]);
      }
      out.range = is_long ? round_to_tick(best, tick_) - entry : entry - round_to_tick(best, tick_);
    }
    if (scan_start <= x && x < n_) {
      highest = std::max(highest, exit_price);
      lowest = std::min(lowest, exit_price);
    }
    if (scan_start < std::min<uint64_t>(n_, x + 1)) {
      out.excursions = excursions_between(highest, lowest, entry, is_long);
    }
    return out;
  }

  // The largest moves for and against the position over its bars, the exit
  // bar counting only its exit price: the excursions without intrabar data.
  MfeMae excursions_of(uint64_t scan_start, uint64_t x, double exit_price, bool is_long,
                       double entry) const {
    const uint64_t stop = std::min<uint64_t>(n_, x + 1);
    if (scan_start >= stop) return {};
    double highest = std::numeric_limits<double>::lowest();
    double lowest = std::numeric_limits<double>::max();
    for (uint64_t b = scan_start; b < stop; ++b) {
      highest = std::max(highest, b == x ? exit_price : in_.highs[b]);
      lowest = std::min(lowest, b == x ? exit_price : in_.lows[b]);
    }
    return excursions_between(highest, lowest, entry, is_long);
  }

  static MfeMae excursions_between(double highest, double lowest, double entry, bool is_long) {
    if (is_long) return {std::max(highest - entry, 0.0), std::max(entry - lowest, 0.0)};
    return {std::max(entry - lowest, 0.0), std::max(highest - entry, 0.0)};
  }

  size_t next_candidate(size_t i, uint64_t x, ExitReason reason, const EntrySignal& reverse,
                        bool found, size_t reverse_next) {
    const EntrySignal& s = signals_[i];
    if (pending_) {
      pending_ = false;
      if (reason == ExitReason::ReverseSignal) return reverse_next;
      return first_after_bar(i, x);
    }
    if (reason == ExitReason::ReverseSignal) {
      // Closed on its own signal bar by an opposite signal of that bar: that
      // signal opens the next position.
      if (x == s.signal_bar_index && x != reverse.signal_bar_index && s.simultaneous_break) {
        const size_t from = i >= 2 ? i - 2 : 0;
        const size_t to = std::min(signals_.size(), i + 3);
        for (size_t j = from; j < to; ++j) {
          if (signals_[j].signal_bar_index == x && signals_[j].direction != s.direction) {
            if (j < i) break;
            pending_ = true;
            return j;
          }
        }
      }
      return reverse_next;
    }
    const bool same_bar_allowed = x + 1 < n_ || (found && in_.use_reverse_signal);
    for (size_t j = i + 1; j < signals_.size(); ++j) {
      const EntrySignal& c = signals_[j];
      if (c.signal_bar_index > x) return j;
      if (c.signal_bar_index == x && same_bar_allowed &&
          (c.direction != s.direction ||
           (is_exec(EntryFill::CurrentOpen) && is_kind(EntryKind::IndicatorSignal)))) {
        return j;
      }
    }
    return signals_.size();
  }

  TradeDebugInfo debug_record(const EntrySignal& s, const Entry& e, const CompactTrade& t,
                              bool is_long) const {
    const uint64_t x = t.exit_bar;
    const int64_t bars_held = static_cast<int64_t>(x) - static_cast<int64_t>(t.entry_bar);
    TradeDebugInfo d;
    d.signal_bar = debug_signal_bar(s, in_.datetimes);
    d.entry_detail = debug_entry_detail(in_.entry_signal, in_.entry_execution, s, is_long,
                                        entry_text_of(t), e.price);
    DebugExitTexts texts = debug_exit_texts(
        params_, in_.use_reverse_signal,
        DebugTradeExit{&s, is_long, e.price, reason_text(t.exit_reason), t.mfe, bars_held});
    d.exit_levels = std::move(texts.exit_levels);
    d.exit_detail =
        debug_exit_detail(reason_text(t.exit_reason), exit_text_of(t), t.exit_price);
    d.entry_1m_bars =
        build_debug_1m_bars(in_.intrabar, e.bar, entry_text_of(t), "ENTRY", std::nullopt);
    d.exit_1m_bars =
        build_debug_1m_bars(in_.intrabar, x, exit_text_of(t),
                            "EXIT(" + std::string(reason_text(t.exit_reason)) + ")", std::nullopt);
    d.hlband_values = in_.entry_band != nullptr
                          ? debug_band_line(in_.entry_signal, s, in_.entry_band)
                          : debug_band_line(in_.entry_signal, s, in_.entry_band_values);
    d.exit_trace = std::move(texts.exit_trace);
    return d;
  }

  const SinglePositionInputs& in_;
  const TradeExitParams& params_;
  // The walks' rules, read once per call.
  const ExitRules rules_;
  TradeExitInputs exit_in_{};
  // The entry label the walk views, when it is written from a minute.
  bar_times::LabelBuffer entry_label_{};
  const FilterGroupsCtx* groups_;
  const UsHolidayEntryFilter* us_holiday_;
  std::span<const EntrySignal> signals_;
  const uint64_t n_;
  const double tick_;
  const bool keep_texts_;
  const bool entry_label_read_;
  // The packed bar minutes never fall, and no minute column is read.
  const bool bars_in_order_;
  // Some technical filter judges the entries.
  const bool gated_;
  const bool gate_reads_minute_;
  const bool text_filtered_;
  // The side restriction, read once: "long" or "short" keeps that side only.
  const models::backtest::TradeSide side_;
  // The gate's verdicts judged ahead, by signal position; empty when each
  // entry is judged as it comes.
  const std::span<const GateVerdict> verdicts_;
  const bool walk_reads_entry_clock_;
  uint32_t ir_end_hhmm_ = kDefaultIrEnd;
  std::optional<int64_t> start_bound_;
  std::optional<int64_t> end_bound_;
  uint64_t first_bar_in_bounds_ = 0;
  uint64_t first_bar_past_bounds_ = 0;
  bool entry_minute_read_ = true;

  std::vector<CompactTrade>* trades_ = nullptr;
  // The list the trades go to, whose times they name.
  CompactTrades* out_ = nullptr;
  std::vector<double>* profits_ = nullptr;
  std::vector<std::pair<size_t, TradeDebugInfo>>* debug_ = nullptr;
  bool made_ = false;
  // The last exit's minute, or, while `last_exit_minute_known_` is down,
  // the packed minute of `last_exit_bar_`.
  uint64_t last_exit_bar_ = 0;
  int64_t last_exit_minute_ = 0;
  bool last_exit_minute_known_ = true;
  // A reverse exit on the signal bar itself handed the next position to an
  // opposite signal of that bar.
  bool pending_ = false;
};

}  // namespace

CompactTrades build_compact_trades_grouped(const SinglePositionInputs& in) {
  CompactTrades out;
  build_compact_trades_grouped(in, out);
  return out;
}

void build_compact_trades_grouped(const SinglePositionInputs& in, CompactTrades& out) {
  SinglePositionBuilder(in).run(out);
}

void build_compact_trades_side_by_side(std::span<const SinglePositionInputs> inputs,
                                       std::span<CompactTrades> outs) {
  if (outs.size() != inputs.size()) contract_breach("outputs", outs.size(), inputs.size());
  std::deque<SinglePositionBuilder> builders;
  std::vector<size_t> next;
  for (size_t k = 0; k < inputs.size(); ++k) {
    SinglePositionBuilder& b = builders.emplace_back(inputs[k]);
    if (!b.begin(outs[k])) {
      builders.pop_back();
      continue;
    }
    next.push_back(0);
  }
  // Each build is its own: the lowest signal any of them is at goes next,
  // for every build at it, so that all of them read the same stretch of
  // bars while it is at hand and none runs ahead of the others.
  while (true) {
    size_t lowest = std::numeric_limits<size_t>::max();
    for (size_t k = 0; k < builders.size(); ++k) {
      if (next[k] < builders[k].signal_count()) lowest = std::min(lowest, next[k]);
    }
    if (lowest == std::numeric_limits<size_t>::max()) break;
    for (size_t k = 0; k < builders.size(); ++k) {
      if (next[k] == lowest) next[k] = builders[k].step(lowest);
    }
  }
}

std::vector<GateVerdict> gate_verdicts_of(const SinglePositionInputs& in) {
  return SinglePositionBuilder(in).judge_gate();
}

namespace {

// The detail of a compact trade, built whole from its members where the
// vector constructs its element: an emplace_back() of nothing would first
// clear the whole record, and a finished detail moved in would be written
// twice, for every trade.
struct DetailOf {
  const CompactTrade& c;
  std::span<const ShortText> times;
  std::string_view entry_bar_label;
  std::string_view exit_bar_label;

  operator TradeDetail() const {  // NOLINT: converts where the element is built
    return TradeDetail{
        .direction = std::string(models::backtest::direction_text(c.is_long)),
        .entry_datetime = c.entry_time == CompactTrade::kBarLabel ? entry_bar_label
                                                                  : times[c.entry_time].view(),
        .exit_datetime = c.exit_time == CompactTrade::kBarLabel ? exit_bar_label
                                                                : times[c.exit_time].view(),
        .entry_bar_datetime = entry_bar_label,
        .exit_bar_datetime = exit_bar_label,
        .entry_price = c.entry_price,
        .exit_price = c.exit_price,
        .range = c.range,
        .mfe = c.mfe,
        .mae = c.mae,
        .profit = c.profit,
        .target_reached = c.target_reached,
        .exit_reason = std::string(reason_text(c.exit_reason)),
        .bars_held = static_cast<int64_t>(c.exit_bar) - static_cast<int64_t>(c.entry_bar),
        .exit_on_open = c.exit_on_open,
        .exit_fill_kind = ShortText(c.exit_fill_kind),
        .source_signal_index = c.source_signal_index,
    };
  }
};

}  // namespace

std::vector<TradeDetail> trade_details_of(CompactTrades&& trades) {
  std::vector<TradeDetail> out;
  out.reserve(trades.trades.size());
  // Above glibc's mapping threshold the block is mapped fresh for each run
  // and, with small pages, faulted in 4 KiB at a time as it is written.
  platform::pages::advise_huge_pages(out.data(), out.capacity() * sizeof(TradeDetail));
  auto debug = trades.debug.begin();
  const std::span<const std::string> labels = trades.bar_labels;
  const std::span<const int64_t> minutes = trades.bar_minutes;
  // A bar's label, written into `text` from its packed minute where the
  // trades carry the minutes.
  const auto label_of = [labels, minutes](uint64_t bar, char (&text)[16]) -> std::string_view {
    if (!minutes.empty()) {
      models::backtest::detail::format_i12(minutes[bar], text);
      return {text, sizeof text};
    }
    return labels.empty() ? std::string_view() : std::string_view(labels[bar]);
  };
  const size_t count = trades.trades.size();
  // The bars' times are cold by now: a minute is fetched well ahead; a label
  // is a string object and a text apart, the objects fetched well ahead and
  // the texts they point to nearer, so that the writes below do not wait on
  // two misses per label.
  constexpr size_t kObjectsAhead = 16;
  constexpr size_t kTextsAhead = 8;
  for (size_t i = 0; i < count; ++i) {
    if (!minutes.empty()) {
      if (i + kObjectsAhead < count) {
        const CompactTrade& ahead = trades.trades[i + kObjectsAhead];
        __builtin_prefetch(minutes.data() + ahead.entry_bar);
        __builtin_prefetch(minutes.data() + ahead.exit_bar);
      }
    } else if (!labels.empty()) {
      if (i + kObjectsAhead < count) {
        const CompactTrade& ahead = trades.trades[i + kObjectsAhead];
        __builtin_prefetch(labels.data() + ahead.entry_bar);
        __builtin_prefetch(labels.data() + ahead.exit_bar);
      }
      if (i + kTextsAhead < count) {
        const CompactTrade& ahead = trades.trades[i + kTextsAhead];
        __builtin_prefetch(labels[ahead.entry_bar].data());
        __builtin_prefetch(labels[ahead.exit_bar].data());
      }
    }
    const CompactTrade& c = trades.trades[i];
    char entry_bar_text[16];
    char exit_bar_text[16];
    const std::string_view entry_bar_label = label_of(c.entry_bar, entry_bar_text);
    const std::string_view exit_bar_label = label_of(c.exit_bar, exit_bar_text);
    out.emplace_back(DetailOf{c, trades.times, entry_bar_label, exit_bar_label});
    if (debug != trades.debug.end() && debug->first == i) {
      out.back().debug = std::move(debug->second);
      ++debug;
    }
  }
  return out;
}

BuiltTrades build_trades_from_signals_grouped(const SinglePositionInputs& in) {
  BuiltTrades out;
  out.trades = trade_details_of(build_compact_trades_grouped(in));
  return out;
}

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
