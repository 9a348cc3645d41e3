#pragma once
// The swings of the market as an HL band sees them: a wave ends when price
// breaks out of the band on the other side. One row per completed wave, with
// its turning points and breaks on the tick grid, its move and length, how far
// price went after the entry break, what a trade from entry break to exit break
// made, and how the peaks and bottoms were trending when it was entered.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace zu225_vavivavu::models::wave_stats {

using platform::result::Result;

enum class WaveDir { Up, Down };

struct WavePoint {
  /// Index of the bar in the input lists.
  uint64_t bar = 0;
  /// The bar's start time, seconds since 1970 UTC, as in the input.
  int64_t time = 0;
  double price = 0.0;
  friend bool operator==(const WavePoint&, const WavePoint&) = default;
};

/// One completed wave.
struct WaveRow {
  WaveDir dir = WaveDir::Up;
  /// The turning point the wave started from (the bottom before an up wave,
  /// the peak before a down wave); none before the first one.
  std::optional<WavePoint> origin_pb;
  /// The time of origin_pb, or of bar 0 before the first turning point.
  int64_t origin_time = 0;
  /// The peak of an up wave, the bottom of a down wave.
  WavePoint end_pb;
  /// The break that started the wave; none for the first wave.
  std::optional<WavePoint> entry_break;
  /// The break the other way that ended it.
  WavePoint exit_break;
  /// Peak price - bottom price; with origin_pb.
  std::optional<double> wave_move;
  /// end_pb.bar - origin_pb.bar; with origin_pb.
  std::optional<uint64_t> wave_bars;
  /// The best move after the entry break in the wave's direction; with
  /// entry_break, like the post and exit values below.
  std::optional<double> post_move;
  std::optional<uint64_t> post_bars;
  /// post_move / entry price * 100, to 6 decimal places.
  std::optional<double> post_pct;
  /// The highest high (up) or lowest low (down) from the entry break bar to
  /// the bar before the exit break, price as read.
  std::optional<WavePoint> post_extreme;
  /// Exit - entry for an up wave, entry - exit for a down wave.
  std::optional<double> exit_pnl;
  /// Successive higher (positive) or lower (negative) peaks and bottoms as
  /// they stood at the entry break; none for the first wave.
  std::optional<int32_t> peak_trend_at_entry;
  std::optional<int32_t> bottom_trend_at_entry;
  friend bool operator==(const WaveRow&, const WaveRow&) = default;
};

/// More qualifying rows than the limit; `rows` is the limit plus one.
struct TooManyRows {
  size_t rows = 0;
  friend bool operator==(const TooManyRows&, const TooManyRows&) = default;
};

/// The band length must lie in 1..1000 and the tick be a finite number above
/// zero.
Result<void> validate(uint64_t hl_length, double tick);

/// The bars the waves are read from: index-aligned views (only the length
/// they share is read), `times` in seconds since 1970 UTC. The caller keeps
/// the data alive while the record is used.
struct WaveBars {
  std::span<const double> opens{};
  std::span<const double> highs{};
  std::span<const double> lows{};
  std::span<const int64_t> times{};
};

/// Which rows are kept (in_period() with `from` and `to`) and how many may be.
struct WavePeriod {
  std::optional<int64_t> from{};
  std::optional<int64_t> to{};
  size_t limit = 0;
};

/// The rows of the waves completed in the bars, in the order of their exit
/// breaks, kept when in the period; more than `period.limit` kept rows end
/// the walk with TooManyRows. Requires validate() to pass: with a band
/// length of 0 or a tick that is not a finite number above zero there are no
/// rows.
std::expected<std::vector<WaveRow>, TooManyRows> build_wave_rows_in_period(
    const WaveBars& bars, uint64_t hl_length, double tick, const WavePeriod& period);

/// Every row, with no period and no limit.
std::vector<WaveRow> build_wave_rows(const WaveBars& bars, uint64_t hl_length, double tick);

/// The wave started at or after `from` and ended (its turning point) at or
/// before `to`; an absent bound does not test.
bool in_period(const WaveRow& row, std::optional<int64_t> from, std::optional<int64_t> to);

}  // namespace zu225_vavivavu::models::wave_stats

namespace zu225_vavivavu::platform::json {

template <>
struct Enum<models::wave_stats::WaveDir> {
  using E = models::wave_stats::WaveDir;
  static constexpr std::string_view name = "WaveDir";
  static constexpr std::array values = {variant(E::Up, "up"), variant(E::Down, "down")};
};

template <>
struct Record<models::wave_stats::WavePoint> {
  using T = models::wave_stats::WavePoint;
  static constexpr std::string_view name = "WavePoint";
  static constexpr auto fields = json::fields(required("bar", &T::bar), required("time", &T::time),
                                              required("price", &T::price));
};

template <>
struct Record<models::wave_stats::WaveRow> {
  using T = models::wave_stats::WaveRow;
  static constexpr std::string_view name = "WaveRow";
  static constexpr auto fields = json::fields(
      required("dir", &T::dir), optional("origin_pb", &T::origin_pb),
      required("origin_time", &T::origin_time), required("end_pb", &T::end_pb),
      optional("entry_break", &T::entry_break), required("exit_break", &T::exit_break),
      optional("wave_move", &T::wave_move), optional("wave_bars", &T::wave_bars),
      optional("post_move", &T::post_move), optional("post_bars", &T::post_bars),
      optional("post_pct", &T::post_pct), optional("post_extreme", &T::post_extreme),
      optional("exit_pnl", &T::exit_pnl), optional("peak_trend_at_entry", &T::peak_trend_at_entry),
      optional("bottom_trend_at_entry", &T::bottom_trend_at_entry));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<models::wave_stats::WavePoint>;
extern template struct Compiled<models::wave_stats::WaveRow>;

}  // namespace zu225_vavivavu::platform::json
