/*
 * Turns series keys into indicator lines with one entry per trading day. Parameters go through
 * check, key_for builds a key with defaults filled in, and prepare_series_into first prices the
 * work and then calls compute for the keys the table lacks. Indicators on a timeframe are computed
 * over bars and read at each day's anchor bar, while AvgDayRange and Ir produce day entries
 * directly. The rows, dates and anchors must run in parallel, because one index stands for the
 * same day in them. A value that cannot be given is an empty optional, never a zero.
 */
#include "zu225_vavivavu/models/day_series.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "zu225_vavivavu/models/hlband.hpp"
#include "zu225_vavivavu/models/indicators.hpp"

namespace zu225_vavivavu::models::day_series {

namespace ct = platform::civil_time;
namespace ind = models::indicators;
using platform::civil_time::Date;
using platform::result::fail;

namespace {

constexpr size_t kMaxKeys = 20;
// Counted in weight times rows and shared by the whole table. Rci with period 100 over 500,000
// bars costs exactly 50,000,000 and still passes, since only a larger sum is refused.
constexpr uint64_t kCostBudget = 50'000'000;
// Japan keeps no summer time, so one fixed offset serves for any date.
constexpr int64_t kJstOffsetSeconds = 9 * 3600;
constexpr int64_t kSecondsPerDay = 86'400;

using I = Indicator;

// After the name and label come the default, the smallest and the largest value: 20, 2 and 200
// here. Both ends are allowed.
constexpr ParamSpec kAvgDayRangeParams[] = {{"period", "日数", 20, 2, 200, false}};
constexpr ParamSpec kSmaParams[] = {{"period", "本数", 25, 2, 400, false}};
constexpr ParamSpec kEmaParams[] = {{"period", "本数", 12, 2, 400, false}};
constexpr ParamSpec kRsiParams[] = {{"period", "本数", 9, 2, 400, false}};
constexpr ParamSpec kRciParams[] = {{"period", "本数", 9, 2, 200, false}};
constexpr ParamSpec kMacdParams[] = {{"fast", "短期", 12, 2, 400, false},
                                     {"slow", "長期", 26, 2, 400, false},
                                     {"signal", "シグナル", 9, 2, 400, false}};
constexpr ParamSpec kStcParams[] = {{"k", "%K", 13, 2, 100, false},
                                    {"d", "%D", 5, 2, 100, false},
                                    {"slowing", "平滑", 4, 1, 50, false}};
// Minutes after midnight in Japan: the defaults 540 and 570 are 09:00 and 09:30, and the limits
// 525 and 945 are 08:45 and 15:45.
constexpr ParamSpec kIrParams[] = {{"start", "開始", 540, 525, 945, true},
                                   {"end", "終了", 570, 525, 945, true}};
constexpr ParamSpec kHlBandParams[] = {{"length", "本数", 7, 2, 100, false}};
constexpr ParamSpec kPbTrendParams[] = {{"pb_length", "PB 長さ", 7, 2, 100, false}};

// The span only views the constant arrays above, which live as long as the program.
struct IndicatorInfo {
  std::span<const ParamSpec> params;
  size_t lines;
  bool needs_timeframe;
};

// Entries must stand in the order of the Indicator enumerators, because info_of uses the enum
// value as the index. The line count must equal the number of lines compute returns for that
// indicator; it also sizes the empty results.
constexpr std::array<IndicatorInfo, day_columns::kIndicatorCount> kInfo = {{
    {kAvgDayRangeParams, 3, false},
    {kSmaParams, 1, true},
    {kEmaParams, 1, true},
    {kRsiParams, 1, true},
    {kRciParams, 1, true},
    {kMacdParams, 3, true},
    {kStcParams, 3, true},
    {kIrParams, 4, false},
    {kHlBandParams, 2, true},
    {kPbTrendParams, 4, true},
}};

const IndicatorInfo* info_of(Indicator indicator) {
  const auto i = static_cast<size_t>(indicator);
  // A value outside the table gives null, which the callers turn into no parameters, no timeframe
  // and no lines.
  return i < kInfo.size() ? &kInfo[i] : nullptr;
}

const ParamSpec* spec_of(Indicator indicator, std::string_view name) {
  for (const ParamSpec& s : param_specs(indicator)) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// An overflow gives the largest value, which is above the budget and so refused. A wrapped sum
// could come out small and let a huge request through.
uint64_t add_saturating(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<uint64_t>::max() : out;
}

uint64_t mul_saturating(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<uint64_t>::max() : out;
}

// The length in thirties, a started thirty counting whole.
uint64_t thirties_up(uint64_t length) {
  // 30 gives 1, 31 gives 2 and 0 gives 0.
  return length / 30 + (length % 30 != 0 ? 1 : 0);
}

std::string pair_message(std::string_view rule, std::string_view first, uint32_t first_value,
                         std::string_view second, uint32_t second_value) {
  return std::string(rule) + "（" + std::string(first) + " " + std::to_string(first_value) + " / " +
         std::string(second) + " " + std::to_string(second_value) + "）";
}

std::vector<double> highs_of(std::span<const OhlcBar> bars) {
  std::vector<double> out;
  out.reserve(bars.size());
  for (const OhlcBar& b : bars) out.push_back(to_f64(b.high));
  return out;
}

std::vector<double> lows_of(std::span<const OhlcBar> bars) {
  std::vector<double> out;
  out.reserve(bars.size());
  for (const OhlcBar& b : bars) out.push_back(to_f64(b.low));
  return out;
}

std::vector<double> closes_of(std::span<const OhlcBar> bars) {
  std::vector<double> out;
  out.reserve(bars.size());
  for (const OhlcBar& b : bars) out.push_back(to_f64(b.close));
  return out;
}

// Entry i of the result is entry i - 1 of the band: a day compares with the
// bars before its own.
Line shifted_by_one(Line band) {
  // An empty band has no last or front element to touch. Otherwise the length stays and the last
  // value drops out: a, b, c becomes empty, a, b. Moving from the back keeps an entry from being
  // overwritten before it is read.
  if (band.empty()) return band;
  std::move_backward(band.begin(), band.end() - 1, band.end());
  band.front().reset();
  return band;
}

// The closes must belong to the bars one to one, since highs and lows are taken from the bars and
// passed beside them. The order of the returned lines is part of the contract: SeriesTable::value
// picks a line by its position.
Lines compute_bars(Indicator indicator, const BarsSource& source, const Params& params) {
  const auto p = [&](std::string_view name) -> uint64_t { return param(indicator, params, name); };
  const std::span<const double> closes = source.closes;
  switch (indicator) {
    case I::Sma:
      return {ind::calc_sma(closes, p("period"))};
    case I::Ema:
      return {ind::calc_ema(closes, p("period"))};
    case I::Rsi:
      return {ind::calc_rsi(closes, p("period"))};
    case I::Rci:
      return {ind::calc_rci(closes, p("period"))};
    case I::Macd: {
      ind::MacdSeries m = ind::calc_macd(closes, p("fast"), p("slow"), p("signal"));
      return {std::move(m.macd), std::move(m.signal), std::move(m.histogram)};
    }
    case I::Stc: {
      const std::vector<double> highs = highs_of(source.bars);
      const std::vector<double> lows = lows_of(source.bars);
      ind::StochasticSeries s =
          ind::calc_stochastic(highs, lows, closes, p("k"), p("d"), p("slowing"));
      return {std::move(s.k), std::move(s.d), std::move(s.slow_d)};
    }
    case I::HlBand: {
      const std::vector<double> highs = highs_of(source.bars);
      const std::vector<double> lows = lows_of(source.bars);
      models::hlband::HlBandValues b = models::hlband::calc_hlband(highs, lows, p("length"));
      return {shifted_by_one(std::move(b.upper)), shifted_by_one(std::move(b.lower))};
    }
    case I::PbTrend: {
      const std::vector<double> highs = highs_of(source.bars);
      const std::vector<double> lows = lows_of(source.bars);
      ind::PbTrendResult r = ind::calc_pb_trend(highs, lows, p("pb_length"));
      const size_t n = r.trend.size();
      // The trend sets the length of the four lines. A shorter peak, bottom or wave list reads as
      // having no value at its missing end.
      Lines out(4, Line(n));
      for (size_t i = 0; i < n; ++i) {
        const std::optional<double> peak = i < r.last_peak.size() ? r.last_peak[i] : std::nullopt;
        const std::optional<double> bottom =
            i < r.last_bottom.size() ? r.last_bottom[i] : std::nullopt;
        const std::optional<double> wave = i < r.wave.size() ? r.wave[i] : std::nullopt;
        out[0][i] = trend_class(r.trend[i]);
        out[1][i] = peak;
        out[2][i] = bottom;
        out[3][i] = wave_class(wave, peak.has_value() || bottom.has_value());
      }
      return out;
    }
    case I::AvgDayRange:
    case I::Ir:
      break;
  }
  // Reached for indicators that do not work on bars. They get the right number of lines without
  // entries, which SeriesTable::value reads as no value.
  return Lines(line_count(indicator));
}

// The high, low and latest close of the bars of one Japan date in the window.
struct IrDay {
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  int64_t time = 0;  // UTC seconds of the bar that gave the close
};

// Groups the minute bars by Japan date first and then picks the dates asked for. Bars on a date
// that is not in the list are gathered but never appear in the result.
Lines compute_ir(const MinuteBarsSource& source, const Params& params) {
  const int64_t start = param(I::Ir, params, "start");
  const int64_t end = param(I::Ir, params, "end");
  std::map<Date, IrDay> by_date;
  // Bars come in time order, so one date's bars follow each other and the
  // map is searched once per date, not once per bar.
  int64_t current_day = std::numeric_limits<int64_t>::min();
  IrDay* current = nullptr;
  for (const OhlcBar& b : source.bars_1m) {
    const int64_t utc = ct::to_unix_seconds(b.datetime);
    const int64_t jst = utc + kJstOffsetSeconds;
    // Rounds down for times before 1970 too. For -1 the result is day -1 and minute 1439; plain
    // division would give day 0 and no valid minute of the day.
    const int64_t day =
        jst >= 0 ? jst / kSecondsPerDay : (jst - kSecondsPerDay + 1) / kSecondsPerDay;
    const int64_t minute = (jst - day * kSecondsPerDay) / 60;
    // Both ends belong to the window, so an end of 570 still takes the 09:30 bar, and an equal
    // start and end leave a single minute.
    if (minute < start || minute > end) continue;
    const double high = to_f64(b.high);
    const double low = to_f64(b.low);
    const double close = to_f64(b.close);
    if (day != current_day || current == nullptr) {
      // A date that turns up again finds its old entry and is merged into it. The pointer kept
      // across bars stays good because inserting into a std::map does not move its elements.
      const auto [it, inserted] = by_date.try_emplace(ct::date_from_days(day));
      current = &it->second;
      current_day = day;
      if (inserted) {
        *current = IrDay{high, low, close, utc};
        continue;
      }
    }
    current->high = std::max(current->high, high);
    current->low = std::min(current->low, low);
    // Of two bars with the same time, the later one in the list gives the close.
    if (utc >= current->time) {
      current->close = close;
      current->time = utc;
    }
  }
  const size_t n = source.dates.size();
  Lines out(4, Line(n));
  for (size_t i = 0; i < n; ++i) {
    const Result<Date> date = ct::parse_date(source.dates[i]);
    // A date that cannot be parsed, or has no bar in the window, keeps four empty entries and is
    // not an error.
    if (!date) continue;
    const auto it = by_date.find(*date);
    if (it == by_date.end()) continue;
    const IrDay& d = it->second;
    out[0][i] = d.high;
    out[1][i] = d.low;
    out[2][i] = d.high - d.low;
    out[3][i] = d.close;
  }
  return out;
}

// What a preparation keeps of one timeframe for every key that uses it.
struct TimeframeData {
  // The closes match the bars of the timeframe by index, and the anchors hold one bar index per
  // day, or nothing where a day has no bar to read.
  std::vector<double> closes;
  std::vector<std::optional<size_t>> anchors;
};

// The lines over bars read at each day's anchor bar.
Lines to_days(const Lines& bar_lines, std::span<const std::optional<size_t>> anchors, size_t days) {
  Lines out;
  out.reserve(bar_lines.size());
  for (const Line& line : bar_lines) {
    Line day_line(days);
    for (size_t d = 0; d < days && d < anchors.size(); ++d) {
      // With anchors 4, none, 9 the days read entry 4, nothing and entry 9 of the line. A day
      // beyond the anchors, or an anchor beyond the line, stays empty.
      if (anchors[d] && *anchors[d] < line.size()) day_line[d] = line[*anchors[d]];
    }
    out.push_back(std::move(day_line));
  }
  return out;
}

// The number of rows a key is charged for. Missing bars count as 0 here, as the preparation
// refuses such a key later with its own message. AvgDayRange also counts as 0 and so uses none of
// the budget.
uint64_t rows_of(const SeriesKey& key, const SeriesInputs& inputs) {
  if (needs_timeframe(key.indicator)) {
    if (!key.tf) return 0;
    const auto it = inputs.by_timeframe.find(*key.tf);
    return it == inputs.by_timeframe.end() ? 0 : it->second.size();
  }
  if (key.indicator == I::Ir) return inputs.bars_1m.size();
  return 0;
}

}  // namespace

std::span<const ParamSpec> param_specs(Indicator indicator) {
  const IndicatorInfo* info = info_of(indicator);
  return info == nullptr ? std::span<const ParamSpec>{} : info->params;
}

bool needs_timeframe(Indicator indicator) {
  const IndicatorInfo* info = info_of(indicator);
  return info != nullptr && info->needs_timeframe;
}

size_t line_count(Indicator indicator) {
  const IndicatorInfo* info = info_of(indicator);
  return info == nullptr ? 0 : info->lines;
}

// Only given parameters are tested against their range, but the pair rules below also see the
// defaults. For Macd, a slow of 10 given alone is within 2 to 400 and still fails, because fast
// defaults to 12.
Result<void> check(Indicator indicator, const Params& params) {
  for (const auto& [name, value] : params) {
    const ParamSpec* s = spec_of(indicator, name);
    if (s == nullptr) return fail("知らないパラメータです: " + name);
    if (value < s->min || value > s->max) {
      return fail(std::string(s->label) + " は " + std::to_string(s->min) + " 〜 " +
                  std::to_string(s->max) + " の間です（渡されたのは " + std::to_string(value) +
                  "）");
    }
  }
  if (indicator == I::Macd) {
    const uint32_t fast = param(indicator, params, "fast");
    const uint32_t slow = param(indicator, params, "slow");
    if (fast >= slow) {
      return fail(pair_message("短期は長期より小さくしてください", "fast", fast, "slow", slow));
    }
  }
  if (indicator == I::Ir) {
    const uint32_t start = param(indicator, params, "start");
    const uint32_t end = param(indicator, params, "end");
    // Equal values are fine here, unlike the Macd pair, because a window of one minute still holds
    // a bar.
    if (start > end) {
      return fail(pair_message("開始は終了より後にしないでください", "start", start, "end", end));
    }
  }
  return {};
}

// Walks the known parameters and not the given ones, so the result is complete and unknown names
// drop out. Ranges are not tested; check has to run before. Keys built from the result are equal
// whether a default was written out or not.
Params filled(Indicator indicator, const Params& params) {
  Params out;
  for (const ParamSpec& s : param_specs(indicator)) {
    const auto it = params.find(std::string(s.name));
    out.emplace(std::string(s.name), it == params.end() ? s.default_value : it->second);
  }
  return out;
}

// A given value wins over the default. A name the indicator does not know gives 0 and no error, so
// the names used in this code must match the tables above letter for letter.
uint32_t param(Indicator indicator, const Params& params, std::string_view name) {
  for (const auto& [given, value] : params) {
    if (given == name) return value;
  }
  const ParamSpec* s = spec_of(indicator, name);
  return s == nullptr ? 0 : s->default_value;
}

// A rough cost per row for the budget, relative to a plain average at 1. The default Stc gives (13
// + 5 + 4) / 10 + 1 = 3 in whole numbers, and HlBand with length 100 gives 2 + 4 = 6.
uint64_t weight(Indicator indicator, const Params& params) {
  const auto p = [&](std::string_view name) -> uint64_t { return param(indicator, params, name); };
  switch (indicator) {
    case I::Rci:
      return p("period");
    case I::Macd:
      return 3;
    case I::Stc:
      return (p("k") + p("d") + p("slowing")) / 10 + 1;
    case I::HlBand:
      return 2 + thirties_up(p("length"));
    case I::PbTrend:
      return 6 + thirties_up(p("pb_length"));
    case I::AvgDayRange:
    case I::Sma:
    case I::Ema:
    case I::Rsi:
    case I::Ir:
      break;
  }
  return 1;
}

// A missing key, line or day gives the same empty answer as a day without a value, so callers
// cannot tell these cases apart.
std::optional<double> SeriesTable::value(const SeriesKey& key, size_t line, size_t day) const {
  const auto it = series.find(key);
  if (it == series.end() || line >= it->second.size()) return std::nullopt;
  const Line& values = it->second[line];
  return day < values.size() ? values[day] : std::nullopt;
}

// The kind of source has to fit the indicator. A wrong one is not reported: the result has the
// usual number of lines, but they hold no entries.
Lines compute(Indicator indicator, const Source& source, const Params& params) {
  if (indicator == I::AvgDayRange) {
    const auto* s = std::get_if<DayRowsSource>(&source);
    if (s == nullptr) return Lines(line_count(indicator));
    const uint32_t period = param(indicator, params, "period");
    return {avg_range(s->rows, period, RangeSession::Day),
            avg_range(s->rows, period, RangeSession::Night),
            avg_range(s->rows, period, RangeSession::All)};
  }
  if (indicator == I::Ir) {
    const auto* s = std::get_if<MinuteBarsSource>(&source);
    if (s == nullptr) return Lines(line_count(indicator));
    return compute_ir(*s, params);
  }
  const auto* s = std::get_if<BarsSource>(&source);
  if (s == nullptr) return Lines(line_count(indicator));
  return compute_bars(indicator, *s, params);
}

std::optional<SeriesKey> key_for(const DayColumn& column, const Params& params,
                                 std::optional<uint32_t> tf) {
  if (!column.indicator) return std::nullopt;
  const Indicator indicator = *column.indicator;
  SeriesKey key;
  key.indicator = indicator;
  key.params = filled(indicator, params);
  // The timeframe is copied as it stands, even when missing; prepare_series_into refuses such a
  // key. For other indicators it is dropped, so it cannot split one series into two keys.
  if (needs_timeframe(indicator)) {
    key.tf = tf;
    key.at = ReadAt::DayClose;
  }
  return key;
}

// Adds to a table that may already hold series. Keys found there are neither computed nor charged
// again, so a later call pays only for what is new.
Result<void> prepare_series_into(const std::set<SeriesKey>& keys,
                                 std::span<const DayFeatureRow> rows, const SeriesInputs& inputs,
                                 SeriesTable& table) {
  if (keys.size() > kMaxKeys) {
    return fail("計算する列が多すぎます（" + std::to_string(keys.size()) + " 種類・上限 " +
                std::to_string(kMaxKeys) + "）");
  }
  // The price is settled before any computing starts, so a request that is too heavy costs almost
  // nothing to refuse. Earlier calls count too: 30,000,000 already spent plus 25,000,000 new is
  // over the budget.
  uint64_t cost = 0;
  for (const SeriesKey& key : keys) {
    if (table.series.contains(key)) continue;
    cost = add_saturating(cost,
                          mul_saturating(weight(key.indicator, key.params), rows_of(key, inputs)));
  }
  const uint64_t total = add_saturating(cost, table.cost);
  if (total > kCostBudget) {
    return fail("この組み合わせは重すぎます（足種を粗くするか、本数を減らしてください）");
  }
  table.cost = total;

  const size_t days = rows.size();
  std::map<uint32_t, TimeframeData> timeframes;
  for (const SeriesKey& key : keys) {
    if (table.series.contains(key)) continue;
    Lines lines;
    if (needs_timeframe(key.indicator)) {
      if (!key.tf) {
        return fail(std::string(day_columns::indicator_name(key.indicator)) + " は足種が要ります");
      }
      const auto bars = inputs.by_timeframe.find(*key.tf);
      if (bars == inputs.by_timeframe.end()) {
        return fail(std::to_string(*key.tf) + " 分足のデータがありません");
      }
      auto [it, inserted] = timeframes.try_emplace(*key.tf);
      TimeframeData& data = it->second;
      // Closes and anchors are worked out for the first key of a timeframe and reused by the
      // others. The map outlives the loop, so the views passed to compute stay valid.
      if (inserted) {
        data.closes = closes_of(bars->second);
        data.anchors = anchor_index(bars->second, inputs.anchors);
      }
      lines = to_days(compute(key.indicator, BarsSource{bars->second, data.closes}, key.params),
                      data.anchors, days);
    } else if (key.indicator == I::Ir) {
      if (inputs.bars_1m.empty()) return fail("1 分足がありません");
      lines = compute(key.indicator, MinuteBarsSource{inputs.bars_1m, inputs.dates}, key.params);
      // These lines have one entry per date in the inputs. Resizing gives them one per row like
      // the other series, and any added entries are empty.
      for (Line& line : lines) line.resize(days);
    } else {
      lines = compute(key.indicator, DayRowsSource{rows}, key.params);
    }
    table.series.emplace(key, std::move(lines));
  }
  return {};
}

Result<SeriesTable> prepare_series(const std::set<SeriesKey>& keys,
                                   std::span<const DayFeatureRow> rows,
                                   const SeriesInputs& inputs) {
  SeriesTable table;
  // On failure the local table is dropped with whatever it had gathered, so the caller gets a
  // complete table or an error.
  if (Result<void> r = prepare_series_into(keys, rows, inputs, table); !r) {
    return fail(std::move(r.error()));
  }
  return table;
}

// Finds, for each day, the last bar that starts at or before its anchor time. The bars must be
// sorted by time, because the search is binary.
std::vector<std::optional<size_t>> anchor_index(std::span<const OhlcBar> bars,
                                                std::span<const std::optional<DateTime>> anchors) {
  std::vector<std::optional<size_t>> out(anchors.size());
  for (size_t d = 0; d < anchors.size(); ++d) {
    if (!anchors[d]) continue;
    const DateTime& t = *anchors[d];
    const auto after =
        std::upper_bound(bars.begin(), bars.end(), t,
                         [](const DateTime& a, const OhlcBar& b) { return a < b.datetime; });
    // With bars at 9:00, 9:05 and 9:10, an anchor of 9:07 has two bars not after it and gives
    // index 1, as does 9:05 itself. An anchor before 9:00 counts none and stays empty.
    const auto count = static_cast<size_t>(after - bars.begin());
    if (count > 0) out[d] = count - 1;
  }
  return out;
}

// The average for a day is taken over days before it, so its own range never flows into the figure
// it is compared with.
Line avg_range(std::span<const DayFeatureRow> rows, uint32_t period, RangeSession session) {
  const size_t n = rows.size();
  std::vector<std::optional<double>> values(n);
  std::vector<uint8_t> qualifies(n);
  for (size_t k = 0; k < n; ++k) {
    const DayFeatureRow& r = rows[k];
    switch (session) {
      case RangeSession::Day:
        values[k] = r.day_range;
        break;
      case RangeSession::Night:
        values[k] = r.night_range;
        break;
      case RangeSession::All:
        values[k] = r.all_range;
        break;
    }
    // An uncertain night link rules a day out of the Night and All averages. The Day range does
    // not depend on the night, so the flag is ignored there.
    qualifies[k] =
        values[k].has_value() && (session == RangeSession::Day || !r.night_link_uncertain);
  }
  Line out(n);
  // Starts at 1 because the first row has no day before it. A day without a range of its own gets
  // no average, even when earlier days could supply one.
  for (size_t k = 1; k < n; ++k) {
    if (!values[k]) continue;
    const std::optional<double> mean =
        day_features::trailing_mean(values, qualifies, static_cast<int64_t>(k) - 1, period);
    // Not above zero includes a mean that is not a number.
    if (mean && *mean > 0.0) out[k] = mean;
  }
  return out;
}

std::optional<double> trend_class(std::optional<double> score) {
  if (!score) return std::nullopt;
  const double s = *score;
  if (s >= 0.75) return 0.0;
  if (s >= 0.25 && s < 0.75) return 1.0;
  if (s > -0.25 && s < 0.25) return 2.0;
  if (s > -0.75 && s <= -0.25) return 3.0;
  return 4.0;
}

// Positive gives 0 and negative gives 1. A wave of exactly zero has no direction and stays empty,
// as does one without a peak or bottom to measure from.
std::optional<double> wave_class(std::optional<double> wave, bool has_peak_or_bottom) {
  if (!wave || !has_peak_or_bottom) return std::nullopt;
  if (*wave > 0.0) return 0.0;
  if (*wave < 0.0) return 1.0;
  return std::nullopt;
}

// Forwards to day_features, so prices in bars and in day rows are converted by the same rule.
double to_f64(const Decimal& d) {
  return day_features::to_f64(d);
}

}  // namespace zu225_vavivavu::models::day_series
