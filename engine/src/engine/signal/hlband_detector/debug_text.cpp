/*
 * Builds the one-line debug texts for a signal bar, an entry, a band and an exit. The functions
 * keep no state and only format what they are given; nothing is simulated again, though target,
 * stop and trailing levels are recomputed from the exit parameters. Whether a level was reached is
 * mostly read from the trade's exit reason, so the reason strings compared here must match those
 * the exit code writes.
 */
#include "zu225_vavivavu/engine/signal/hlband_detector/debug_text.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "zu225_vavivavu/engine/signal/hlband_detector/exit_resolution.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

using models::backtest::EntryFill;
using models::backtest::EntryKind;

namespace {

// An empty list gives an empty string, and the separator stands only between items.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += " | ";
    out += items[i];
  }
  return out;
}

std::string num(double v) {
  return debug_number(v);
}

}  // namespace

std::string debug_signal_bar(const EntrySignal& s, std::span<const std::string> datetimes) {
  const uint64_t sb = s.signal_bar_index;
  // A bar index outside the datetimes prints as "?" instead of stopping, so the text can still be
  // made for a signal that does not fit the bars.
  const std::string_view label =
      sb < datetimes.size() ? std::string_view(datetimes[static_cast<size_t>(sb)]) : "?";
  return "SigBar #" + std::to_string(sb) + " " + std::string(label) + " H" +
         num(s.signal_bar_high) + " L" + num(s.signal_bar_low) + " BP" + num(s.trigger_price);
}

std::string debug_entry_detail(EntryKind entry_signal, EntryFill entry_execution,
                               const EntrySignal& s, bool is_long, std::string_view entry,
                               double entry_price) {
  const std::string tail = " → " + std::string(entry) + " price=" + num(entry_price);
  // Chosen by the side passed in, not by the signal's own direction, so an entry against its
  // signal shows the other extreme.
  const double side_level = is_long ? s.signal_bar_high : s.signal_bar_low;
  if (entry_signal == EntryKind::SignalBarBreak)
    return "高安値突破 trigger=" + num(side_level) + tail;
  if (entry_signal == EntryKind::IrBreakout) {
    return std::string("IR突破 IR_") + (is_long ? "High" : "Low") + "=" + num(side_level) + tail;
  }
  // Reached only by kinds other than the two above. Any execution that is neither the close nor
  // the next open gets the last word.
  const char* word = entry_execution == EntryFill::Close      ? "当足終値"
                     : entry_execution == EntryFill::NextOpen ? "翌足始値"
                                                              : "即仕掛け";
  return std::string("HLBand ") + word + tail;
}

// Answers nothing for kinds without a band, and also for a band breakout when no band was passed.
std::optional<std::string> debug_band_line(EntryKind entry_signal, const EntrySignal& s,
                                           const hlband::HlBandValues* band) {
  // The band is read at the signal bar itself, as the bar number in the text says, whereas the
  // detector tests a bar against the band of the bar before.
  const uint64_t sb = s.signal_bar_index;
  if (entry_signal == EntryKind::HlbandBreakout && band != nullptr) {
    const auto& up = band->upper;
    const auto& lo = band->lower;
    const std::string bar_ref = "(シグナル足#" + std::to_string(sb) + ")";
    // The sizes are tested first, so a short band column or an absent value on either side ends in
    // the N/A text.
    if (sb < up.size() && sb < lo.size() && up[sb] && lo[sb]) {
      return "HLBand High=" + num(*up[sb]) + " Low=" + num(*lo[sb]) + " " + bar_ref;
    }
    return "HLBand N/A " + bar_ref;
  }
  if (entry_signal == EntryKind::IrBreakout)
    return "IR High=" + num(s.signal_bar_high) + " Low=" + num(s.signal_bar_low);
  return std::nullopt;
}

// The same line from plain columns, where NaN marks an absent value. The wording has to stay in
// step with the overload above.
std::optional<std::string> debug_band_line(EntryKind entry_signal, const EntrySignal& s,
                                           const hlband::HlBandColumns* band) {
  if (entry_signal != EntryKind::HlbandBreakout || band == nullptr) {
    // The cast picks the other overload, since a bare nullptr would fit both. Passing null loses
    // nothing: only a band breakout prints band values, and it comes here only when its band is
    // null.
    return debug_band_line(entry_signal, s, static_cast<const hlband::HlBandValues*>(nullptr));
  }
  const uint64_t sb = s.signal_bar_index;
  const std::string bar_ref = "(シグナル足#" + std::to_string(sb) + ")";
  if (sb < band->upper.size() && sb < band->lower.size() && !std::isnan(band->upper[sb]) &&
      !std::isnan(band->lower[sb])) {
    return "HLBand High=" + num(band->upper[sb]) + " Low=" + num(band->lower[sb]) + " " + bar_ref;
  }
  return "HLBand N/A " + bar_ref;
}

std::string debug_exit_detail(std::string_view exit_reason, std::string_view exit_datetime,
                              double exit_price) {
  return std::string(exit_reason) + " → " + std::string(exit_datetime) +
         " price=" + num(exit_price);
}

// Makes two texts: the exit levels that were set, and a trace of how the trade fared against each.
// `trade.signal` is dereferenced unchecked and must be set.
DebugExitTexts debug_exit_texts(const TradeExitParams& params, bool use_reverse_signal,
                                const DebugTradeExit& trade) {
  const EntrySignal& s = *trade.signal;
  const bool is_long = trade.is_long;
  const double entry = trade.entry_price;
  const std::string_view reason = trade.exit_reason;
  const double mfe = trade.mfe;
  const int64_t bars_held = trade.bars_held;
  const bool has_target = params.target_profit.has_value();
  // The 0 is never shown, because target texts are added only when a target is set.
  const double target_profit = params.target_profit.value_or(0.0);
  // A short from 100 with a target of 30 aims at 70.
  const double target = is_long ? entry + target_profit : entry - target_profit;
  const auto stop =
      params.compute_stop_price_with_reason(is_long, entry, s.signal_bar_high, s.signal_bar_low);
  // Both values are needed; a start without an offset, or the reverse, prints nothing.
  const bool trailing = params.trailing_start && params.trailing_offset;

  DebugExitTexts out;
  std::vector<std::string> levels;
  if (has_target) levels.push_back("target=" + num(target));
  if (stop) levels.push_back("stop=" + num(stop->price));
  if (trailing) {
    levels.push_back("trailing start=" + num(*params.trailing_start) +
                     " offset=" + num(*params.trailing_offset));
  }
  if (params.time_expire_bars) {
    levels.push_back("expire=" + std::to_string(*params.time_expire_bars) + "本");
  }
  if (params.time_of_day_exit) levels.push_back("time=" + *params.time_of_day_exit);
  // The reverse signal is named only when no other level is set; beside other levels it is left
  // out.
  if (levels.empty()) {
    out.exit_levels = use_reverse_signal ? "逆シグナルのみ" : "決済条件なし";
  } else {
    out.exit_levels = join(levels);
  }

  std::vector<std::string> trace;
  trace.push_back("最大順行幅(MFE)=" + num(mfe));
  if (has_target) {
    // Judged by the exit reason, not by prices: a trade whose best move passed the target but
    // which left for another reason is shown as not reached.
    if (reason == "target") {
      trace.push_back("利食い=" + num(target) + " → 到達");
    } else {
      // The distance still missing: a target of 30 with a best move of 22 leaves 8. The floor at 0
      // covers a best move beyond the target.
      trace.push_back("利食い=" + num(target) + " 未到達(あと" +
                      num(std::max(target_profit - mfe, 0.0)) + ")");
    }
  }
  if (stop) {
    // The stop can be reported under either of two reasons, and both mean it was hit.
    const bool hit = reason == "stop_loss" || reason == "signal_bar_stop";
    trace.push_back("損切り=" + num(stop->price) + (hit ? " → 到達" : " 未到達"));
  }
  if (trailing) {
    const double start = *params.trailing_start;
    const double offset = *params.trailing_offset;
    // A best move equal to the start already counts as armed.
    if (start <= mfe) {
      // The line trails the best price by the offset. From an entry of 100 with a best move of 30
      // and an offset of 10, it lies at 120 for a long and at 80 for a short. It is this computed
      // line that is printed, even on a trailing exit, not the fill price.
      const double line = is_long ? entry + mfe - offset : entry - mfe + offset;
      if (reason == "trailing") {
        trace.push_back("トレイリング発動 MFE=" + num(mfe) + "≧start=" + num(start) +
                        " → 決済=" + num(line));
      } else {
        trace.push_back("トレイリング発動済(MFE=" + num(mfe) + "≧start=" + num(start) +
                        ") 決済ライン=" + num(line) + " 未到達");
      }
    } else {
      trace.push_back("トレイリング未発動(MFE=" + num(mfe) + "<start=" + num(start) + ")");
    }
  }
  if (params.time_expire_bars) {
    const std::string n = std::to_string(*params.time_expire_bars);
    const std::string held = std::to_string(bars_held);
    if (reason == "time_expire") {
      trace.push_back("時間切れ=" + n + "本 → " + held + "本目で決済");
    } else {
      trace.push_back("時間切れ=" + n + "本 保有" + held + "本");
    }
  }
  if (params.time_of_day_exit) {
    trace.push_back("指定時刻=" + *params.time_of_day_exit +
                    (reason == "time_of_day" ? " → 到達" : " 未到達"));
  }
  // These exits have no level of their own above, so they are added at the end. Any reason
  // beginning with "session_end" matches and is printed in full; a reason not known here adds
  // nothing.
  if (reason == "reverse_signal") {
    trace.push_back("逆シグナルで決済");
  } else if (reason.starts_with("session_end")) {
    trace.push_back("セッション終了(" + std::string(reason) + ")");
  }
  out.exit_trace = join(trace);
  return out;
}

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
