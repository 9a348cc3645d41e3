#pragma once
// Golden results: named JSON texts of today's runs, kept gzip-compressed
// beside the tests, and compared byte for byte so that a change of the
// run's inner form is proven not to change a single result.
//
// KOVALIN_WRITE_GOLDEN=1 in the environment writes the file from the
// results at hand instead of comparing them (and the test then fails, so
// that a rewrite is never mistaken for a pass). Run from `engine/`, as ctest
// does.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/golden_texts.hpp"
#include "zu225_vavivavu/testing/session_rows.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace zu225_vavivavu::engine::backtest_v2::golden {

using models::market_data::Bars1mCache;

/// The results of one golden file, by case name, in the order written.
using Results = testing::golden_texts::Texts;

using testing::golden_texts::writing;

inline std::string read_gz(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  std::string out;
  char buffer[1 << 16];
  int n = 0;
  while ((n = gzread(f, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

inline void write_gz(const std::string& path, const std::string& text) {
  gzFile f = gzopen(path.c_str(), "wb9");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(gzwrite(f, text.data(), static_cast<unsigned>(text.size())),
            static_cast<int>(text.size()));
  gzclose(f);
}

/// Compares every result with the file `path` (relative to `engine/`), or
/// writes the file when asked to.
inline void check(const std::string& path, const Results& results) {
  if (writing()) {
    write_gz(path, testing::golden_texts::encode(results));
    FAIL() << "golden results written to " << path << "; run again without KOVALIN_WRITE_GOLDEN";
  }
  const std::string stored = read_gz(path);
  ASSERT_FALSE(stored.empty()) << "no golden file " << path << " (run from engine/)";
  testing::golden_texts::expect_same(stored, results, path, 120);
}

// ---------------------------------------------------------------------------
// The market of the golden runs: a year of synthetic 1-minute bars and what
// the endpoint derives from them.

inline const std::vector<OhlcBar>& year_of_minutes() {
  static const std::vector<OhlcBar> bars =
      testing::synthetic_bars::minute_bars({{2023, 1, 1}, {2023, 12, 31}, 7, 27'000});
  return bars;
}

inline const Bars1mCache& year_cache() {
  static const Bars1mCache cache = Bars1mCache::from_bars(year_of_minutes());
  return cache;
}

/// The columns the endpoint hands a 1-minute run.
inline const PrecomputedColumns& year_columns() {
  static const OwnedColumns lists = [] {
    const Bars1mCache& c = year_cache();
    OwnedColumns out;
    out.highs = c.high;
    out.lows = c.low;
    out.opens = c.open;
    out.closes = c.close;
    out.volumes = c.volume;
    for (size_t i = 0; i < c.size(); ++i) out.datetimes.emplace_back(c.label(i));
    return out;
  }();
  static const PrecomputedColumns columns = lists.view();
  return columns;
}

/// The columns the endpoint hands a 1-minute run from the cache: the packed
/// minutes without their label texts.
inline const PrecomputedColumns& year_minute_columns() {
  static const PrecomputedColumns columns = [] {
    const Bars1mCache& c = year_cache();
    PrecomputedColumns out = year_columns();
    out.datetimes = {};
    out.minutes = c.datetime_i12;
    return out;
  }();
  return columns;
}

inline const std::vector<SessionBoundaryRow>& year_sessions() {
  static const std::vector<SessionBoundaryRow> rows =
      testing::session_rows::sessions_of(year_of_minutes());
  return rows;
}

inline const std::vector<OhlcBar>& year_daily() {
  static const std::vector<OhlcBar> bars = aggregator::aggregate_bars(year_of_minutes(), 1440);
  return bars;
}

inline const TimeframeBarCache& year_timeframes() {
  static const TimeframeBarCache cache = [] {
    TimeframeBarCache out;
    for (const uint32_t tf : {5u, 15u, 60u}) {
      out[tf] = aggregator::aggregate_bars(year_of_minutes(), tf);
    }
    out[1440] = year_daily();
    return out;
  }();
  return cache;
}

/// The Japan dates whose minutes have 1-second bars.
inline constexpr int64_t kSecondsFirstDay = 20230306;
inline constexpr int64_t kSecondsLastDay = 20230317;

/// A 1-second path under every minute of those dates.
inline const Bars1sSource& window_seconds() {
  static const Bars1sSource source = [] {
    const Bars1mCache& c = year_cache();
    std::vector<bars_1s::Bar1s> seconds;
    for (size_t i = 0; i < c.size(); ++i) {
      const int64_t day = c.datetime_i12[i] / 10'000;
      if (day < kSecondsFirstDay || day > kSecondsLastDay) continue;
      testing::synthetic_bars::append_minute_seconds(seconds, c.datetime_i12[i], c.open[i],
                                                     c.high[i], c.low[i], c.close[i]);
    }
    auto built = Bars1sSource::from_bars(std::move(seconds));
    if (!built) std::abort();
    return std::move(*built);
  }();
  return source;
}

}  // namespace zu225_vavivavu::engine::backtest_v2::golden
