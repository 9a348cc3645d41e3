// The fills and trades of a few hundred varied rows over four days of
// synthetic bars, kept as golden results: a change of how the matcher reads
// the bars must not change a single fill, excursion or count.
//
// The 1-second bars reproduce most minutes, are missing for some and
// disagree with their minute for others; rows are typed with and without
// seconds, at prices inside, at the edge of and outside their minute, held
// from no bar to several sessions, some open, some typed where no bar is.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "../engine/backtest_v2/golden.hpp"
#include "zu225_vavivavu/journal.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace zu225_vavivavu::journal {
namespace {

namespace golden = engine::backtest_v2::golden;
namespace json = platform::json;
namespace synthetic = testing::synthetic_bars;
using engine::bars_1s::Bar1s;
using engine::bars_1s::Bars1sSource;
using models::market_data::Bars1mCache;
using Kind = SearchRange::Kind;

constexpr const char* kFile = "tests/journal/golden/matching.txt.gz";

struct Fixture {
  std::shared_ptr<const Bars1mCache> minutes;
  engine::bars_1s::SharedBars1sSource seconds;
  std::vector<IdRow> rows;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    synthetic::Options o;
    o.first = {2024, 11, 5};
    o.last = {2024, 11, 8};
    auto cache = std::make_shared<Bars1mCache>(Bars1mCache::from_bars(synthetic::minute_bars(o)));
    const size_t n = cache->size();

    std::vector<Bar1s> secs;
    for (size_t i = 0; i < n; ++i) {
      if (i % 9 == 4) continue;  // no 1-second bars
      // A high above the minute's: the seconds disagree with their minute.
      const double high = cache->high[i] + (i % 13 == 6 ? 5.0 : 0.0);
      synthetic::append_minute_seconds(secs, cache->datetime_i12[i], cache->open[i], high,
                                       cache->low[i], cache->close[i]);
    }
    auto source = Bars1sSource::from_bars(std::move(secs));
    EXPECT_TRUE(source) << source.error();
    if (source) out.seconds = std::make_shared<const Bars1sSource>(std::move(*source));

    const auto price_at = [&](size_t i, size_t choice) {
      switch (choice % 6) {
        case 0:
          return cache->close[i];
        case 1:
          return cache->open[i];
        case 2:
          return cache->high[i];
        case 3:
          return cache->low[i];
        case 4:
          return cache->high[i] + 25.0;  // outside the minute
        default:
          return cache->low[i] - 5.0;
      }
    };
    constexpr size_t kHeld[] = {0, 1, 2, 5, 30, 90, 400};
    constexpr std::optional<uint32_t> kEntrySecond[] = {std::nullopt, 0, 17, 42, 59};
    constexpr std::optional<uint32_t> kExitSecond[] = {std::nullopt, 5, 30, 59};
    const size_t span = n - 500;
    for (size_t k = 0; k < 420; ++k) {
      const size_t e = (k * 37) % span;
      JournalRow row;
      row.direction = k % 2 == 0 ? "long" : "short";
      row.entry_datetime = {cache->datetime_i12[e], kEntrySecond[k % 5]};
      row.entry_price = price_at(e, k % 4 == 3 ? k / 4 : k % 4);
      if (k % 23 == 11) row.entry_datetime = {202411061550, std::nullopt};  // between sessions
      if (k % 17 != 0) {
        const size_t x = e + kHeld[k % 7];
        InputDatetime exit{cache->datetime_i12[x], kExitSecond[(k / 7) % 4]};
        if (exit.key() < row.entry_datetime.key()) exit = row.entry_datetime;
        row.exit_datetime = exit;
        row.exit_price = price_at(x, (k / 3) % 6);
      }
      out.rows.push_back({static_cast<int64_t>(k + 1), std::move(row)});
    }
    out.minutes = std::move(cache);
    return out;
  }();
  return f;
}

json::Value fill_value(const FillResolution& f) {
  json::Array a;
  a.push_back(f.datetime_i14 ? json::Value(*f.datetime_i14) : json::Value());
  a.push_back(json::Value(fill_status_text(f.status)));
  const auto reason = fill_reason_text(f.reason);
  a.push_back(reason ? json::Value(*reason) : json::Value());
  return json::Value(std::move(a));
}

/// Every row's fills (as the journal's range places them and as a run's
/// verification does), then the trades with their counts.
std::string run(const MarketBars& bars, Kind kind, uint32_t n,
                std::set<std::pair<FillStatus, FillReason>>* seen = nullptr) {
  const Fixture& f = fixture();
  json::Array fills;
  for (const IdRow& r : f.rows) {
    const RowResolution res = resolve_row(bars, kind, n, r.row);
    const RowResolution verify = resolve_row_for_verify(bars, kind, n, r.row);
    if (seen != nullptr) {
      seen->insert({res.entry.status, res.entry.reason});
      if (res.exit) seen->insert({res.exit->status, res.exit->reason});
    }
    json::Array line;
    line.push_back(json::Value(r.id));
    line.push_back(fill_value(res.entry));
    line.push_back(res.exit ? fill_value(*res.exit) : json::Value());
    line.push_back(fill_value(verify.entry));
    line.push_back(verify.exit ? fill_value(*verify.exit) : json::Value());
    fills.push_back(json::Value(std::move(line)));
  }
  const JournalTrades built = build_journal_trades(bars, kind, n, f.rows);
  json::Array trades;
  for (const JournalTrade& t : built.trades) {
    json::Value v = json::to_value(t.trade);
    v.as_object()->insert_or_assign("row_id", json::Value(t.row_id));
    v.as_object()->insert_or_assign("mfe_approx", json::Value(t.mfe_approx));
    trades.push_back(std::move(v));
  }
  json::Object o;
  o.emplace("fills", json::Value(std::move(fills)));
  o.emplace("trades", json::Value(std::move(trades)));
  o.emplace("rows_total", json::Value(built.rows_total));
  o.emplace("trades_built", json::Value(built.trades_built));
  o.emplace("rows_open", json::Value(built.rows_open));
  o.emplace("rows_unplaced", json::Value(built.rows_unplaced));
  return json::to_text(json::Value(std::move(o)));
}

TEST(GoldenJournalMatching, FillsAndTradesStayByteIdentical) {
  const Fixture& f = fixture();
  ASSERT_NE(f.seconds, nullptr);
  const MarketBars full(f.minutes, f.seconds, std::nullopt);
  const MarketBars later(f.minutes, f.seconds, 202411061200);
  const MarketBars minutes_only(f.minutes, nullptr, std::nullopt);

  // The fixture reaches every way a fill is placed or refused.
  std::set<std::pair<FillStatus, FillReason>> seen;
  golden::Results results;
  results.emplace_back("minute", run(full, Kind::Minute, 0, &seen));
  results.emplace_back("bar_5", run(full, Kind::Bar, 5, &seen));
  results.emplace_back("bar_60", run(full, Kind::Bar, 60));
  results.emplace_back("unchecked", run(full, Kind::Unchecked, 0));
  results.emplace_back("minute_visible_from_noon", run(later, Kind::Minute, 0));
  results.emplace_back("bar_15_visible_from_noon", run(later, Kind::Bar, 15));
  results.emplace_back("minute_without_seconds", run(minutes_only, Kind::Minute, 0));
  for (const auto& expected : std::set<std::pair<FillStatus, FillReason>>{
           {FillStatus::Second, FillReason::None},
           {FillStatus::Minute, FillReason::None},
           {FillStatus::NoBar, FillReason::None},
           {FillStatus::NoPrice, FillReason::NotInMinute},
           {FillStatus::NoPrice, FillReason::NotInRange},
           {FillStatus::NoPrice, FillReason::NotAfterInput},
           {FillStatus::NoPrice, FillReason::NotAfterEntry}}) {
    EXPECT_TRUE(seen.contains(expected)) << fill_status_text(expected.first) << " "
                                         << fill_reason_text(expected.second).value_or("");
  }
  golden::check(kFile, results);
}

}  // namespace
}  // namespace zu225_vavivavu::journal
