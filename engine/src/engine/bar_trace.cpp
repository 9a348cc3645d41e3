// The per-bar trace of the entry detectors.

#include "zu225_vavivavu/engine/bar_trace.hpp"

#include <map>

#include "backtest_v2/pb_turn_entries.hpp"
#include "backtest_v2/signals.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"
#include "zu225_vavivavu/engine/hlband.hpp"
#include "zu225_vavivavu/engine/indicators.hpp"
#include "zu225_vavivavu/engine/intrabar.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/detector.hpp"
#include "zu225_vavivavu/engine/signal/ir_detector.hpp"
#include "zu225_vavivavu/engine/signal/pb_detector.hpp"
#include "zu225_vavivavu/engine/signal/pullback_detector.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/backtest/trade_side.hpp"
#include "zu225_vavivavu/models/condition_words.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"

namespace zu225_vavivavu::engine::bar_trace {

using indicators::IndicatorSeries;
using indicators::IrLevelsByDate;
using models::backtest::code_of;
using models::backtest::entry_kind_of;
using models::backtest::EntryKind;
using signal::pb_trend_turn_detector::PbTrendTurnResult;

namespace {

// Tells the user that this entry kind has no signal trace, because the bar on which the conditions
// hold is itself the signal, and points to the filter and fill view instead. Set by unsupported().
constexpr std::string_view kIndicatorReason =
    "インジケーターカスタム条件は、条件が成立した足がそのままシグナルになるため、エントリーシグナル"
    "判定に"
    "対応していません。出たシグナルがその後どう扱われたかは「フィルター・約定の判定」でご覧ください"
    "。";
constexpr std::string_view kTimedReason =
    "指定時刻エントリーは、その時刻になればシグナルになるため、エントリーシグナル判定に対応していま"
    "せん。"
    "出たシグナルがその後どう扱われたかは「フィルター・約定の判定」でご覧ください。";
// Given when the caller reports kSource1sNotUsed: it asks the user to switch on judging by
// 1-second bars, something the user can change, unlike the next reason.
constexpr std::string_view kTurnNotUsedReason =
    "PBトレンド転換は1秒足データを使用します。「1秒足ベースの判定」を有効にしてから表示してください"
    "。";
constexpr std::string_view kTurnNotLoadedReason =
    "PBトレンド転換は1秒足データを使って判定するため、WEB版ではシグナル判定値を表示できません。"
    "アプリ版でご利用ください。";
// Serves two cases in build_bar_trace(): the minute bars or the 1-second source are absent, or the
// detection ran but covered no parent bar.
constexpr std::string_view kTurnNoDataReason =
    "この期間の1秒足データがありません。PBトレンド転換は1秒足で判定するため、シグナル判定値を表示"
    "できません。";

// The display name goes into supported and unsupported answers alike, so kinds without a trace
// need a case here too; a kind without one reads as an unknown method.
std::string entry_signal_label(EntryKind kind) {
  switch (kind) {
    case EntryKind::HlbandBreakout:
      return "HLバンド";
    case EntryKind::IrBreakout:
      return "IRブレイク";
    case EntryKind::IndicatorSignal:
      return "インジケーターカスタム条件";
    case EntryKind::HlbandCloseBreak:
      return "PBブレイク";
    case EntryKind::CandleBreak:
      return "ローソク足ブレイク";
    case EntryKind::TimedEntry:
      return "指定時刻エントリー";
    case EntryKind::IrPullback:
      return "IRリターン";
    case EntryKind::SignalBarPullback:
      return "PBリターン";
    case EntryKind::PbTrendTurn:
      return "PBトレンド転換";
    default:
      return "不明な方式";
  }
}

// Gate for the kinds whose rows come straight from a detector's trace. PbTrendTurn is missing
// because build_bar_trace() handles it before asking. A kind added here also needs a case in the
// second switch there, or it would fall through to the PB trend turn code.
bool traced_by_detector(EntryKind kind) {
  switch (kind) {
    case EntryKind::HlbandBreakout:
    case EntryKind::IrBreakout:
    case EntryKind::HlbandCloseBreak:
    case EntryKind::CandleBreak:
    case EntryKind::IrPullback:
    case EntryKind::SignalBarPullback:
      return true;
    default:
      return false;
  }
}

// Empty `rows` still count as supported: the kind can be traced, there is just nothing to show.
BarTraceResponse supported(EntryKind kind, std::vector<BarObservation> rows) {
  BarTraceResponse r;
  r.supported = true;
  r.entry_signal = code_of(kind);
  r.entry_signal_label = entry_signal_label(kind);
  r.rows = std::move(rows);
  return r;
}

/// The bars' columns and labels; `bars` are already the parents.
struct Columns {
  // Holds the whole run, not just the requested day, so the `bar_index` of every trace entry
  // points straight into these columns.
  backtest_v2::RunColumns run;
  // A view of the caller's text, which must outlive this object. It is matched as a prefix of the
  // bar labels.
  std::string_view day;
  // The band lengths as the run resolves them, absent ones defaulted.
  uint64_t hl_band_length;
  uint64_t pb_length;

  // The bounds test comes first, so an index past the labels is refused rather than read. Since
  // the match is by prefix, an empty `day` accepts every bar.
  bool in_day(uint64_t bar_index) const {
    return bar_index < run.datetimes.size() && run.datetimes[bar_index].starts_with(day);
  }
  // Reads the label without a bounds check, so callers ask in_day() first. The index is narrowed
  // to 32 bits for the response.
  BarObservation row(uint64_t bar_index, std::vector<ObsField> fields,
                     std::span<const SignalDirection> signals) const {
    return BarObservation{static_cast<uint32_t>(bar_index), run.datetimes[bar_index],
                          std::move(fields), dirs_to_strings(signals)};
  }
};

// The detector runs over all bars and the day is picked out afterwards. Cutting the bars first
// would restart the band and the search state at the day's first bar and give other values than
// the run.
std::vector<BarObservation> hlband_rows(const Columns& c, const BacktestRequest& request) {
  const hlband::HlBandValues band = hlband::calc_hlband(c.run.highs, c.run.lows, c.hl_band_length);
  signal::hlband_detector::HlBandDetector detector{request.mintick, true};
  std::vector<signal::hlband_detector::HlBandBarTrace> trace;
  detector.detect_inner(c.run.highs, c.run.lows, c.run.opens, band, &trace);
  std::vector<BarObservation> rows;
  for (const auto& t : trace) {
    if (!c.in_day(t.bar_index)) continue;
    // Until both band sides exist there is nothing to break, whatever `awaiting_short` says, so
    // that test has to come first.
    const std::string search = !(t.upper && t.lower) ? "初期化中"
                               : t.awaiting_short    ? "下ブレイク待ち"
                                                     : "上ブレイク待ち";
    rows.push_back(c.row(t.bar_index,
                         {num("高値", t.high), num("上限", t.upper), num("安値", t.low),
                          num("下限", t.lower), txt("探索", search)},
                         t.signals));
  }
  return rows;
}

// An absent start or end falls back to the shared opening-range words. The callers resolve the end
// again for their own arguments with the same fallback; the two must stay equal, or levels and
// detection would disagree on when the range closes.
IrLevelsByDate ir_levels(std::span<const OhlcBar> minutes, const BacktestRequest& request) {
  return indicators::calc_ir_by_date(
      minutes, request.ir_start.value_or(std::string(models::condition_words::kOpeningRangeStart)),
      request.ir_end.value_or(std::string(models::condition_words::kOpeningRangeEnd)));
}

// Works on two time scales: the range levels come from the 1-minute bars, while the breaks are
// looked for on the run's own bars.
std::vector<BarObservation> ir_break_rows(const Columns& c, std::span<const OhlcBar> minutes,
                                          const BacktestRequest& request) {
  std::vector<signal::ir_detector::IrBarTrace> trace;
  signal::ir_detector::IrDetector{request.mintick}.detect(
      {c.run.highs, c.run.lows, c.run.opens, c.run.closes}, c.run.datetimes,
      ir_levels(minutes, request),
      {request.timeframe_minutes,
       request.ir_end.value_or(std::string(models::condition_words::kOpeningRangeEnd))},
      &trace);
  std::vector<BarObservation> rows;
  for (const auto& t : trace) {
    if (!c.in_day(t.bar_index)) continue;
    // The order of the tests carries the meaning: no range yet, then both sides broken, then one
    // side. With the single-side tests first, a bar with both flags set would read as broken
    // upward only.
    const std::string state = !t.ir_high                    ? "IR未確定"
                              : t.long_done && t.short_done ? "上下とも抜け中"
                              : t.long_done                 ? "上抜け中"
                              : t.short_done                ? "下抜け中"
                                                            : "IR内";
    rows.push_back(c.row(t.bar_index,
                         {num("高値", t.high), num("IR High", t.ir_high), num("安値", t.low),
                          num("IR Low", t.ir_low), txt("状態", state)},
                         t.signals));
  }
  return rows;
}

// Uses the PB length, not the HL band length. Both the PB break and the PB pullback take their
// levels from here, so the two traces show the same peaks and bottoms for one request.
signal::pb_detector::PbResult peaks_bottoms(const Columns& c) {
  const hlband::HlBandValues band = hlband::calc_hlband(c.run.highs, c.run.lows, c.pb_length);
  return signal::pb_detector::detect_peaks_bottoms(c.run.highs, c.run.lows, band);
}

std::vector<BarObservation> pb_break_rows(const Columns& c, const BacktestRequest& request) {
  const signal::pb_detector::PbResult pb = peaks_bottoms(c);
  std::vector<signal::pb_detector::PbBarTrace> trace;
  signal::pb_detector::detect_pb_signals_inner(c.run.highs, c.run.lows, c.run.opens, pb,
                                               request.mintick, &trace);
  std::vector<BarObservation> rows;
  for (const auto& t : trace) {
    if (!c.in_day(t.bar_index)) continue;
    // One missing level is enough for "not settled". After that, a flag that is set means this
    // side has already fired and stays quiet until the wave turn named in the text; both flags are
    // tested before either alone.
    const std::string state = !(t.last_peak && t.last_bottom) ? "水準未確定"
                              : t.long_done && t.short_done
                                  ? "買い売りとも発生済（次の波動転換まで）"
                              : t.long_done ? "買いは発生済（次の下落波動転換まで）"
                              : t.short_done ? "売りは発生済（次の上昇波動転換まで）"
                                             : "買い売りとも待機";
    rows.push_back(c.row(t.bar_index,
                         {num("高値", t.high), num("ピーク", t.last_peak), num("安値", t.low),
                          num("ボトム", t.last_bottom), txt("状態", state)},
                         t.signals));
  }
  return rows;
}

// Absent settings become mode 1, one valid bar, doji left out and no reversal. The anchor setting
// is reduced to a yes or no: only the exact text "preserve_structure" gives true.
std::vector<BarObservation> candle_break_rows(const Columns& c, const BacktestRequest& request) {
  std::vector<signal::candle_break_detector::CandleBreakBarTrace> trace;
  signal::candle_break_detector::detect_candle_break_signals(
      {c.run.highs, c.run.lows, c.run.opens, c.run.closes},
      {request.candle_break_mode.value_or(1), request.candle_break_include_doji.value_or(false),
       request.candle_break_reverse.value_or(false), request.mintick,
       request.candle_break_valid_bars.value_or(1),
       request.candle_break_anchor_update == "preserve_structure"},
      &trace);
  std::vector<BarObservation> rows;
  for (const auto& t : trace) {
    if (!c.in_day(t.bar_index)) continue;
    rows.push_back(
        c.row(t.bar_index,
              {num("高値", t.high), num("買いトリガー", t.long_level), num("安値", t.low),
               num("売りトリガー", t.short_level), txt("状態", candle_break_state_label(t.candle))},
              t.signals));
  }
  return rows;
}

// Shared by two entry kinds that differ only in their levels: the opening range's high and low for
// IrPullback, the last peak and bottom for SignalBarPullback. Both level series must run in step
// with the bars of `c`.
std::vector<BarObservation> pullback_rows(const Columns& c,
                                          std::optional<std::span<const OhlcBar>> minutes,
                                          const IndicatorSeries& upper,
                                          const IndicatorSeries& lower,
                                          const BacktestRequest& request) {
  // Declared outside the block so that the minute data lives until the detector has run. Without
  // minute bars `inner` stays empty and the detector gets no inner closes.
  std::optional<intrabar::IntrabarData> intrabar;
  std::optional<signal::pullback_detector::InnerCloses> inner;
  if (minutes) {
    intrabar = intrabar::IntrabarData::build(c.run.bars, *minutes);
    inner = signal::pullback_detector::InnerCloses{intrabar->closes, intrabar->bar_ranges};
  }
  // The first bar whose label is not less than the start date, compared as text: a label that
  // begins with the date and goes on with a time is greater than the bare date, so that day's
  // first bar qualifies. Stays 0 without a date, or when no label reaches it.
  uint64_t start = 0;
  if (request.start_date) {
    for (size_t i = 0; i < c.run.datetimes.size(); ++i) {
      if (c.run.datetimes[i] >= *request.start_date) {
        start = i;
        // Stopping at the first match matters: without it every later bar would match too and
        // `start` would end on the last one.
        break;
      }
    }
  }
  std::vector<signal::pullback_detector::PullbackBarTrace> trace;
  signal::pullback_detector::detect_pullback_signals(
      {c.run.highs, c.run.lows, c.run.opens, c.run.closes},
      {upper, lower, request.pullback_confirm_bars.value_or(3),
       request.pullback_offset.value_or(0.0), request.mintick, inner, start,
       signal::pullback_detector::MovedLevel::Resets},
      &trace);
  // Buying and selling each keep their own state and countdown, so one row can show a long being
  // confirmed while the short side still waits for its break.
  std::vector<BarObservation> rows;
  for (const auto& t : trace) {
    if (!c.in_day(t.bar_index)) continue;
    rows.push_back(c.row(t.bar_index,
                         {num("高値", t.high), num("上側水準", t.upper), num("安値", t.low),
                          num("下側水準", t.lower), num("終値", t.close),
                          txt("買い", pullback_state_label(t.long_state, t.long_remaining)),
                          txt("売り", pullback_state_label(t.short_state, t.short_remaining))},
                         t.signals));
  }
  return rows;
}

// "hh:mm:ss" of a bar's packed time.
std::string event_clock(int64_t time_i14) {
  const std::string text = platform::packed_time::second_text_i14(time_i14);
  // Takes the last eight characters, whatever precedes the clock. The text must have at least
  // eight, since the subtraction is unsigned.
  return text.substr(text.size() - 8);
}

}  // namespace

// Only the indicator and timed kinds get an explanation; for another untraced kind
// `unsupported_reason` is left as constructed, and the label alone tells what was asked for.
BarTraceResponse unsupported(EntryKind kind) {
  BarTraceResponse r;
  r.entry_signal = code_of(kind);
  r.entry_signal_label = entry_signal_label(kind);
  if (kind == EntryKind::IndicatorSignal) r.unsupported_reason = std::string(kIndicatorReason);
  if (kind == EntryKind::TimedEntry) r.unsupported_reason = std::string(kTimedReason);
  return r;
}

// The kind is fixed to PbTrendTurn, since that is the one kind whose support depends on the data
// at hand and not on the kind itself.
BarTraceResponse unsupported_with_reason(std::string reason) {
  BarTraceResponse r;
  r.entry_signal = code_of(EntryKind::PbTrendTurn);
  r.entry_signal_label = entry_signal_label(EntryKind::PbTrendTurn);
  r.unsupported_reason = std::move(reason);
  return r;
}

std::vector<std::string> dirs_to_strings(std::span<const SignalDirection> directions) {
  std::vector<std::string> out;
  out.reserve(directions.size());
  for (const SignalDirection d : directions) {
    // Everything other than Short is written as the long text, so a further direction value would
    // silently read as long.
    out.emplace_back(models::backtest::direction_text(d != SignalDirection::Short));
  }
  return out;
}

// An absent value is kept as a field with a label and no number, so a level that is not yet known
// still holds its place in the row.
ObsField num(std::string label, std::optional<double> value) {
  return ObsField{std::move(label), value, std::nullopt};
}

ObsField txt(std::string label, std::string text) {
  return ObsField{std::move(label), std::nullopt, std::move(text)};
}

// `remaining` is read only in state 1: state 1 with 2 remaining gives "確認中（あと2本）". Any state other
// than 1 and 2 reads as waiting for the break.
std::string pullback_state_label(uint64_t state, uint64_t remaining) {
  switch (state) {
    case 1:
      return "確認中（あと" + std::to_string(remaining) + "本）";
    case 2:
      return "再割り込み待ち";
    default:
      return "ブレイク待ち";
  }
}

std::string candle_break_state_label(const CandleBreakCandle& candle) {
  using Kind = CandleBreakCandle::Kind;
  // All kinds but Anchored are fully told by the previous candle and return here; Anchored alone
  // goes on to the bars left on each side.
  switch (candle.kind) {
    case Kind::None:
      return "前足なし";
    case Kind::Bullish:
      return "前足=陽線";
    case Kind::Bearish:
      return "前足=陰線";
    case Kind::Doji:
      return "前足=十字線";
    case Kind::Anchored:
      break;
  }
  const std::string buy = candle.long_bars_left > 0
                              ? "買い残り" + std::to_string(candle.long_bars_left) + "本"
                              : std::string("買い待機なし");
  const std::string sell = candle.short_bars_left > 0
                               ? "売り残り" + std::to_string(candle.short_bars_left) + "本"
                               : std::string("売り待機なし");
  // Each side is worded on its own: 2 bars left to buy and 0 to sell give "買い残り2本・売り待機なし".
  return buy + "・" + sell;
}

// The bounds are strict and the outer one is tested first: 0.8 is a full uptrend, 0.75 and 0.5 are
// "実質上昇", and exactly 0.25 is already trendless. The negative side mirrors this. NaN fails every
// comparison and so reads as trendless too.
std::string pb_trend_label(double trend) {
  if (trend > 0.75) return "上昇トレンド";
  if (trend > 0.25) return "実質上昇";
  if (trend < -0.75) return "下降トレンド";
  if (trend < -0.25) return "実質下降";
  return "トレンドレス";
}

// Gives the verdict and its reason. Codes 0 and 1 are the entries, with "-" for a reason; the rest
// are passed over. pb_trend_turn_rows() reads the same two codes again for the signals, so a
// change to them belongs in both places.
std::pair<std::string, std::string> pb_turn_decision_labels(uint8_t code) {
  switch (code) {
    case 0:
      return {"買い", "-"};
    case 1:
      return {"売り", "-"};
    case 2:
      return {"見送り", "トレンドが変わっていない"};
    case 3:
      return {"見送り", "転換後が対象範囲外"};
    case 4:
      return {"見送り", "トレンドレスへの転換"};
    case 5:
      return {"見送り", "同じ方向の中での変化"};
    case 6:
      return {"見送り", "転換前が対象範囲外"};
    case 7:
      return {"見送り", "1秒足が無い"};
    case 8:
      return {"見送り", "秒が特定できない"};
    case 9:
      return {"見送り", "突破水準を決められない"};
    case 10:
      return {"見送り", "約定条件を満たさない"};
    default:
      // The detector gives no other code; say plainly that it is not known.
      return {"見送り", "-"};
  }
}

// A bar gets one row per logged candidate, so the same index may appear several times, and exactly
// one quiet row when nothing was logged. `labels` must be those of the bars that `parent_index`
// counts.
std::vector<BarObservation> pb_trend_turn_rows(std::span<const std::string> labels,
                                               std::string_view day,
                                               std::span<const PbTrendTurnTrace> log,
                                               std::span<const SkippedRange> skipped) {
  // Groups the log by bar and keeps the log's order within each bar. It stores pointers into
  // `log`, which must therefore stay unchanged while the rows are built.
  std::map<uint64_t, std::vector<const PbTrendTurnTrace*>> by_bar;
  for (const PbTrendTurnTrace& entry : log) by_bar[entry.parent_index].push_back(&entry);

  // Separates two kinds of silence: a bar that could not be judged for want of seconds is marked
  // as passed over, while a bar that had its seconds simply had no turn candidate.
  const auto quiet_row = [](uint32_t index, const std::string& label, bool no_seconds) {
    return BarObservation{
        index,
        label,
        {txt("イベント", "-"), txt("転換前", "-"), txt("転換後", "-"),
         txt("1秒足", no_seconds ? "なし" : "あり"), txt("判定", no_seconds ? "見送り" : "なし"),
         txt("理由", no_seconds ? "1秒足が無い" : "転換候補なし")},
        {}};
  };

  std::vector<BarObservation> rows;
  for (size_t i = 0; i < labels.size(); ++i) {
    const std::string& label = labels[i];
    if (!label.starts_with(day)) continue;
    const auto index = static_cast<uint32_t>(i);
    const auto found = by_bar.find(i);
    if (found == by_bar.end()) {
      bool no_seconds = false;
      for (const auto& [from, to, count] : skipped) {
        // Both ends belong to the range. The comparison is on text, so the range ends need the
        // same format as the bar labels.
        if (label >= from && label <= to) {
          no_seconds = true;
          break;
        }
      }
      rows.push_back(quiet_row(index, label, no_seconds));
      continue;
    }
    for (const PbTrendTurnTrace* entry : found->second) {
      auto [verdict, reason] = pb_turn_decision_labels(entry->code);
      std::vector<std::string> signals;
      // Only codes 0 and 1 put a direction in the row; a candidate that was passed over shows its
      // reason and leaves `signals` empty.
      if (entry->code == 0) signals.emplace_back("long");
      if (entry->code == 1) signals.emplace_back("short");
      rows.push_back(
          BarObservation{index,
                         label,
                         {txt("イベント", event_clock(entry->time_i14)),
                          txt("転換前", pb_trend_label(entry->prev_trend)),
                          txt("転換後", pb_trend_label(entry->new_trend)),
                          txt("1秒足", entry->covered ? "あり" : "なし"),
                          txt("判定", std::move(verdict)), txt("理由", std::move(reason))},
                         std::move(signals)});
    }
  }
  return rows;
}

// Settles first whether the kind can be traced at all, then builds the run's columns and hands
// them to the kind's row builder. The detector kinds return from the second switch; the PB trend
// turn continues below it, as it also needs the 1-second source.
BarTraceResponse build_bar_trace(std::span<const OhlcBar> bars,
                                 std::optional<std::span<const OhlcBar>> bars_1m,
                                 uint32_t source_1s_state, const Bars1sSource* source_1s,
                                 const BacktestRequest& request, std::string_view day) {
  const EntryKind kind =
      entry_kind_of(request.entry_signal.value_or(code_of(EntryKind::HlbandBreakout)));
  if (kind == EntryKind::PbTrendTurn) {
    // Tested before the empty-bars return, so the user learns that the 1-second data is switched
    // off or not loaded even when there are no bars.
    if (source_1s_state == kSource1sNotUsed) {
      return unsupported_with_reason(std::string(kTurnNotUsedReason));
    }
    if (source_1s_state == kSource1sNotLoaded) {
      return unsupported_with_reason(std::string(kTurnNotLoadedReason));
    }
  } else if (!traced_by_detector(kind)) {
    return unsupported(kind);
  }
  if (bars.empty()) return supported(kind, {});

  // The plan supplies the band lengths with their defaults filled in, so the trace need not repeat
  // those defaults and cannot drift from the run's.
  const backtest_v2::RunPlan plan = backtest_v2::plan_of(request);
  const Columns c{backtest_v2::make_run_columns(bars, request.timeframe_minutes, true, nullptr),
                  day, plan.hl_band_length, plan.pb_length};
  switch (kind) {
    case EntryKind::HlbandBreakout:
      return supported(kind, hlband_rows(c, request));
    case EntryKind::IrBreakout:
      // The opening range cannot be computed without minute bars. That is answered as supported
      // with no rows, not as an unsupported kind.
      if (!bars_1m) return supported(kind, {});
      return supported(kind, ir_break_rows(c, *bars_1m, request));
    case EntryKind::HlbandCloseBreak:
      return supported(kind, pb_break_rows(c, request));
    case EntryKind::CandleBreak:
      return supported(kind, candle_break_rows(c, request));
    case EntryKind::IrPullback: {
      if (!bars_1m) return supported(kind, {});
      // Spreads the per-date range levels into one upper and one lower value per bar, the form
      // pullback_rows() takes for both of its kinds.
      const auto [upper, lower] = backtest_v2::build_ir_level_arrays(
          c.run.datetimes, ir_levels(*bars_1m, request),
          static_cast<uint16_t>(request.timeframe_minutes),
          request.ir_end.value_or(std::string(models::condition_words::kOpeningRangeEnd)));
      return supported(kind, pullback_rows(c, bars_1m, upper, lower, request));
    }
    case EntryKind::SignalBarPullback: {
      const signal::pb_detector::PbResult pb = peaks_bottoms(c);
      // Missing minute bars do not end this case as they do for IrPullback: the levels come from
      // the run's own bars, and the detector just goes without inner closes.
      return supported(kind, pullback_rows(c, bars_1m, pb.last_peak, pb.last_bottom, request));
    }
    // Reached by PbTrendTurn alone, since every other kind without a case above was turned away by
    // traced_by_detector().
    default:
      break;
  }

  // The PB trend turn, judged on the second.
  if (!bars_1m || source_1s == nullptr) {
    return unsupported_with_reason(std::string(kTurnNoDataReason));
  }
  std::vector<PbTrendTurnTrace> log;
  // Runs on all bars, not just the day, and fills `log` with the candidates it judged; the result
  // itself serves only for its coverage and skipped ranges.
  const PbTrendTurnResult result = backtest_v2::detect_pb_trend_turn_for_v2_inner(
      bars, bars_1m, source_1s, c.pb_length, request.mintick,
      backtest_v2::pb_trend_turn_params_from(request), &log);
  // With no bar covered, one reason for the whole answer replaces a table in which every row would
  // lack seconds. With partial coverage the rows are built, and the skipped ranges mark the bars
  // that had none.
  if (result.covered_parent_bars == 0) {
    return unsupported_with_reason(std::string(kTurnNoDataReason));
  }
  return supported(kind, pb_trend_turn_rows(c.run.datetimes, day, log, result.skipped_ranges));
}

}  // namespace zu225_vavivavu::engine::bar_trace
