/*
 * Computes, second by second, the values that chart lines show while their parent bar is still
 * forming, for one chunk of a replay. The chunk's one-second bars fix the output length; classes
 * and default lines are laid out first, so a failed run still returns lines of full length. Then a
 * warm-up window of parent bars is chosen, the seconds are driven through the live indicators, and
 * the opening-range lines are derived from 1-minute bars and the forming bars. Lines are matched
 * by position, so the steps that create and fill them must walk indicators, slots and windows in
 * the same order.
 */
#include "zu225_vavivavu/engine/indicators/live_series.hpp"

#include <algorithm>
#include <expected>
#include <limits>
#include <string_view>

#include "zu225_vavivavu/chart_ir_range.hpp"
#include "zu225_vavivavu/chart_line_id.hpp"
#include "zu225_vavivavu/engine/indicators.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/condition_words.hpp"
#include "zu225_vavivavu/models/indicator_condition.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"

namespace zu225_vavivavu::engine::indicators::live_series {

namespace {

namespace ct = platform::civil_time;
namespace decimal = platform::decimal;
using live_value::LiveChunkInput;
using live_value::LiveChunkOut;
using live_value::LiveIndicator;
using live_value::LiveValues;

using Value = std::pair<std::optional<double>, ValueState>;

// Indexed by slot, in the order of KeptIndicator::names and of the slot choice in
// fill_indicator_lines; the words become part of the line ids.
constexpr std::string_view kSlotWords[4] = {"line1", "line2", "line3", "hist"};

// One opening-range window. The key identifies it for duplicate checks and prefixes the ids of its
// high and low lines.
struct IrSpec {
  std::string start;
  std::string end;
  std::string key;
  std::string high_name;
  std::string low_name;
};

// A kept indicator with its key and slot names.
struct KeptIndicator {
  LiveIndicator indicator;
  std::string key;
  // A slot without a name gets neither a class nor a line.
  std::array<std::optional<std::string>, 4> names;
  // Set for indicators that need their warm-up to begin at a reset and that show nothing without
  // volumes.
  bool is_vwap = false;
};

namespace cw = models::condition_words;
namespace ic = models::indicator_condition;

// The first class with an id wins; a later one is dropped even if its name or kind differs.
void add_class(std::vector<LiveClass>& classes, std::string id, std::string name,
               LiveClassKind kind) {
  for (const LiveClass& c : classes) {
    if (c.id == id) return;
  }
  classes.push_back(LiveClass{std::move(id), std::move(name), kind});
}

// Keeps the first window of a key, so the order in which windows are added decides whose names are
// shown.
void add_ir_spec(std::vector<IrSpec>& specs, IrSpec spec) {
  for (const IrSpec& s : specs) {
    if (s.key == spec.key) return;
  }
  specs.push_back(std::move(spec));
}

// The window of the entry signal goes in before those of the conditions, so its names win when
// both describe the same window.
std::vector<IrSpec> ir_specs_of(const LiveSeriesOptions& o,
                                std::span<const IndicatorCondition> conditions) {
  std::vector<IrSpec> specs;
  const uint32_t tf = o.timeframe_minutes;
  const bool ir_entry = o.entry_signal && models::backtest::trades_opening_range(*o.entry_signal);
  // At 2 minutes and more the window must be given in full; the defaults
  // serve only the 1-minute chart.
  if (ir_entry && (tf == 1 || (o.ir_start && o.ir_end && tf >= 2 && tf <= 1439))) {
    // The fallbacks take effect on the 1-minute chart alone, where either end may be missing on
    // its own; the test above requires both ends at longer timeframes.
    const std::string start =
        o.ir_start.value_or(std::string(models::condition_words::kOpeningRangeStart));
    const std::string end =
        o.ir_end.value_or(std::string(models::condition_words::kOpeningRangeEnd));
    // The label already contains "IR(...)", so an entry window of 09:00 to 09:15 is named "IR
    // High(IR(09:00-09:15))", while the same window from a condition is "IR High(09:00-09:15)".
    const std::string label = "IR(" + start + "-" + end + ")";
    add_ir_spec(specs, IrSpec{start, end, chart_line_id::ir_condition_key(tf, start, end),
                              "IR High(" + label + ")", "IR Low(" + label + ")"});
  }
  for (auto& [start, end] : chart_ir_range::ir_windows_of(conditions)) {
    const std::string range = start + "-" + end;
    add_ir_spec(specs, IrSpec{start, end, chart_line_id::ir_condition_key(tf, start, end),
                              "IR High(" + range + ")", "IR Low(" + range + ")"});
  }
  return specs;
}

int64_t unix_of(const DateTime& t) { return ct::to_unix_seconds(t); }

// Bars starting before `t` (UTC seconds), of a list in time order.
size_t count_before(std::span<const OhlcBar> bars, int64_t t) {
  // Binary search, so the bars must be sorted by time. The count is also the index of the first
  // bar at or after t.
  return static_cast<size_t>(
      std::partition_point(bars.begin(), bars.end(),
                           [t](const OhlcBar& b) { return unix_of(b.datetime) < t; }) -
      bars.begin());
}

// With bars starting at 60, 120 and 180 and t = 120 this gives 2, where count_before gives 1. One
// less than the result is the last bar that has started by t.
size_t count_at_or_before(std::span<const OhlcBar> bars, int64_t t) {
  return static_cast<size_t>(
      std::partition_point(bars.begin(), bars.end(),
                           [t](const OhlcBar& b) { return unix_of(b.datetime) <= t; }) -
      bars.begin());
}

// A second without a recorded volume counts as zero volume.
SubBar sub_bar_of(const bars_1s::BarWithVolume& bv) {
  const auto& [bar, volume] = bv;
  return SubBar{bar.datetime_i, bar.open, bar.high, bar.low, bar.close,
                static_cast<double>(volume.value_or(0))};
}

// The date takes the first 10 characters and a separator the next, so the five characters from
// position 11 are the time, such as "09:15". A shorter label gives an empty view, which matches no
// window end of five characters.
std::string_view time_of_day(std::string_view label) {
  return label.size() >= 16 ? label.substr(11, 5) : std::string_view{};
}

// The parent-bar columns of the warm-up window.
struct Window {
  // The columns run in parallel: one index means the same parent bar in all six.
  std::vector<std::string> texts;
  std::vector<double> highs;
  std::vector<double> lows;
  std::vector<double> closes;
  std::vector<double> volumes;
  std::vector<int64_t> starts;
};

// Keeps the order of the parents, so window index b stands for parent warm + b when called from
// warm_window.
Window window_of(std::span<const OhlcBar> parents) {
  Window w;
  const size_t n = parents.size();
  w.texts.reserve(n);
  w.highs.reserve(n);
  w.lows.reserve(n);
  w.closes.reserve(n);
  w.volumes.reserve(n);
  w.starts.reserve(n);
  for (const OhlcBar& p : parents) {
    // Both the labels and the packed starts are in Japan time, while the bars themselves carry
    // UTC.
    w.texts.push_back(fmt_parent_dt(p.datetime));
    w.highs.push_back(decimal::to_f64_or_zero(p.high));
    w.lows.push_back(decimal::to_f64_or_zero(p.low));
    w.closes.push_back(decimal::to_f64_or_zero(p.close));
    w.volumes.push_back(static_cast<double>(p.volume));
    w.starts.push_back(utc_to_i14(p.datetime));
  }
  return w;
}

// The first bar of the VWAP run holding parent k_run, looking back 2048
// bars first and doubling the span only while the run reaches its start.
size_t vwap_origin(std::span<const OhlcBar> parents, size_t k_run, std::string_view mode) {
  // Needs k_run to be a valid index. For k_run = 5000 the first try starts at 2952; if the run
  // reaches back that far, the next starts at 904 and the third at 0.
  size_t span = 2048;
  std::vector<std::string> texts;
  while (true) {
    const size_t s = k_run > span ? k_run - span : 0;
    texts.clear();
    texts.reserve(k_run - s + 1);
    for (size_t i = s; i <= k_run; ++i) texts.push_back(fmt_parent_dt(parents[i].datetime));
    const size_t i = live_value::vwap_origin_index(texts, k_run - s, mode);
    // An index of 0 may only mean that the run began before the slice, so it is accepted just when
    // the slice starts at the first parent. Adding s turns the slice index back into a parent
    // index.
    if (span >= k_run || i != 0) return s + i;
    span *= 2;
  }
}

std::vector<Value> fill(size_t n, ValueState state) {
  return std::vector<Value>(n, Value{std::nullopt, state});
}

// The IR lines of one window over the output seconds.
struct IrContext {
  // The context holds views and a reference, so the bars, window, buckets and forming bars must
  // outlive it.
  std::span<const OhlcBar> bars_1m;
  const Window& window;
  std::span<const std::optional<size_t>> buckets;  // per output second
  std::span<const int64_t> seconds;                // per output second
  std::span<const std::optional<LiveBar>> forming; // per output second
  int64_t to_utc = 0;
};

// Returns the highs and the lows, both as long as the output seconds. A second whose range is
// unknown stays at Warmup.
std::pair<std::vector<Value>, std::vector<Value>> ir_values(const IrContext& c,
                                                            const IrSpec& spec) {
  const size_t after = c.seconds.size();
  std::vector<Value> highs = fill(after, ValueState::Warmup);
  std::vector<Value> lows = fill(after, ValueState::Warmup);
  // The smallest and largest parent bar touched by the output; the range is calculated for the
  // bars between them, not for the whole warm-up window.
  std::optional<size_t> lo, hi;
  for (const std::optional<size_t>& b : c.buckets) {
    if (!b) continue;
    lo = lo ? std::min(*lo, *b) : *b;
    hi = hi ? std::max(*hi, *b) : *b;
  }
  if (!lo) return {std::move(highs), std::move(lows)};

  // From here on, position b - lo in texts and in the calculated ranges belongs to window bar b.
  const std::span<const std::string> texts =
      std::span<const std::string>(c.window.texts).subspan(*lo, *hi - *lo + 1);
  const std::optional<DateTime> anchor_time = i14_to_utc(c.window.starts[*lo]);
  const int64_t anchor = anchor_time ? unix_of(*anchor_time) : c.to_utc;
  // Minutes from the chunk's end onward are cut off, so the ranges do not draw on later data.
  const size_t e = count_before(c.bars_1m, c.to_utc);

  // Reach back from 3 days before the first bucket, fourfold per try, until
  // every bucket has its range or the slice starts at the first bar.
  int64_t days = 3;
  size_t a = 0;
  IrSeries ir;
  for (int attempt = 1;; ++attempt) {
    int64_t back = 0;
    int64_t w = 0;
    // If the reach-back does not fit in 64 bits, the search falls back to the first bar instead of
    // wrapping to a wrong time.
    const bool representable = !__builtin_mul_overflow(days, ct::kSecondsPerDay, &back) &&
                               !__builtin_sub_overflow(anchor, back, &w);
    a = representable ? count_before(c.bars_1m, w) : 0;
    // Taking the larger of a and e keeps the length from going below zero when the start lies past
    // the end; the slice is then empty.
    ir = calc_ir(c.bars_1m.subspan(a, std::max(a, e) - a), texts, spec.start, spec.end);
    // The highs stand for the pair here; the lows are not examined.
    const bool all_known =
        std::all_of(ir.ir_high.begin(), ir.ir_high.end(), [](const auto& h) { return h.has_value(); });
    if (a == 0 || all_known || attempt == 40) break;
    // The tries go 3, 12, 48, 192 days and so on. The count saturates instead of overflowing, and
    // a saturated count no longer fits in seconds, which sends the start to 0 and ends the loop.
    days = days > std::numeric_limits<int64_t>::max() / 4 ? std::numeric_limits<int64_t>::max()
                                                          : days * 4;
  }
  // The same slice the last try used, so the levels below rest on the same minutes as the ranges.
  const std::span<const OhlcBar> slice = c.bars_1m.subspan(a, std::max(a, e) - a);

  // While the minute stamped with the window's end still trades, the range is
  // that of the minutes before it, widened by the forming parent bar.
  const std::string_view end = spec.end;
  // The closing-minute treatment compares the end with a five-character time, so an end of another
  // length goes without it.
  const bool end_is_hhmm = end.size() == 5;
  IrLevelsByDate closing_levels;
  if (end_is_hhmm &&
      std::any_of(texts.begin(), texts.end(),
                  [&](const std::string& t) { return time_of_day(t) == end; })) {
    const auto end_minute = ct::parse_hhmm(end);
    // An end at minute 0 has no earlier minute in the same day, so no levels are calculated for
    // it.
    if (end_minute && *end_minute != 0) {
      const std::string prev = ct::format_hhmm(*end_minute - 1);
      // Zero-padded times compare correctly as text. For a window of 09:00 to 09:15 the levels
      // cover 09:00 to 09:14; when start and end are equal, the previous minute lies before the
      // start and no levels exist.
      if (std::string_view(prev) >= std::string_view(spec.start)) {
        closing_levels = calc_ir_by_date(slice, spec.start, prev);
      }
    }
  }

  for (size_t j = 0; j < after; ++j) {
    if (!c.buckets[j]) continue;
    const size_t b = *c.buckets[j];
    std::optional<double> h = ir.ir_high[b - *lo];
    std::optional<double> l = ir.ir_low[b - *lo];
    const std::string& text = c.window.texts[b];
    // Applies only during the first minute of the parent bar labelled with the window's end. With
    // an end of 09:15 on a 5-minute chart, seconds in 09:15 are widened live and those from 09:16
    // on take the calculated range.
    const bool closing_minute = h && end_is_hhmm && time_of_day(text) == end &&
                                platform::packed_time::minute_of_i14(c.seconds[j]) ==
                                    platform::packed_time::minute_of_i14(c.window.starts[b]);
    if (closing_minute) {
      const std::optional<LiveBar>& f = c.forming[j];
      // Without a forming bar the calculated range is withheld, since it would already include the
      // unfinished minute.
      if (!f) {
        h.reset();
        l.reset();
      } else if (const auto m = closing_levels.find(std::string_view(text).substr(0, 10));
                 m != closing_levels.end()) {
        // With an earlier high of 100 and a forming high of 105 the line shows 105; with a forming
        // high of 98 it stays at 100. The low mirrors this.
        h = f->high > m->second.ir_high ? f->high : m->second.ir_high;
        l = f->low < m->second.ir_low ? f->low : m->second.ir_low;
      } else {
        // The day has no levels from earlier minutes, so the forming bar alone makes up the range.
        h = f->high;
        l = f->low;
      }
    }
    if (h) highs[j] = {h, ValueState::Ok};
    if (l) lows[j] = {l, ValueState::Ok};
  }
  return {std::move(highs), std::move(lows)};
}

}  // namespace

// Empty when the number is not a valid packed time; callers must check this before using the
// result.
std::optional<DateTime> i14_to_utc(int64_t v) {
  return platform::packed_time::utc_of_i14(v);
}

// Packs the time as Japan time, the form used by the bar starts and the one-second rows.
int64_t utc_to_i14(const DateTime& utc) {
  return platform::packed_time::utc_to_jst_datetime_i14(utc);
}

// The text is cut to the minute and shifted to Japan time; the window comparisons rely on this.
std::string fmt_parent_dt(const DateTime& utc) {
  return std::string(
      ct::format_minute_label(ct::jst_from_unix_seconds(ct::to_unix_seconds(utc))).view());
}

// Rebuilds the run bar up to the run start from as few rows as it can. From 09:00 to 09:03:20 it
// gives the minutes 09:00, 09:01 and 09:02, then the seconds from 09:03:00. The packed run start
// must name the same instant as `to`.
std::vector<SubBar> build_prefix(std::span<const OhlcBar> bars_1m, const Bars1sSource& source,
                                 const DateTime& from, const DateTime& to,
                                 int64_t run_start_i14) {
  std::vector<SubBar> rows;
  const int64_t from_s = unix_of(from);
  const int64_t to_s = unix_of(to);
  // A run that starts exactly on its parent's opening has nothing before it, so the prefix is
  // empty.
  if (from_s >= to_s) return rows;
  int64_t cursor = from_s;
  const size_t first =
      static_cast<size_t>(std::partition_point(bars_1m.begin(), bars_1m.end(),
                                               [from_s](const OhlcBar& b) {
                                                 return unix_of(b.datetime) < from_s;
                                               }) -
                          bars_1m.begin());
  for (size_t i = first; i < bars_1m.size(); ++i) {
    const OhlcBar& m = bars_1m[i];
    const int64_t start = unix_of(m.datetime);
    const int64_t m_end = start + 60;
    // A minute that ends after the run start would bring in prices from after it, so it is left to
    // the seconds below.
    if (m_end > to_s) break;
    rows.push_back(SubBar{utc_to_i14(m.datetime), decimal::to_f64_or_zero(m.open),
                          decimal::to_f64_or_zero(m.high), decimal::to_f64_or_zero(m.low),
                          decimal::to_f64_or_zero(m.close), static_cast<double>(m.volume)});
    // The seconds resume after the last whole minute taken. If no minute bar was found, the cursor
    // is still at `from` and the entire stretch comes from seconds.
    cursor = std::max(cursor, m_end);
  }
  if (cursor < to_s) {
    for (const auto& bv :
         source.bars_with_volume(bars_1s::utc_ts_to_datetime_i14(cursor), run_start_i14)) {
      rows.push_back(sub_bar_of(bv));
    }
  }
  return rows;
}

namespace {

/// The live indicators of the conditions on the chart's own timeframe, each
/// with its classes. A PB-trend condition only adds its two background
/// classes: it has no live form.
std::vector<KeptIndicator> keep_indicators(std::span<const IndicatorCondition> conditions,
                                           uint32_t tf, std::vector<LiveClass>& classes) {
  std::vector<KeptIndicator> kept;
  uint64_t pb_count = 0;
  for (const IndicatorCondition& c : conditions) {
    // A condition without a timeframe counts as belonging to the chart's own.
    if (c.timeframe && *c.timeframe != tf) continue;
    std::string key = chart_line_id::condition_key(c, tf);
    const ic::CompiledCondition compiled = ic::compile(c, ic::Defaults::Backtest);
    if (compiled.is(cw::IndicatorKind::PbTrend)) {
      // Counts conditions and not classes, so a repeated PB-trend condition uses up a number even
      // though add_class drops its classes.
      ++pb_count;
      const std::string suffix = "#" + std::to_string(pb_count) + " ";
      const std::string period = std::to_string(compiled.period1);
      add_class(classes, chart_line_id::line_id(key, "bg_buy"),
                "PB BG " + suffix + "Buy(" + period + ")", LiveClassKind::Unsupported);
      add_class(classes, chart_line_id::line_id(key, "bg_sell"),
                "PB BG " + suffix + "Sell(" + period + ")", LiveClassKind::Unsupported);
      continue;
    }
    std::optional<LiveIndicator> indicator = LiveIndicator::try_new(compiled, tf);
    // A condition without a live form is skipped and leaves neither a class nor a line.
    if (!indicator) continue;
    KeptIndicator k{std::move(*indicator), std::move(key), {}, false};
    k.names = k.indicator.line_names();
    k.is_vwap = std::holds_alternative<live_value::Vwap>(k.indicator.state);
    for (size_t slot = 0; slot < 4; ++slot) {
      if (k.names[slot]) {
        add_class(classes, chart_line_id::line_id(k.key, kSlotWords[slot]), *k.names[slot],
                  LiveClassKind::Live);
      }
    }
    kept.push_back(std::move(k));
  }
  return kept;
}

/// The classes of the HL band, static over the chunk, and of the
/// opening-range windows.
void add_band_and_ir_classes(const LiveSeriesOptions& options, uint32_t tf,
                             std::span<const IrSpec> ir_specs, std::vector<LiveClass>& classes) {
  // An absent length and a length of zero both mean no band. The band gets classes here but no
  // lines in the output.
  if (options.hl_band_length && *options.hl_band_length != 0) {
    const uint64_t len = *options.hl_band_length;
    const std::string key = chart_line_id::hlband_condition_key(tf, len);
    add_class(classes, chart_line_id::line_id(key, "high"),
              "HLBand High(" + std::to_string(len) + ")", LiveClassKind::Static);
    add_class(classes, chart_line_id::line_id(key, "low"),
              "HLBand Low(" + std::to_string(len) + ")", LiveClassKind::Static);
  }
  // The ids are built as in add_default_lines, which is what links a class to its line.
  for (const IrSpec& s : ir_specs) {
    add_class(classes, chart_line_id::line_id(s.key, "high"), s.high_name, LiveClassKind::Live);
    add_class(classes, chart_line_id::line_id(s.key, "low"), s.low_name, LiveClassKind::Live);
  }
}

/// Every line of `n` seconds, first with its default values: the
/// indicators' slots, then each window's high and low.
void add_default_lines(std::span<const KeptIndicator> kept, std::span<const IrSpec> ir_specs,
                       size_t n, std::vector<LiveLine>& lines) {
  // This order is a contract: fill_indicator_lines walks the same named slots and hands back the
  // index where the window lines begin, high before low.
  for (const KeptIndicator& k : kept) {
    for (size_t slot = 0; slot < 4; ++slot) {
      if (k.names[slot]) {
        lines.push_back(LiveLine{chart_line_id::line_id(k.key, kSlotWords[slot]), *k.names[slot],
                                 fill(n, ValueState::BeforeStart)});
      }
    }
  }
  for (const IrSpec& s : ir_specs) {
    lines.push_back(LiveLine{chart_line_id::line_id(s.key, "high"), s.high_name,
                             fill(n, ValueState::BeforeStart)});
    lines.push_back(LiveLine{chart_line_id::line_id(s.key, "low"), s.low_name,
                             fill(n, ValueState::BeforeStart)});
  }
}

/// The window of parent bars the live values are driven over: from far
/// enough back for every indicator's warm-up (a VWAP from its reset) to the
/// chunk's end.
struct WarmWindow {
  DateTime run_time;
  int64_t to_utc = 0;
  /// The parent holding the run start, the end of the chunk's parents, and
  /// the first parent of the window.
  size_t k_run = 0;
  // This, k_run and warm index the full parent list, whereas b0 and the buckets index the window;
  // subtract warm to go from the first to the second.
  size_t k_end = 0;
  size_t warm = 0;
  Window window;
  // The packed time at which the window's last parent bar ends.
  int64_t window_end = 0;
  /// The window's parent of the first output second.
  size_t b0 = 0;
};

// Checks the times and the parent range before slicing, and reports a failure as a message instead
// of a window. On success the window is not empty and b0 lies within it.
std::expected<WarmWindow, std::string> warm_window(std::span<const OhlcBar> parents,
                                                   const LiveSeriesOptions& options,
                                                   std::span<const IndicatorCondition> conditions,
                                                   std::span<const KeptIndicator> kept,
                                                   int64_t emit_from, uint32_t tf) {
  if (parents.empty()) return std::unexpected("親足列が空です");
  const std::optional<DateTime> run_time = i14_to_utc(options.run_start_i14);
  const std::optional<DateTime> to_time = i14_to_utc(options.to_i14);
  if (!run_time || !to_time) {
    return std::unexpected("時刻が不正です (run_start=" + std::to_string(options.run_start_i14) +
                           " to=" + std::to_string(options.to_i14) + ")");
  }
  WarmWindow w;
  w.run_time = *run_time;
  const int64_t run_utc = unix_of(*run_time);
  w.to_utc = unix_of(*to_time);
  // For 5-minute parents at 09:00, 09:05 and 09:10 and a run start of 09:07 the count is 2, so
  // k_run is 1, the 09:05 bar.
  const size_t run_count = count_at_or_before(parents, run_utc);
  if (run_count == 0) return std::unexpected("再生開始を含む親足がありません（データ先頭より前）");
  w.k_run = run_count - 1;
  // A parent starting exactly at the chunk's end is not part of the chunk.
  w.k_end = count_before(parents, w.to_utc);
  if (w.k_end == 0) return std::unexpected("chunk の範囲に親足がありません");
  // A negative lookback is raised to 0 first, since it would become a huge number as unsigned.
  const auto lookback = static_cast<uint64_t>(
      std::max<int64_t>(0, models::trading_rules::chart_indicator_lookback_bars(conditions)));
  // For k_run = 500 and a lookback of 200 the window starts at 300; a lookback of 500 or more
  // starts it at the first parent without wrapping below zero.
  w.warm = w.k_run > lookback ? w.k_run - static_cast<size_t>(lookback) : 0;
  for (const KeptIndicator& k : kept) {
    if (!k.is_vwap) continue;
    const auto& vwap = std::get<live_value::Vwap>(k.indicator.state);
    // A reset can only move the start further back, so the other indicators keep their full
    // lookback.
    w.warm = std::min(w.warm, vwap_origin(parents, w.k_run, vwap.reset_text));
  }
  // Guards the subtraction in the next step and ensures that the window holds at least one bar.
  if (w.warm >= w.k_end) {
    return std::unexpected("起点(" + std::to_string(w.warm) + ")が chunk 末尾(" +
                           std::to_string(w.k_end) + ")より後ろです");
  }
  w.window = window_of(parents.subspan(w.warm, w.k_end - w.warm));
  // The next parent's start is preferred to start plus timeframe because trading breaks can lie
  // between them; the arithmetic serves the last bar of the data.
  w.window_end =
      w.k_end < parents.size()
          ? utc_to_i14(parents[w.k_end].datetime)
          : bars_1s::utc_ts_to_datetime_i14(unix_of(parents.back().datetime) + int64_t{tf} * 60);
  const std::optional<size_t> b0 =
      live_value::bucket_index_of(w.window.starts, w.window_end, emit_from);
  // Output that begins outside the window is refused as a whole, because the rows could not be
  // tied to a parent bar.
  if (!b0) {
    return std::unexpected(
        "chunk の先頭に対応する親足がありません（範囲より前 / データ末尾を越えた）");
  }
  w.b0 = *b0;
  return w;
}

/// The indicators' lines over the output seconds `[before, before + after)`;
/// the index of the first line after them. Without volumes in the seconds a
/// VWAP has none to show.
size_t fill_indicator_lines(std::span<const KeptIndicator> kept, const LiveChunkOut& driven,
                            bool no_volume, size_t before, size_t after,
                            std::vector<LiveLine>& lines) {
  size_t line_at = 0;
  for (size_t k = 0; k < kept.size(); ++k) {
    const std::vector<LiveValues>& values = driven.values[k];
    for (size_t slot = 0; slot < 4; ++slot) {
      // An unnamed slot was given no line, so line_at must not advance for it.
      if (!kept[k].names[slot]) continue;
      LiveLine& line = lines[line_at++];
      for (size_t j = 0; j < after; ++j) {
        // Writing starts at `before`, so seconds ahead of the first output second keep their
        // BeforeStart state.
        Value& v = line.values[before + j];
        // Replaces even a calculated value, because one made without volumes has no meaning.
        if (no_volume && kept[k].is_vwap) {
          v = {std::nullopt, ValueState::NoVolume};
          continue;
        }
        const LiveValues& lv = values[j];
        const std::optional<double>& x = slot == 0   ? lv.line1
                                         : slot == 1 ? lv.line2
                                         : slot == 2 ? lv.line3
                                                     : lv.hist;
        // A missing value here means that the indicator has not yet seen enough bars.
        v = x ? Value{x, ValueState::Ok} : Value{std::nullopt, ValueState::Warmup};
      }
    }
  }
  return line_at;
}

}  // namespace

LiveSeriesOut build_live_series(std::span<const OhlcBar> parents, std::span<const OhlcBar> bars_1m,
                                const Bars1sSource& source, const LiveSeriesOptions& options) {
  LiveSeriesOut out;
  const uint32_t tf = options.timeframe_minutes;
  // No filter is treated as an empty list of conditions; opening-range and band classes can still
  // arise from the options.
  const std::span<const IndicatorCondition> conditions =
      options.indicator_filter ? std::span<const IndicatorCondition>(*options.indicator_filter)
                               : std::span<const IndicatorCondition>{};

  // The chunk.
  const std::vector<bars_1s::BarWithVolume> chunk =
      source.bars_with_volume(options.from_i14, options.to_i14);
  const size_t n = chunk.size();
  out.bar_i14.reserve(n);
  for (const auto& [bar, volume] : chunk) out.bar_i14.push_back(bar.datetime_i);

  // Opening-range windows.
  const std::vector<IrSpec> ir_specs = ir_specs_of(options, conditions);

  // Laid out before the time checks, so that a failing chunk still describes its lines; the kept
  // order also fixes the order of the driven values.
  std::vector<KeptIndicator> kept = keep_indicators(conditions, tf, out.classes);
  add_band_and_ir_classes(options, tf, ir_specs, out.classes);
  add_default_lines(kept, ir_specs, n, out.lines);
  out.forming.assign(n, std::nullopt);
  out.bucket_start_i14.assign(n, std::nullopt);

  const auto fail = [&](std::string message) {
    // Moves the result out, so its return value must be returned at once and `out` not used
    // afterwards.
    out.error = std::move(message);
    return std::move(out);
  };

  // The first output second.
  const int64_t emit_from = std::max(options.from_i14, options.run_start_i14);
  // If the run starts at the fourth of ten seconds, before is 3 and after is 7.
  const size_t before =
      static_cast<size_t>(std::partition_point(out.bar_i14.begin(), out.bar_i14.end(),
                                               [emit_from](int64_t t) { return t < emit_from; }) -
                          out.bar_i14.begin());
  const size_t after = n - before;
  // A chunk wholly before the run start, or without seconds, is a normal result with default
  // values and no error.
  if (after == 0) return out;

  auto warmed = warm_window(parents, options, conditions, kept, emit_from, tf);
  if (!warmed) return fail(std::move(warmed.error()));
  const DateTime& run_time = warmed->run_time;
  const int64_t to_utc = warmed->to_utc;
  const size_t k_run = warmed->k_run;
  const size_t k_end = warmed->k_end;
  const size_t warm = warmed->warm;
  // A reference into `warmed`, which must stay alive and unmoved while the driver and the range
  // lines read the window.
  const Window& window = warmed->window;
  const int64_t window_end = warmed->window_end;
  const size_t b0 = warmed->b0;

  // Rows: the chunk from the start of the first output second's parent
  // bar (or from the run start in the run bar), and the run bar before it.
  const size_t r = k_run - warm;
  // In the run bar the rows begin at the run start, because the prefix already covers the bar up
  // to there; beginning at the bar's opening would count those trades twice. In a later bar they
  // begin at its opening.
  const int64_t first = b0 == r ? options.run_start_i14 : window.starts[b0];
  std::vector<SubBar> rows;
  // A chunk can begin in the middle of a parent bar. Its earlier seconds are fetched so that the
  // forming high, low and volume cover the bar so far.
  if (first < options.from_i14) {
    for (const auto& bv : source.bars_with_volume(first, options.from_i14)) {
      rows.push_back(sub_bar_of(bv));
    }
  }
  for (const auto& bv : chunk) {
    // Drops seconds ahead of the first row, such as those before the run start when the chunk
    // begins earlier.
    if (bv.first.datetime_i >= first) rows.push_back(sub_bar_of(bv));
  }
  const std::optional<DateTime> run_bar_time = i14_to_utc(window.starts[r]);
  // If the bar's start cannot be converted, the run time stands in for it, and equal bounds give
  // an empty prefix.
  const std::vector<SubBar> prefix = build_prefix(bars_1m, source, run_bar_time.value_or(run_time),
                                                  run_time, options.run_start_i14);

  // Live values.
  std::vector<LiveIndicator> indicators;
  // The driver works on copies, in the order of `kept`, so the names and VWAP flags there still
  // match the values by index.
  indicators.reserve(kept.size());
  for (const KeptIndicator& k : kept) indicators.push_back(k.indicator);
  LiveChunkInput input;
  input.datetimes = window.texts;
  input.highs = window.highs;
  input.lows = window.lows;
  input.closes = window.closes;
  input.volumes = window.volumes;
  input.bucket_starts = window.starts;
  input.prefix = prefix;
  input.seconds = rows;
  input.end = window_end;
  input.committed = 0;
  input.start = options.run_start_i14;
  input.emit_from = emit_from;
  LiveChunkOut driven = live_values_for_chunk(indicators, input);
  // The loops below index the driven output by the number of output seconds, so a different count
  // must stop here instead of being read out of range.
  if (driven.forming.size() != after) {
    return fail("driver の出力本数 " + std::to_string(driven.forming.size()) +
                " が chunk の出力対象 " + std::to_string(after) + " と一致しません");
  }

  // Indicator lines.
  size_t line_at = fill_indicator_lines(kept, driven, source.version < 2, before, after, out.lines);

  // The parent bar of every output second.
  std::vector<std::optional<size_t>> buckets(after);
  for (size_t j = 0; j < after; ++j) {
    // Empty when a second belongs to no parent bar of the window; its range then stays at Warmup
    // and its bucket start stays unset.
    buckets[j] = live_value::bucket_index_of(window.starts, window_end, out.bar_i14[before + j]);
  }

  // Opening-range lines.
  const IrContext ir_context{bars_1m, window, buckets,
                             std::span<const int64_t>(out.bar_i14).subspan(before),
                             driven.forming, to_utc};
  for (const IrSpec& spec : ir_specs) {
    // The windows are taken in the order in which their lines were added, and line_at moves on by
    // two for each.
    auto [highs, lows] = ir_values(ir_context, spec);
    std::copy(highs.begin(), highs.end(), out.lines[line_at++].values.begin() + before);
    std::copy(lows.begin(), lows.end(), out.lines[line_at++].values.begin() + before);
  }

  // The full outcome.
  for (size_t j = 0; j < after; ++j) {
    // The forming bars are moved out only now because the range lines above still read them.
    out.forming[before + j] = std::move(driven.forming[j]);
    if (buckets[j]) out.bucket_start_i14[before + j] = window.starts[*buckets[j]];
  }
  // The window has at least one bar once warm_window has succeeded, so front() is valid.
  out.origin_i14 = window.starts.front();
  // Counts the warm-up parents too, not just those the chunk touches.
  out.parent_count = k_end - warm;
  return out;
}

}  // namespace zu225_vavivavu::engine::indicators::live_series
