/*
 * Holds the live detector for one configured entry kind and turns its raw signals into numbered,
 * time-stamped ones. Minute bars enter through on_1m_close, which returns a parent bar once the
 * streamer has closed one. The caller passes that parent to dispatch_parent_close, which picks the
 * evaluation method with the inputs the entry kind needs. Those methods run the detector and send
 * its signals through number, which draws on a single counter for the whole state. A kind whose
 * detector was not built gives no signals and no error.
 */
#include "zu225_vavivavu/r2/runtime_detector/state.hpp"

#include <algorithm>
#include <limits>

#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/r2/observe.hpp"

namespace zu225_vavivavu::r2::runtime_detector::state {

using models::backtest::EntryKind;
using types::RuntimeSignal;
using types::SignalSource;

namespace {

// Clamps instead of letting the cast wrap: 70000 becomes 65535, where a plain cast would give
// 4464.
uint16_t timeframe_u16(uint32_t timeframe) {
  return static_cast<uint16_t>(std::min<uint32_t>(timeframe, std::numeric_limits<uint16_t>::max()));
}

}  // namespace

// The other factories end here. At most one detector is built, and if the entry kind lacks a
// parameter it needs (band length, both range texts or candle settings) none is built and the
// state is still returned.
R3RuntimeState R3RuntimeState::from_config_full(const DetectorConfig& config, double tick_size,
                                                const std::optional<std::string>& start_text,
                                                const std::optional<std::string>& end_text,
                                                const std::optional<CandleBreakParams>& candle) {
  R3RuntimeState s;
  // A zero, negative or NaN tick size becomes 1.0, since NaN fails the comparison as well. The
  // detectors below get this corrected value, not the argument.
  s.tick_size = tick_size > 0.0 ? tick_size : 1.0;
  s.streamer = parent_streamer::ParentBarStreamer(config.timeframe);
  const double tick = s.tick_size;
  const uint64_t confirm = config.pullback_confirm_bars.value_or(3);
  const double offset = config.pullback_offset.value_or(0.0);
  // Both ends of the range are needed; one alone counts as no range.
  const bool has_range = start_text.has_value() && end_text.has_value();
  const uint16_t tf = timeframe_u16(config.timeframe);

  switch (config.entry_signal) {
    case EntryKind::HlbandBreakout:
      if (config.band_length) s.hl_band.emplace(*config.band_length, tick);
      break;
    case EntryKind::IrBreakout:
      if (has_range) s.ir.emplace(tick, tf, *start_text, *end_text);
      break;
    // This kind runs on the peak and bottom state, not on the band detector, and the band length
    // serves as its length. on_parent_close_eval makes the same pairing, so the two must change
    // together.
    case EntryKind::HlbandCloseBreak:
      if (config.band_length) s.pb.emplace(*config.band_length, tick);
      break;
    case EntryKind::CandleBreak:
      if (candle) {
        candle_break_rt::CandleBreakRtState cb;
        cb.tick_size = tick;
        cb.include_doji = candle->include_doji;
        cb.reverse = candle->reverse;
        cb.mode = candle->mode;
        s.candle_break = cb;
      }
      break;
    case EntryKind::HlbandPullback:
      if (config.band_length) {
        s.pullback = pullback_rt::PullbackRtState::new_hl_band(*config.band_length, confirm,
                                                               offset, tick, 0);
      }
      break;
    case EntryKind::IrPullback:
      if (has_range) {
        s.pullback = pullback_rt::PullbackRtState::new_ir(confirm, offset, tick, tf, *start_text,
                                                          *end_text, 0);
      }
      break;
    case EntryKind::SignalBarPullback:
      if (config.band_length) {
        s.pullback =
            pullback_rt::PullbackRtState::new_pb(*config.band_length, confirm, offset, tick, 0);
      }
      break;
    default:
      break;
  }
  return s;
}

// With no range texts and no candle settings, the two opening-range kinds and the candle kind get
// no detector through this factory.
R3RuntimeState R3RuntimeState::from_config(const DetectorConfig& config) {
  return from_config_full(config, 1.0, std::nullopt, std::nullopt, std::nullopt);
}

R3RuntimeState R3RuntimeState::from_config_with_mintick(const DetectorConfig& config,
                                                        double tick_size) {
  return from_config_full(config, tick_size, std::nullopt, std::nullopt, std::nullopt);
}

// Passes no candle settings, so a candle break configuration needs from_config_full.
R3RuntimeState R3RuntimeState::from_config_with_ir(const DetectorConfig& config, double tick_size,
                                                   const std::optional<std::string>& start_text,
                                                   const std::optional<std::string>& end_text) {
  return from_config_full(config, tick_size, start_text, end_text, std::nullopt);
}

// Every signal leaves through here. The counter runs on across parents: if it stands at 4, two
// signals get 4 and 5, and the next parent's first gets 6. An empty list uses up no number.
std::vector<ObservedSignal> R3RuntimeState::number(const std::vector<RuntimeSignal>& signals,
                                                   uint64_t parent_index,
                                                   int64_t parent_datetime_i14,
                                                   SignalSource kind) {
  std::vector<ObservedSignal> out;
  out.reserve(signals.size());
  for (const RuntimeSignal& sig : signals) {
    ObservedSignal o;
    o.source_signal_index = signal_seq++;
    o.signal = sig;
    o.signal_parent_index = parent_index;
    // The callers pass the parent's start, so the stamp is the time the bar opened, not the time
    // it closed.
    o.observed_datetime_i14 = parent_datetime_i14;
    o.signal_kind = kind;
    out.push_back(o);
  }
  return out;
}

// The signal list is always empty here; signals come from evaluating the returned parent. By the
// time the caller has that parent, the range and pullback states have already taken in this
// minute.
std::pair<std::vector<ObservedSignal>, std::optional<ConfirmedParentOutput>>
R3RuntimeState::on_1m_close(const models::market_data::OhlcBar& bar) {
  std::optional<ConfirmedParentOutput> parent = streamer.on_1m_close(bar);
  if (ir) ir->on_1m_bar(bar);
  // Only the opening-range base reads minutes; the others ignore them.
  if (pullback) pullback->on_1m_bar(bar);
  return {{}, std::move(parent)};
}

// Serves the two kinds that need neither the close nor the UTC start. Any other kind gets an empty
// list, so those must go through their own methods.
std::vector<ObservedSignal> R3RuntimeState::on_parent_close_eval(uint64_t parent_index, double open,
                                                                 double high, double low,
                                                                 int64_t parent_i14,
                                                                 EntryKind entry_signal) {
  if (entry_signal == EntryKind::HlbandCloseBreak && pb) {
    return number(pb->on_parent_close(parent_index, open, high, low), parent_index, parent_i14,
                  SignalSource::PeakBottomBreakout);
  }
  if (entry_signal == EntryKind::HlbandBreakout && hl_band) {
    // The band detector gives at most one signal, wrapped in a list so that it can share number.
    std::vector<RuntimeSignal> one;
    if (auto s = hl_band->on_parent_close(parent_index, open, high, low)) one.push_back(*s);
    return number(one, parent_index, parent_i14, SignalSource::HlBandBreakout);
  }
  return {};
}

// Exists because the candle detector needs the close; other kinds are handed on without it.
std::vector<ObservedSignal> R3RuntimeState::on_parent_close_eval_cb(uint64_t parent_index,
                                                                    double open, double high,
                                                                    double low, double close,
                                                                    int64_t parent_i14,
                                                                    EntryKind entry_signal) {
  if (entry_signal != EntryKind::CandleBreak) {
    return on_parent_close_eval(parent_index, open, high, low, parent_i14, entry_signal);
  }
  if (!candle_break) return {};
  return number(candle_break->on_parent_close(parent_index, open, high, low, close), parent_index,
                parent_i14, SignalSource::CandleBreak);
}

// Exists because the opening-range detector needs the parent's start as a full time value in
// addition to the packed one.
std::vector<ObservedSignal> R3RuntimeState::on_parent_close_eval_with_utc(
    uint64_t parent_index, double open, double high, double low, int64_t parent_i14,
    const platform::civil_time::DateTime& parent_start_utc, EntryKind entry_signal) {
  if (entry_signal != EntryKind::IrBreakout) {
    return on_parent_close_eval(parent_index, open, high, low, parent_i14, entry_signal);
  }
  if (!ir) return {};
  return number(ir->on_parent_close(parent_index, parent_start_utc, open, high, low), parent_index,
                parent_i14, SignalSource::IrBreakout);
}

// Covers all three pullback kinds: the base was chosen when the state was built, and the entry
// kind here decides just the source written on the signals.
std::vector<ObservedSignal> R3RuntimeState::on_parent_close_eval_pullback(
    const ClosedParent& p, std::optional<std::span<const double>> minute_closes,
    EntryKind entry_signal) {
  if (!models::backtest::is_pullback(entry_signal)) {
    return on_parent_close_eval(p.index, p.open, p.high, p.low, p.start_i14, entry_signal);
  }
  const SignalSource kind = observe::signal_source_of(entry_signal);
  if (!pullback) return {};
  return number(
      pullback->on_parent_close(p.index, p.open, p.high, p.low, p.close, p.start_utc, minute_closes),
      p.index, p.start_i14, kind);
}

// Returns the streamer's last parent, if it has one, without evaluating it. The caller must still
// dispatch it, or its signals are lost.
std::pair<std::vector<ObservedSignal>, std::optional<ConfirmedParentOutput>>
R3RuntimeState::flush_at_data_end() {
  return {{}, streamer.flush()};
}

namespace {

// Filled by position, so the order must match the fields of ClosedParent; swapped prices would
// still compile.
ClosedParent closed_parent_of(const ConfirmedParentOutput& p) {
  return {p.parent_index, p.open, p.high, p.low, p.close, p.start_datetime_i14, p.start_time};
}

}  // namespace

// The entry kind should be the one the state was configured with. With another kind the matching
// detector is missing and the result is empty.
std::vector<ObservedSignal> dispatch_parent_close(
    R3RuntimeState& state, const ConfirmedParentOutput& p,
    std::optional<std::span<const double>> minute_closes, EntryKind entry_signal) {
  switch (entry_signal) {
    case EntryKind::IrBreakout:
      return state.on_parent_close_eval_with_utc(p.parent_index, p.open, p.high, p.low,
                                                 p.start_datetime_i14, p.start_time, entry_signal);
    case EntryKind::CandleBreak:
      return state.on_parent_close_eval_cb(p.parent_index, p.open, p.high, p.low, p.close,
                                           p.start_datetime_i14, entry_signal);
    case EntryKind::HlbandPullback:
      // Minute closes are withheld for the band base, which does not use them; the other two
      // pullback kinds pass them on.
      return state.on_parent_close_eval_pullback(closed_parent_of(p), std::nullopt, entry_signal);
    case EntryKind::IrPullback:
    case EntryKind::SignalBarPullback:
      return state.on_parent_close_eval_pullback(closed_parent_of(p), minute_closes, entry_signal);
    // Takes the band breakout and close break kinds; a kind known to none of the methods ends here
    // with an empty list.
    default:
      return state.on_parent_close_eval(p.parent_index, p.open, p.high, p.low,
                                        p.start_datetime_i14, entry_signal);
  }
}

}  // namespace zu225_vavivavu::r2::runtime_detector::state
