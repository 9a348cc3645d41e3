/*
 * Checks a shared cell that keeps one derived table together with its key and generation. ensure()
 * digests the inputs into a key, returns the stored table on a match and otherwise builds one,
 * reporting which of the two happened. The tests cover the key, the rule that an older generation
 * never displaces a newer table, the behaviour after a failed build, and concurrent callers. They
 * go through one fixture, whose builder counts real derivations and can be made to throw.
 */
#include "day_features_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "platform/sha256.hpp"
#include "trading_days_sync.hpp"
#include "zu225_vavivavu/engine/tv_rules.hpp"
#include "zu225_vavivavu/testing/session_rows.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace kovalin::day_features_cache {
namespace {

namespace df = zu225_vavivavu::models::day_features;
namespace td = zu225_vavivavu::models::trading_days;
namespace tv = zu225_vavivavu::engine::tv_rules;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

/// The real derivation, counted; throws while `fail` is set.
struct CountingBuilder {
  // Atomic because the threaded tests may run the builder from several threads.
  std::atomic<int> builds{0};
  std::atomic<bool> fail{false};

  // The returned function holds a pointer to this object, which must therefore outlive it and stay
  // where it is.
  FeatureBuilder builder() {
    return [this](std::span<const OhlcBar> bars, std::span<const TradingDay> rows,
                  const std::set<Date>& holiday_trading) {
      // Counted before the throw, so a failed attempt counts as a build too.
      ++builds;
      if (fail) throw std::runtime_error("build failed");
      return df::derive_day_features(bars, rows, holiday_trading);
    };
  }
};

// The order of the members matters: sessions_ is computed from bars_, and builder_ refers to
// counting_. Google Test makes a new fixture for each test, so every test starts with an empty
// cell.
class DayFeaturesCache : public ::testing::Test {
 protected:
  const std::vector<OhlcBar> bars_ =
      synthetic::minute_bars({.first = {2024, 11, 5}, .last = {2024, 11, 12}, .seed = 7});
  const std::vector<SessionBoundaryRow> sessions_ =
      zu225_vavivavu::testing::session_rows::sessions_of(bars_);
  Cell cell_ = new_cell();
  CountingBuilder counting_;
  const FeatureBuilder builder_ = counting_.builder();

  /// The table derived directly, without the cache.
  std::vector<DayFeatures> expected() const {
    const auto calendar = td::TradingDayCalendar::from(tv::build_holiday_calendar());
    return df::derive_day_features(bars_, td::derive_trading_days(sessions_, calendar).rows,
                                   calendar.holiday_on);
  }
  std::pair<FeatureList, bool> ensure_counted(uint64_t generation, std::string_view text) {
    return ensure(cell_, generation, text, bars_, sessions_, builder_);
  }
  // Takes no generation: the number decides which table stays in the cell, not whether two tables
  // are the same.
  std::string key_of(std::string_view text) const {
    return digest_key(text, trading_days_sync::calendar(), UsHolidays{}, sessions_);
  }
  // Copies the snapshot under the shared lock, so callers can compare it while other threads
  // write. The check is not fatal, hence the fallback value for an empty cell.
  DayFeaturesSnapshot stored() const {
    std::shared_lock lock(cell_->mutex);
    EXPECT_TRUE(cell_->snapshot);
    return cell_->snapshot.value_or(DayFeaturesSnapshot{});
  }
};

TEST_F(DayFeaturesCache, KeyDigestsEverythingTheTableDependsOn) {
  const auto calendar = trading_days_sync::calendar();
  // Spells out the digested text part by part, so any change to its layout fails here.
  std::string stream = "f13\ngen-text\n" + calendar.digest() + "\n" + UsHolidays{}.digest() + "\n";
  stream += trading_days_sync::session_stream(sessions_);
  EXPECT_EQ(key_of("gen-text"), platform::sha256::hex_digest(stream));

  auto reversed = sessions_;
  std::reverse(reversed.begin(), reversed.end());
  // Sessions in another order must give the same key, or equal inputs would be built twice. The
  // checks below change one input at a time and expect a different key.
  EXPECT_EQ(digest_key("gen-text", calendar, UsHolidays{}, reversed), key_of("gen-text"));
  EXPECT_NE(key_of("gen-text2"), key_of("gen-text"));
  auto other_calendar = calendar;
  other_calendar.holiday_on.insert(Date{2024, 11, 9});
  EXPECT_NE(digest_key("gen-text", other_calendar, UsHolidays{}, sessions_), key_of("gen-text"));
  UsHolidays other_us;
  other_us.dates.insert(Date{2024, 11, 6});
  EXPECT_NE(digest_key("gen-text", calendar, other_us, sessions_), key_of("gen-text"));
}

TEST_F(DayFeaturesCache, SecondCallWithTheSameInputsIsAHit) {
  std::pair<FeatureList, bool> first;
  {
    kovalin::testing::LogCapture log;
    first = ensure(cell_, 3, "gen-3", bars_, sessions_);
    // Only the duration is left open; the row count, session count and generation must match.
    EXPECT_THAT(log.text(), MatchesRegex("info kovalin::day_features_cache: day_features: " +
                                         std::to_string(expected().size()) +
                                         " 行を作成 \\([0-9]+ ms, sessions=" +
                                         std::to_string(sessions_.size()) + ", gen=3\\)\n"));
  }
  ASSERT_TRUE(first.first);
  EXPECT_TRUE(first.second);
  EXPECT_FALSE(first.first->empty());
  EXPECT_EQ(*first.first, expected());
  EXPECT_EQ(stored().key, key_of("gen-3"));
  EXPECT_EQ(stored().generation, 3u);

  kovalin::testing::LogCapture log;
  const auto same = ensure(cell_, 3, "gen-3", bars_, sessions_);
  // Compares the pointers and not the contents: a hit hands out the very same table.
  EXPECT_EQ(same.first, first.first);
  EXPECT_FALSE(same.second);
  // Another session order and another generation number: still the same key.
  auto reversed = sessions_;
  std::reverse(reversed.begin(), reversed.end());
  const auto second = ensure(cell_, 9, "gen-3", bars_, reversed);
  EXPECT_EQ(second.first, first.first);
  EXPECT_FALSE(second.second);
  EXPECT_THAT(log.text(), IsEmpty());
  // The hit with generation 9 did not raise the stored number. It stays that of the call that
  // built the table.
  EXPECT_EQ(stored().generation, 3u);
}

// The late caller with generation 10 gets its own correct table, but the cell keeps that of 12.
// The third call is then a hit, which leaves two builds.
TEST_F(DayFeaturesCache, OlderBuildDoesNotReplaceANewerTable) {
  const auto newer = ensure_counted(12, "gen-12");
  kovalin::testing::LogCapture log;
  const auto older = ensure_counted(10, "gen-10");
  EXPECT_TRUE(older.second);
  EXPECT_NE(older.first, newer.first);
  EXPECT_EQ(*older.first, expected());
  EXPECT_THAT(log.text(), ::testing::HasSubstr(
                              "debug kovalin::day_features_cache: day_features: "
                              "もっと新しい表が入っているので書かない (mine=10, stored=12)\n"));
  EXPECT_EQ(stored().generation, 12u);
  EXPECT_EQ(stored().key, key_of("gen-12"));
  EXPECT_EQ(ensure_counted(12, "gen-12").first, newer.first);
  EXPECT_EQ(counting_.builds, 2);
}

// Only a strictly newer stored generation blocks a write, so an equal one with another key
// replaces the table. The cell holds a single table, so going back to "a" needs a third build.
TEST_F(DayFeaturesCache, SameGenerationWithAnotherKeyReplaces) {
  const auto a = ensure_counted(5, "a");
  const auto b = ensure_counted(5, "b");
  EXPECT_TRUE(b.second);
  EXPECT_EQ(stored().key, key_of("b"));
  EXPECT_EQ(stored().features, b.first);
  const auto again = ensure_counted(5, "a");
  EXPECT_TRUE(again.second);
  EXPECT_NE(again.first, a.first);
  EXPECT_EQ(counting_.builds, 3);
  // A caller keeps its table after the cell moved on.
  EXPECT_EQ(*a.first, expected());
}

TEST_F(DayFeaturesCache, AfterAFailedBuildEveryCallBuildsAndNothingIsStored) {
  const auto kept = ensure_counted(1, "gen-1");
  counting_.fail = true;
  // The exception reaches the caller, and the table stored earlier stays in place.
  EXPECT_THROW(ensure_counted(2, "gen-2"), std::runtime_error);
  counting_.fail = false;
  EXPECT_EQ(stored().key, key_of("gen-1"));
  EXPECT_EQ(stored().features, kept.first);

  kovalin::testing::LogCapture log;
  for (int i = 0; i < 3; ++i) {
    // gen-1 would be a hit in a sound cell.
    const auto got = ensure_counted(1, "gen-1");
    EXPECT_TRUE(got.second);
    EXPECT_NE(got.first, kept.first);
    EXPECT_EQ(*got.first, expected());
    const auto newer = ensure_counted(3, "gen-3");
    EXPECT_TRUE(newer.second);
    EXPECT_EQ(*newer.first, expected());
  }
  // One build for gen-1 and one for the failed attempt, then two in each of the three rounds.
  EXPECT_EQ(counting_.builds, 2 + 6);
  EXPECT_THAT(log.text(), IsEmpty());
  EXPECT_EQ(stored().key, key_of("gen-1"));
  EXPECT_EQ(stored().generation, 1u);
}

// 160 calls with one key must lead to one build, and exactly one caller may be told that it built.
TEST_F(DayFeaturesCache, ManyThreadsShareOneBuildPerKey) {
  constexpr int kThreads = 8;
  std::vector<FeatureList> got(kThreads);
  std::atomic<int> built_here{0};
  {
    // The threads join at the end of this block, so the checks after it read finished results.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          auto [features, built] = ensure_counted(4, "gen-4");
          if (built) ++built_here;
          // Each thread writes only its own slot of a vector sized beforehand, so no lock is
          // needed.
          if (i == 0)
            got[t] = features;
          else
            EXPECT_EQ(features, got[t]);
        }
      });
    }
  }
  EXPECT_EQ(counting_.builds, 1);
  EXPECT_EQ(built_here, 1);
  for (const auto& features : got) EXPECT_EQ(features, got[0]);
  EXPECT_EQ(*got[0], expected());
}

TEST_F(DayFeaturesCache, RacingGenerationsLeaveTheNewest) {
  constexpr uint64_t kThreads = 8;
  {
    std::vector<std::jthread> threads;
    for (uint64_t t = 1; t <= kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 3; ++i) {
          const auto [features, built] = ensure_counted(t, "gen-" + std::to_string(t));
          EXPECT_TRUE(features);
          // Reading the cell while others write it.
          (void)stored();
        }
      });
    }
  }
  // Whatever order the threads ran in, a lower generation cannot overwrite a higher one, so 8 must
  // be left at the end.
  EXPECT_EQ(stored().generation, kThreads);
  EXPECT_EQ(stored().key, key_of("gen-" + std::to_string(kThreads)));
  EXPECT_EQ(*stored().features, expected());
}

}  // namespace
}  // namespace kovalin::day_features_cache
