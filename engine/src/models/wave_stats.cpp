#include "zu225_vavivavu/models/wave_stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "bar_conversions.hpp"

#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::models::wave_stats {

using platform::result::fail;

namespace {

constexpr uint64_t kMaxHlLength = 1000;

bool usable_tick(double tick) {
  return std::isfinite(tick) && tick > 0.0;
}

/// Halves away from zero, like std::round.
double on_grid(double price, double tick) {
  return std::round(price / tick) * tick;
}

double to_six_places(double value) {
  return std::round(value * 1e6) / 1e6;
}

/// The bar of the highest value in [first, last], the latest among equals.
size_t latest_highest(std::span<const double> values, size_t first, size_t last) {
  size_t at = last;
  double best = -std::numeric_limits<double>::infinity();
  for (size_t k = first; k <= last; ++k) {
    if (values[k] >= best) {
      best = values[k];
      at = k;
    }
  }
  return at;
}

size_t latest_lowest(std::span<const double> values, size_t first, size_t last) {
  size_t at = last;
  double best = std::numeric_limits<double>::infinity();
  for (size_t k = first; k <= last; ++k) {
    if (values[k] <= best) {
      best = values[k];
      at = k;
    }
  }
  return at;
}

// The peak and bottom sequence: P and B count successive higher (positive) or
// lower (negative) peaks and bottoms. The zero start prices are compared like
// any other, so with positive prices the first up wave makes P 1.
struct Trend {
  int32_t peaks = 0;
  int32_t bottoms = 0;
  double last_peak = 0.0;
  double last_bottom = 0.0;
  // The wave in progress has already passed the last turning point on its
  // side: it counts once.
  bool passed = false;

  void rising_price(double price) {
    if (passed || !(price > last_peak)) return;
    peaks = std::max(peaks, 0) + 1;
    passed = true;
  }
  void falling_price(double price) {
    if (passed || !(price < last_bottom)) return;
    bottoms = std::min(bottoms, 0) - 1;
    passed = true;
  }
  void new_peak(double price) {
    if (price < last_peak) peaks = std::min(peaks, 0) - 1;
    last_peak = price;
  }
  void new_bottom(double price) {
    if (price > last_bottom) bottoms = std::max(bottoms, 0) + 1;
    last_bottom = price;
  }
};

/// The extreme of the last `length` values pushed (the HL band of the bar
/// last pushed), kept as a queue of positions whose values keep falling (for
/// the highest) or rising (for the lowest): every bar enters and leaves once,
/// and the walk needs no column of band values.
class WindowExtreme {
 public:
  WindowExtreme(std::span<const double> values, size_t length, bool highest)
      : values_(values), length_(length), highest_(highest), ring_(length + 1) {}

  void push(size_t k) {
    const double v = values_[k];
    while (size_ > 0 && (highest_ ? v >= values_[back()] : v <= values_[back()])) --size_;
    ring_[(head_ + size_) % ring_.size()] = k;
    ++size_;
    if (ring_[head_] + length_ <= k) {
      head_ = (head_ + 1) % ring_.size();
      --size_;
    }
  }
  /// The extreme over the window; only once `length` values were pushed.
  double value() const { return values_[ring_[head_]]; }

 private:
  size_t back() const { return ring_[(head_ + size_ - 1) % ring_.size()]; }

  std::span<const double> values_;
  size_t length_;
  bool highest_;
  std::vector<size_t> ring_;
  size_t head_ = 0;
  size_t size_ = 0;
};

struct Walk {
  std::span<const double> opens, highs, lows;
  std::span<const int64_t> times;
  double tick = 0.0;
  std::optional<int64_t> from, to;
  // No limit when absent.
  std::optional<size_t> limit;

  std::vector<WaveRow> rows;

  WavePoint point(size_t bar, double price) const {
    return WavePoint{static_cast<uint64_t>(bar), times[bar], price};
  }

  // The row of the wave that the break on bar `exit.bar` ends. False when it
  // is one row too many.
  bool emit(WaveDir dir, const std::optional<WavePoint>& origin, int64_t origin_time,
            const WavePoint& end, const std::optional<WavePoint>& entry, const WavePoint& exit,
            const std::optional<WavePoint>& post, std::optional<int32_t> peak_trend,
            std::optional<int32_t> bottom_trend) {
    const bool up = dir == WaveDir::Up;
    WaveRow row;
    row.dir = dir;
    row.origin_pb = origin;
    row.origin_time = origin_time;
    row.end_pb = end;
    row.entry_break = entry;
    row.exit_break = exit;
    if (origin) {
      row.wave_move = up ? end.price - origin->price : origin->price - end.price;
      row.wave_bars = end.bar >= origin->bar ? end.bar - origin->bar : 0;
    }
    if (entry && post) {
      const double move = up ? post->price - entry->price : entry->price - post->price;
      row.post_move = move;
      row.post_bars = post->bar - entry->bar;
      // A percentage of a zero price means nothing.
      const double pct = to_six_places(move / entry->price * 100.0);
      if (std::isfinite(pct)) row.post_pct = pct;
      row.post_extreme = post;
      row.exit_pnl = up ? exit.price - entry->price : entry->price - exit.price;
    }
    row.peak_trend_at_entry = peak_trend;
    row.bottom_trend_at_entry = bottom_trend;
    if (!in_period(row, from, to)) return true;
    if (limit && rows.size() >= *limit) return false;
    rows.push_back(std::move(row));
    return true;
  }

  // False when the walk ended on the limit.
  bool run(uint64_t hl_length) {
    const size_t n = times.size();
    // The band of bar j covers bars j + 1 - length to j; a length beyond the
    // bars never has one.
    const size_t length = static_cast<size_t>(std::min<uint64_t>(hl_length, n + 1));
    WindowExtreme upper_band(highs, length, true);
    WindowExtreme lower_band(lows, length, false);
    // Room for a wave every half band, which few series reach: capacity
    // that is never written costs nothing, while growing copies every row
    // into fresh memory again and again.
    rows.reserve(std::min(limit.value_or(n), n / length * 2 + 16));
    market_data::detail::advise_huge_pages(rows.data(), rows.capacity() * sizeof(WaveRow));
    auto band_at_previous = [&](size_t i) {
      if (i == 0) return false;
      upper_band.push(i - 1);
      lower_band.push(i - 1);
      return i >= length;
    };
    Trend trend;
    bool rising = true;
    // The previous turning points; bar 0 before the first.
    size_t peak_bar = 0;
    size_t bottom_bar = 0;
    std::optional<WavePoint> origin;
    int64_t origin_time = n > 0 ? times[0] : 0;
    std::optional<WavePoint> entry;
    std::optional<int32_t> peak_trend, bottom_trend;

    for (size_t i = 0; i < n; ++i) {
      const bool banded = band_at_previous(i);
      if (rising) {
        trend.rising_price(highs[i]);
        if (!banded || !(lows[i] < lower_band.value())) continue;
        const double lower = lower_band.value();
        const WavePoint exit = point(i, on_grid(opens[i] < lower ? opens[i] : lower - tick, tick));
        const size_t peak = latest_highest(highs, std::min(bottom_bar + 1, i - 1), i - 1);
        const WavePoint end = point(peak, on_grid(highs[peak], tick));
        std::optional<WavePoint> post;
        if (entry) {
          const size_t k = latest_highest(highs, static_cast<size_t>(entry->bar), i - 1);
          post = point(k, highs[k]);
        }
        if (!emit(WaveDir::Up, origin, origin_time, end, entry, exit, post, peak_trend,
                  bottom_trend)) {
          return false;
        }
        trend.new_peak(end.price);
        peak_bar = peak;
        origin = end;
        origin_time = end.time;
        entry = exit;
        rising = false;
        trend.passed = false;
        trend.falling_price(exit.price);
        peak_trend = trend.peaks;
        bottom_trend = trend.bottoms;
        trend.falling_price(lows[i]);
      } else {
        trend.falling_price(lows[i]);
        if (!banded || !(highs[i] > upper_band.value())) continue;
        const double upper = upper_band.value();
        const WavePoint exit = point(i, on_grid(opens[i] > upper ? opens[i] : upper + tick, tick));
        const size_t bottom = latest_lowest(lows, std::min(peak_bar + 1, i - 1), i - 1);
        const WavePoint end = point(bottom, on_grid(lows[bottom], tick));
        std::optional<WavePoint> post;
        if (entry) {
          const size_t k = latest_lowest(lows, static_cast<size_t>(entry->bar), i - 1);
          post = point(k, lows[k]);
        }
        if (!emit(WaveDir::Down, origin, origin_time, end, entry, exit, post, peak_trend,
                  bottom_trend)) {
          return false;
        }
        trend.new_bottom(end.price);
        bottom_bar = bottom;
        origin = end;
        origin_time = end.time;
        entry = exit;
        rising = true;
        trend.passed = false;
        trend.rising_price(exit.price);
        peak_trend = trend.peaks;
        bottom_trend = trend.bottoms;
        trend.rising_price(highs[i]);
      }
    }
    return true;
  }
};

Walk make_walk(std::span<const double> opens, std::span<const double> highs,
               std::span<const double> lows, std::span<const int64_t> times, double tick) {
  const size_t n = std::min({opens.size(), highs.size(), lows.size(), times.size()});
  Walk walk;
  walk.opens = opens.first(n);
  walk.highs = highs.first(n);
  walk.lows = lows.first(n);
  walk.times = times.first(n);
  walk.tick = tick;
  return walk;
}

}  // namespace

Result<void> validate(uint64_t hl_length, double tick) {
  if (hl_length == 0) return fail("HLバンドの本数は 1 以上にしてください");
  if (hl_length > kMaxHlLength) return fail("HLバンドの本数は 1000 以下にしてください");
  if (!usable_tick(tick)) return fail("呼び値が正しくありません");
  return {};
}

std::expected<std::vector<WaveRow>, TooManyRows> build_wave_rows_in_period(
    const WaveBars& bars, uint64_t hl_length, double tick, const WavePeriod& period) {
  if (hl_length == 0 || !usable_tick(tick)) return std::vector<WaveRow>{};
  Walk walk = make_walk(bars.opens, bars.highs, bars.lows, bars.times, tick);
  walk.from = period.from;
  walk.to = period.to;
  walk.limit = period.limit;
  if (!walk.run(hl_length)) return std::unexpected(TooManyRows{period.limit + 1});
  return std::move(walk.rows);
}

std::vector<WaveRow> build_wave_rows(const WaveBars& bars, uint64_t hl_length, double tick) {
  if (hl_length == 0 || !usable_tick(tick)) return {};
  Walk walk = make_walk(bars.opens, bars.highs, bars.lows, bars.times, tick);
  walk.run(hl_length);
  return std::move(walk.rows);
}

bool in_period(const WaveRow& row, std::optional<int64_t> from, std::optional<int64_t> to) {
  return (!from || row.origin_time >= *from) && (!to || row.end_pb.time <= *to);
}

}  // namespace zu225_vavivavu::models::wave_stats

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

template struct Compiled<models::wave_stats::WavePoint>;
template struct Compiled<models::wave_stats::WaveRow>;

}  // namespace zu225_vavivavu::platform::json
