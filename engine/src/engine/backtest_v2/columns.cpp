// The run's bars at the strategy's timeframe and their columns.

#include "columns.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"
#include "zu225_vavivavu/models/backtest/chart.hpp"
#include "zu225_vavivavu/models/bar_label.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

namespace ct = platform::civil_time;
namespace dec = platform::decimal;
namespace bl = models::bar_label;

namespace {

constexpr int64_t kSecondsPerDay = 86'400;

int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

/// The texts of packed minutes, in the 1-minute cache's label form.
void write_labels(std::span<const int64_t> minutes, std::vector<std::string>& labels) {
  labels.reserve(labels.size() + minutes.size());
  char text[16];
  for (const int64_t minute : minutes) {
    models::backtest::detail::format_i12(minute, text);
    labels.emplace_back(text, sizeof text);
  }
}

bool lacks_labels(const PrecomputedColumns& c) {
  return c.datetimes.size() != c.highs.size() && c.minutes.size() == c.highs.size();
}

}  // namespace

BacktestRunContext with_written_labels(const BacktestRunContext& context,
                                       std::vector<std::string>& labels) {
  BacktestRunContext out = context;
  if (out.precomputed && lacks_labels(*out.precomputed)) {
    labels.clear();
    write_labels(out.precomputed->minutes, labels);
    out.precomputed->datetimes = labels;
  }
  return out;
}

RunColumns make_run_columns(std::span<const OhlcBar> bars, uint32_t timeframe_minutes,
                            bool bars_at_timeframe, const PrecomputedColumns* precomputed) {
  return detail::run_columns_of(bars, timeframe_minutes, bars_at_timeframe, precomputed, true);
}

RunColumns detail::run_columns_of(std::span<const OhlcBar> bars, uint32_t timeframe_minutes,
                                  bool bars_at_timeframe, const PrecomputedColumns* precomputed,
                                  bool label_texts) {
  RunColumns out;
  out.input_bars = bars;
  out.bars_at_timeframe = bars_at_timeframe;
  out.precomputed_given = precomputed != nullptr;

  PrecomputedColumns view{};
  if (precomputed != nullptr) {
    out.bars = bars;
    view = *precomputed;
    if (lacks_labels(view) && label_texts) {
      // Given without their texts: the readers that still want a text get one
      // written from the packed minute.
      write_labels(view.minutes, out.computed.datetimes);
      view.datetimes = out.computed.datetimes;
    }
    // Given both, the labels are the minutes' texts by the columns' contract;
    // given only minutes, the labels were just written from them.
    out.minutes_give_labels = true;
  } else {
    if (bars_at_timeframe) {
      out.bars = bars;
    } else {
      out.aggregated = aggregator::aggregate_bars(bars, timeframe_minutes);
      out.bars = out.aggregated;
    }
    OwnedColumns& c = out.computed;
    const size_t n = out.bars.size();
    c.highs.reserve(n);
    c.lows.reserve(n);
    c.opens.reserve(n);
    c.closes.reserve(n);
    c.volumes.reserve(n);
    c.datetimes.reserve(n);
    c.minutes.reserve(n);
    // The bars of one day share their date, so each date is worked out and
    // written once: this is the one per-bar conversion of every run.
    // A label of another width than 16 is not what its packed minute reads.
    bool all_of_width = true;
    ct::Date utc_date{};
    int64_t utc_day = 0;
    bool have_utc_day = false;
    int64_t jst_day = 0;
    bool have_jst_day = false;
    std::string label(16, ' ');
    // The packed minute of the day's first label, and the time to add to it.
    int64_t day_minute0 = 0;
    int64_t hhmm = 0;
    for (const OhlcBar& bar : out.bars) {
      c.highs.push_back(dec::to_f64_or_zero(bar.high));
      c.lows.push_back(dec::to_f64_or_zero(bar.low));
      c.opens.push_back(dec::to_f64_or_zero(bar.open));
      c.closes.push_back(dec::to_f64_or_zero(bar.close));
      c.volumes.push_back(static_cast<double>(bar.volume));
      const ct::DateTime& t = bar.datetime;
      if (!have_utc_day || t.date != utc_date) {
        utc_date = t.date;
        utc_day = ct::days_since_epoch(t.date);
        have_utc_day = true;
      }
      const int64_t seconds = utc_day * kSecondsPerDay + static_cast<int64_t>(t.hour) * 3600 +
                              static_cast<int64_t>(t.minute) * 60 + t.second +
                              ct::kJstOffsetSeconds;
      const int64_t day = floor_div(seconds, kSecondsPerDay);
      if (!have_jst_day || day != jst_day) {
        jst_day = day;
        have_jst_day = true;
        const ct::MinuteLabel first = ct::format_minute_label({ct::date_from_days(day), 0, 0, 0});
        label.assign(first.view());
        day_minute0 = bl::datetime_to_i64(label);
      }
      if (label.size() == 16) {
        const auto minute_of_day = static_cast<int32_t>((seconds - day * kSecondsPerDay) / 60);
        const int32_t hour = minute_of_day / 60;
        const int32_t minute = minute_of_day % 60;
        label[11] = static_cast<char>('0' + hour / 10);
        label[12] = static_cast<char>('0' + hour % 10);
        label[14] = static_cast<char>('0' + minute / 10);
        label[15] = static_cast<char>('0' + minute % 10);
        hhmm = hour * 100 + minute;
      } else {
        // A year beyond four digits: the label is not of the usual width.
        label.assign(ct::format_minute_label(ct::from_unix_seconds(seconds)).view());
        all_of_width = false;
      }
      c.datetimes.push_back(label);
      c.minutes.push_back(label.size() == 16 ? day_minute0 + hhmm : bl::datetime_to_i64(label));
    }
    view = c.view();
    out.minutes_give_labels = all_of_width;
  }
  out.highs = view.highs;
  out.lows = view.lows;
  out.opens = view.opens;
  out.closes = view.closes;
  out.volumes = view.volumes;
  out.datetimes = view.datetimes;
  if (view.minutes.size() == view.datetimes.size() || lacks_labels(view)) {
    out.minutes = view.minutes;
    out.minutes_ascend = view.minutes_ascend;
  }
  return out;
}

std::optional<std::span<const OhlcBar>> source_1m_bars(
    const RunColumns& columns, std::optional<std::span<const OhlcBar>> bars_1m) {
  if (bars_1m) return bars_1m;
  if (!columns.bars_at_timeframe) return columns.input_bars;
  return std::nullopt;
}

}  // namespace zu225_vavivavu::engine::backtest_v2
