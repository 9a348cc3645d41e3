#include "zu225_vavivavu/models/wave_stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "zu225_vavivavu/models/hlband.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace json = zu225_vavivavu::platform::json;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace md = zu225_vavivavu::models::market_data;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using namespace zu225_vavivavu::models::wave_stats;

constexpr int64_t kStart = 1'700'000'000;

struct Ohl {
  double open, high, low;
};

// Bars one minute apart from kStart.
struct Series {
  std::vector<double> opens, highs, lows;
  std::vector<int64_t> times;

  explicit Series(std::initializer_list<Ohl> bars) {
    for (const Ohl& b : bars) add(b);
  }
  void add(const Ohl& b) {
    opens.push_back(b.open);
    highs.push_back(b.high);
    lows.push_back(b.low);
    times.push_back(kStart + 60 * static_cast<int64_t>(times.size()));
  }
  std::vector<WaveRow> rows(uint64_t hl_length, double tick) const {
    return build_wave_rows({opens, highs, lows, times}, hl_length, tick);
  }
  std::expected<std::vector<WaveRow>, TooManyRows> rows_in(uint64_t hl_length, double tick,
                                                           std::optional<int64_t> from,
                                                           std::optional<int64_t> to,
                                                           size_t limit) const {
    return build_wave_rows_in_period({opens, highs, lows, times}, hl_length, tick,
                                     {from, to, limit});
  }
};

int64_t t(uint64_t bar) {
  return kStart + 60 * static_cast<int64_t>(bar);
}
WavePoint at(uint64_t bar, double price) {
  return WavePoint{bar, t(bar), price};
}

// The first wave: no turning point before it, no break into it.
WaveRow first_row(WavePoint end, WavePoint exit) {
  WaveRow r;
  r.dir = WaveDir::Up;
  r.origin_time = kStart;
  r.end_pb = end;
  r.exit_break = exit;
  return r;
}

TEST(WaveStats, Validate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    uint64_t hl_length;
    double tick;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {0, 5, "HLバンドの本数は 1 以上にしてください"},
      {0, nan, "HLバンドの本数は 1 以上にしてください"},
      {1001, 5, "HLバンドの本数は 1000 以下にしてください"},
      {7, 0, "呼び値が正しくありません"},
      {7, nan, "呼び値が正しくありません"},
      {7, -5, "呼び値が正しくありません"},
      {7, inf, "呼び値が正しくありません"},
      {1, 5, nullptr},
      {1000, 0.5, nullptr},
  };
  for (const Case& c : cases) {
    const auto v = validate(c.hl_length, c.tick);
    if (c.error == nullptr) {
      EXPECT_TRUE(v.has_value()) << c.hl_length << " " << c.tick;
    } else {
      ASSERT_FALSE(v.has_value()) << c.hl_length << " " << c.tick;
      EXPECT_EQ(v.error(), c.error);
    }
  }
}

TEST(WaveStats, BreakPricesOnTheTickGrid) {
  // Tick 5, band of 2 bars: bar 2 is judged against the lower band of bars 0
  // and 1, bar 3 against the upper band of bars 1 and 2 (38,050).
  struct Case {
    double band_low;  // the lowest low of bars 0 and 1
    double down_open, up_open;
    double down_price, up_price;
  };
  const Case cases[] = {
      {38'000, 37'970, 38'100, 37'970, 38'100},      // opens beyond the band: the open
      {38'000, 38'020, 38'000, 37'995, 38'055},      // opens inside: one tick beyond
      {38'000, 37'971, 38'052, 37'970, 38'050},      // the open onto the grid
      {38'000, 37'972.5, 38'052.5, 37'975, 38'055},  // halves away from zero
      {38'002, 38'020, 38'000, 37'995, 38'055},      // 37,997 onto the grid
  };
  for (const Case& c : cases) {
    const Series s{{38'000, 38'050, c.band_low},
                   {38'010, 38'050, 38'010},
                   {c.down_open, 38'040, 37'900},
                   {c.up_open, 38'200, 37'950}};
    const auto rows = s.rows(2, 5);
    ASSERT_EQ(rows.size(), 2u) << c.down_open;
    EXPECT_EQ(rows[0].exit_break, at(2, c.down_price)) << c.down_open;
    EXPECT_EQ(rows[1].entry_break, at(2, c.down_price)) << c.down_open;
    EXPECT_EQ(rows[1].exit_break, at(3, c.up_price)) << c.up_open;
  }
}

TEST(WaveStats, FirstRowHasNoOriginNorEntry) {
  const Series s{{38'000, 38'050, 38'000},
                 {38'010, 38'052, 38'010},
                 {38'020, 38'040, 37'900},
                 {37'950, 38'000, 37'950}};
  const auto rows = s.rows(2, 5);
  ASSERT_EQ(rows.size(), 1u);
  // The peak search starts after bar 0.
  EXPECT_EQ(rows[0], first_row(at(1, 38'050), at(2, 37'995)));
  EXPECT_EQ(json::to_text(rows[0]),
            R"({"dir":"up","origin_pb":null,"origin_time":1700000000,)"
            R"("end_pb":{"bar":1,"time":1700000060,"price":38050.0},"entry_break":null,)"
            R"("exit_break":{"bar":2,"time":1700000120,"price":37995.0},"wave_move":null,)"
            R"("wave_bars":null,"post_move":null,"post_bars":null,"post_pct":null,)"
            R"("post_extreme":null,"exit_pnl":null,"peak_trend_at_entry":null,)"
            R"("bottom_trend_at_entry":null})");
  EXPECT_EQ(json::from_text<WaveRow>(json::to_text(rows[0])).value(), rows[0]);
}

TEST(WaveStats, NoBarBreaksBeforeItsBandIsComplete) {
  // Bar 6 falls far below bars 0..5 but has no complete band before it; bar 7
  // is judged against bars 0..6 (lowest 37,000), not against itself.
  Series s{};
  for (int i = 0; i < 6; ++i) s.add({38'000, 38'010, 38'000});
  s.add({38'000, 38'010, 37'000});
  s.add({38'000, 38'010, 36'000});
  const auto rows = s.rows(7, 5);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].exit_break, at(7, 36'995));
  EXPECT_EQ(rows[0].end_pb, at(6, 38'010));  // the latest of equal highs

  // Only rising data never breaks down, so no wave completes.
  Series rising{};
  for (int i = 0; i < 200; ++i) rising.add({38'000.0 + 5 * i, 38'010.0 + 5 * i, 38'000.0 + 5 * i});
  EXPECT_TRUE(rising.rows(7, 5).empty());
  EXPECT_TRUE(rising.rows(1, 5).empty());
}

TEST(WaveStats, PostMoveAndPercent) {
  const Series s{{38'000, 38'000, 38'000},
                 {37'990, 38'000, 37'980},   // down break at its open
                 {37'995, 38'015, 37'990},   // up break at 38,000 + 5
                 {38'010, 38'015, 38'000},   // the same high again: the later peak
                 {38'000, 38'005, 37'995}};  // down break at 37,995
  const auto rows = s.rows(1, 5);
  ASSERT_EQ(rows.size(), 3u);
  const WaveRow& up = rows[2];
  EXPECT_EQ(up.entry_break, at(2, 38'005));
  EXPECT_EQ(up.end_pb, at(3, 38'015));
  EXPECT_EQ(up.post_extreme, at(3, 38'015));
  EXPECT_EQ(up.post_move, 10.0);
  EXPECT_EQ(up.post_bars, 1u);
  EXPECT_EQ(up.post_pct, 0.026312);
  EXPECT_EQ(up.exit_pnl, -10.0);
  EXPECT_EQ(rows[1].end_pb, at(1, 37'980));
}

// Tick 1 and whole prices, band of one bar: every value can be followed by
// hand. Bars 3, 7, 11, 15 and 19 break down, bars 5, 9, 13 and 17 up.
const Series& walk() {
  static const Series s{
      {100, 110, 100},  // 0
      {110, 120, 105},  // 1
      {120, 130, 115},  // 2
      {125, 128, 112},  // 3  down break at 115 - 1
      {112, 118, 108},  // 4
      {108, 126, 106},  // 5  up break at 118 + 1
      {126, 135, 120},  // 6  a peak above 130: P 2
      {130, 132, 119},  // 7  down break at 119
      {119, 125, 100},  // 8  a low below 108: B -1
      {100, 140, 101},  // 9  up break at 126; its own high counts after the entry
      {126, 128, 120},  // 10
      {120, 127, 118},  // 11 down break at 119
      {118, 125, 118},  // 12 the same low as bar 11: the later bottom
      {130, 140, 125},  // 13 up break at its open
      {140, 150, 135},  // 14
      {140, 145, 130},  // 15 down break at 134
      {134, 138, 132},  // 16
      {140, 148, 136},  // 17 up break at its open
      {145, 147, 139},  // 18
      {140, 141, 135},  // 19 down break at 138; the peak 148 is below 150
      {136, 137, 136},  // 20 the wave in progress gives no row
  };
  return s;
}

WaveRow row(WaveDir dir, WavePoint origin, WavePoint end, WavePoint entry, WavePoint exit,
            WavePoint post, double post_pct, int32_t peaks, int32_t bottoms) {
  const bool up = dir == WaveDir::Up;
  WaveRow r{.dir = dir,
            .origin_pb = origin,
            .origin_time = origin.time,
            .end_pb = end,
            .entry_break = entry,
            .exit_break = exit,
            .wave_move = up ? end.price - origin.price : origin.price - end.price,
            .wave_bars = end.bar - origin.bar,
            .post_move = up ? post.price - entry.price : entry.price - post.price,
            .post_bars = post.bar - entry.bar,
            .post_pct = post_pct,
            .post_extreme = post,
            .exit_pnl = up ? exit.price - entry.price : entry.price - exit.price,
            .peak_trend_at_entry = peaks,
            .bottom_trend_at_entry = bottoms};
  return r;
}

std::vector<WaveRow> walk_rows() {
  const auto up = WaveDir::Up;
  const auto down = WaveDir::Down;
  return {
      first_row(at(2, 130), at(3, 114)),
      row(down, at(2, 130), at(4, 108), at(3, 114), at(5, 119), at(4, 108), 5.263158, 1, 0),
      row(up, at(4, 108), at(6, 135), at(5, 119), at(7, 119), at(6, 135), 13.445378, 1, 1),
      row(down, at(6, 135), at(8, 100), at(7, 119), at(9, 126), at(8, 100), 15.966387, 2, 1),
      row(up, at(8, 100), at(9, 140), at(9, 126), at(11, 119), at(9, 140), 11.111111, 2, -1),
      row(down, at(9, 140), at(12, 118), at(11, 119), at(13, 130), at(12, 118), 0.840336, 3, -1),
      row(up, at(12, 118), at(14, 150), at(13, 130), at(15, 134), at(14, 150), 15.384615, 3, 1),
      row(down, at(14, 150), at(15, 130), at(15, 134), at(17, 140), at(15, 130), 2.985075, 4, 1),
      row(up, at(15, 130), at(17, 148), at(17, 140), at(19, 138), at(17, 148), 5.714286, 4, 2),
  };
}

TEST(WaveStats, RowsOfAWalk) {
  const auto rows = walk().rows(1, 1);
  const auto want = walk_rows();
  ASSERT_EQ(rows.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(rows[k], want[k]) << "row " << k;
}

TEST(WaveStats, TrendCountsTheBarsOfBothBreaks) {
  // The high of bar 5, which breaks down, passes the last peak (120) in the
  // up wave it ends; the low of bar 5 counts in the down wave only after its
  // entry values are taken.
  const Series s{{100, 150, 100}, {100, 110, 90}, {95, 120, 95}, {100, 105, 94},
                 {95, 110, 95},   {100, 125, 93}, {96, 130, 96}, {120, 125, 90}};
  const auto rows = s.rows(1, 1);
  ASSERT_EQ(rows.size(), 7u);
  const std::pair<int32_t, int32_t> want[] = {{1, 0}, {1, 1}, {-1, 1}, {-1, 2}, {-1, 2}, {1, -1}};
  EXPECT_EQ(rows[0].peak_trend_at_entry, std::nullopt);
  EXPECT_EQ(rows[0].bottom_trend_at_entry, std::nullopt);
  for (size_t k = 1; k < rows.size(); ++k) {
    EXPECT_EQ(rows[k].peak_trend_at_entry, want[k - 1].first) << "row " << k;
    EXPECT_EQ(rows[k].bottom_trend_at_entry, want[k - 1].second) << "row " << k;
  }
}

TEST(WaveStats, PeriodAndLimit) {
  const Series& s = walk();
  const auto all = walk_rows();
  // From the time of bar 4 to that of bar 12: row 1 ends at bar 4 but starts
  // at bar 2, so it is dropped; row 6 ends at bar 14.
  const auto period = s.rows_in(1, 1, t(4), t(12), 100);
  ASSERT_TRUE(period.has_value());
  EXPECT_EQ(*period, (std::vector<WaveRow>{all.begin() + 2, all.begin() + 6}));
  EXPECT_EQ(s.rows_in(1, 1, t(4), t(12), 4), period);
  EXPECT_EQ(s.rows_in(1, 1, t(4), t(12), 3), std::unexpected(TooManyRows{4}));
  EXPECT_EQ(s.rows_in(1, 1, std::nullopt, std::nullopt, 100), all);
  EXPECT_EQ(s.rows_in(1, 1, t(15), std::nullopt, 1), (std::vector<WaveRow>{all.back()}));
  EXPECT_EQ(s.rows_in(1, 1, std::nullopt, t(1), 0), std::vector<WaveRow>{});

  // A limit of 2 with three rows.
  const auto three = s.rows_in(1, 1, std::nullopt, t(8), 2);
  ASSERT_FALSE(three.has_value());
  EXPECT_EQ(three.error().rows, 3u);

  EXPECT_TRUE(in_period(all[2], t(4), t(6)));
  EXPECT_FALSE(in_period(all[2], t(5), std::nullopt));
  EXPECT_FALSE(in_period(all[2], std::nullopt, t(5)));
  EXPECT_TRUE(in_period(all[0], std::nullopt, std::nullopt));
}

TEST(WaveStats, UnusableInputGivesNoRows) {
  const Series& s = walk();
  EXPECT_TRUE(s.rows(0, 1).empty());
  EXPECT_TRUE(s.rows(1, 0).empty());
  EXPECT_TRUE(s.rows(1, std::numeric_limits<double>::quiet_NaN()).empty());
  EXPECT_TRUE(build_wave_rows({}, 1, 1).empty());
  EXPECT_EQ(s.rows_in(1, -1, std::nullopt, std::nullopt, 0), std::vector<WaveRow>{});
  // Only the length all four lists share is read.
  const std::vector<int64_t> times(s.times.begin(), s.times.begin() + 12);
  const auto rows = build_wave_rows({s.opens, s.highs, s.lows, times}, 1, 1);
  const auto all = walk_rows();
  EXPECT_EQ(rows, (std::vector<WaveRow>{all.begin(), all.begin() + 5}));
  // A band longer than the data never completes.
  EXPECT_TRUE(s.rows(1000, 1).empty());
}

TEST(WaveStats, WavesOfSyntheticBarsChainUp) {
  const auto cache = md::Bars1mCache::from_bars(
      synthetic::minute_bars({.first = {2024, 10, 1}, .last = {2024, 11, 29}, .seed = 3}));
  std::vector<int64_t> times;
  for (const auto& bar : cache.bars) times.push_back(ct::to_unix_seconds(bar.datetime));
  for (uint64_t hl_length : {1u, 7u, 60u}) {
    const auto rows =
        build_wave_rows({cache.open, cache.high, cache.low, times}, hl_length, synthetic::kTickYen);
    ASSERT_GT(rows.size(), 10u) << hl_length;
    for (size_t k = 0; k < rows.size(); ++k) {
      const WaveRow& r = rows[k];
      SCOPED_TRACE(testing::Message() << "hl_length " << hl_length << " row " << k);
      EXPECT_EQ(r.dir, k % 2 == 0 ? WaveDir::Up : WaveDir::Down);
      ASSERT_GE(r.exit_break.bar, hl_length);
      EXPECT_EQ(std::fmod(r.exit_break.price, 5.0), 0.0);
      EXPECT_EQ(std::fmod(r.end_pb.price, 5.0), 0.0);
      if (k == 0) continue;
      const WaveRow& before = rows[k - 1];
      EXPECT_EQ(r.origin_pb, before.end_pb);
      EXPECT_EQ(r.origin_time, before.end_pb.time);
      EXPECT_EQ(r.entry_break, before.exit_break);
      EXPECT_GT(r.exit_break.bar, before.exit_break.bar);
      EXPECT_GE(*r.wave_move, 0.0);
      EXPECT_GE(*r.post_move, 0.0);
      // The turning point lies before the exit break, after the origin.
      EXPECT_LT(r.end_pb.bar, r.exit_break.bar);
      EXPECT_GT(r.end_pb.bar, r.origin_pb->bar);
      // A trend counter never stands at zero once both sides have moved.
      if (k >= 3) {
        EXPECT_NE(*r.peak_trend_at_entry, 0);
        EXPECT_NE(*r.bottom_trend_at_entry, 0);
      }
    }
  }
}

TEST(WaveStats, BreaksAreTheFirstBarsOutsideTheBand) {
  // The bars that end the waves, found again from the band module's own
  // columns: alternately the first bar below the band of the bar before it,
  // then the first one above. Lengths from one bar to beyond the series.
  const auto cache = md::Bars1mCache::from_bars(
      synthetic::minute_bars({.first = {2024, 11, 4}, .last = {2024, 11, 8}, .seed = 9}));
  const size_t n = cache.size();
  std::vector<int64_t> times;
  for (const auto& bar : cache.bars) times.push_back(ct::to_unix_seconds(bar.datetime));
  for (uint64_t hl_length : {uint64_t{1}, uint64_t{2}, uint64_t{13}, uint64_t{240}, uint64_t{n - 1},
                             uint64_t{n}, uint64_t{n + 1}}) {
    SCOPED_TRACE(hl_length);
    const auto band = zu225_vavivavu::models::hlband::calc_hlband(cache.high, cache.low, hl_length);
    std::vector<uint64_t> expected;
    bool rising = true;
    for (size_t i = 1; i < n; ++i) {
      const auto& side = rising ? band.lower[i - 1] : band.upper[i - 1];
      if (!side) continue;
      if (rising ? cache.low[i] < *side : cache.high[i] > *side) {
        expected.push_back(i);
        rising = !rising;
      }
    }
    std::vector<uint64_t> breaks;
    for (const WaveRow& r : build_wave_rows({cache.open, cache.high, cache.low, times}, hl_length,
                                            synthetic::kTickYen)) {
      breaks.push_back(r.exit_break.bar);
    }
    EXPECT_EQ(breaks, expected);
    if (hl_length >= 13 && hl_length <= 240) {
      EXPECT_GT(breaks.size(), 4u);
    }
  }
}

}  // namespace
