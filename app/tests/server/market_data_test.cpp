/*
 * Checks how market data held in memory is swapped and read while other threads use it, and what
 * is derived from it. A finished swap raises the sequence number by two and an odd number marks a
 * swap under way, so the expected numbers count swaps from the fixture's start of 1'000. Data sets
 * are told apart mainly by their length. Later tests follow the work a swap sets off, namely the
 * visible start, the trading days in the database and the logged gaps, and the guards that refuse
 * a request while data is missing or being written.
 */
#include "server/data_guards.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../local_db/fixture.hpp"
#include "../local_state_fixture.hpp"
#include "../log_capture.hpp"
#include "auto_import.hpp"
#include "data_loader/bar_files.hpp"
#include "local_db/bar_sources.hpp"
#include "local_db/trading_days.hpp"
#include "local_state/db.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::server {
namespace {

namespace json = zu225_vavivavu::platform::json;
namespace civil_time = zu225_vavivavu::platform::civil_time;
using local_db::testing::TempDir;
using local_state::testing::make_state;

OhlcBar bar_at(int64_t utc_seconds, int64_t price = 38'000, int32_t volume = 1) {
  namespace decimal = zu225_vavivavu::platform::decimal;
  const auto d = decimal::Decimal::from_parts(static_cast<decimal::Mantissa>(price), 0, false);
  return OhlcBar{civil_time::from_unix_seconds(utc_seconds), *d, *d, *d, *d, volume};
}

// Bar i lies at start + 60 * i: bars_from(kStart2024 + 600, 3) gives minutes 10, 11 and 12 of that
// day. With n zero the result is empty.
std::vector<OhlcBar> bars_from(int64_t start, size_t n) {
  std::vector<OhlcBar> out;
  for (size_t i = 0; i < n; ++i) out.push_back(bar_at(start + 60 * static_cast<int64_t>(i)));
  return out;
}

SessionList sessions_n(size_t n) {
  SessionList out(n);
  for (size_t i = 0; i < n; ++i) out[i].session_type = i % 2 == 0 ? "day" : "night";
  return out;
}

constexpr int64_t kStart2024 = 1'704'240'000;  // 2024-01-03 00:00 UTC

// Data set k: k bars, k session rows, timeframe 5 with k bars.
void swap_in(const LocalAppState& s, size_t k) {
  // Even for k = 0 the map has the key 5, with an empty series; a new state starts with no key at
  // all.
  TfMap tf;
  tf[5] = bars_from(kStart2024, k);
  swap_market_data(s, Bars1mCache::from_bars(bars_from(kStart2024, k)), sessions_n(k),
                   std::move(tf));
}

class MarketData : public ::testing::Test {
 protected:
  TempDir dir_;
  // Built from dir_'s path, so dir_ must be declared first; it is then also destroyed last, after
  // the state that uses the folder.
  LocalAppState state_ = make_state(dir_.path(), 1'000);
};

TEST_F(MarketData, SnapshotHoldsTheOldPartsAcrossASwap) {
  swap_in(state_, 3);
  const DataSnapshot before = read_data_snapshot(state_);
  EXPECT_EQ(before.seq, 1'002u);
  swap_in(state_, 5);
  const DataSnapshot after = read_data_snapshot(state_);
  EXPECT_EQ(after.seq, 1'004u);
  EXPECT_EQ(before.bars_1m->size(), 3u);
  EXPECT_EQ(before.sessions->size(), 3u);
  EXPECT_EQ(before.tf_cache->at(5).size(), 3u);
  EXPECT_EQ(after.bars_1m->size(), 5u);
  EXPECT_EQ(after.sessions->size(), 5u);
  EXPECT_EQ(after.tf_cache->at(5).size(), 5u);
}

TEST_F(MarketData, TailSwapIsInPlaceOnlyWhileNobodyHoldsTheCache) {
  swap_in(state_, 10);
  std::map<uint32_t, TfUpdate> updates;
  // Cuts the ten bars at index 8 and appends four from minute 8 on, which leaves 12.
  updates[5] = TfSplice{8, bars_from(kStart2024 + 8 * 60, 4)};
  // No snapshot is alive here, so the caches may be changed in place and the result is true.
  EXPECT_TRUE(swap_market_data_tail(state_, 8, bars_from(kStart2024 + 8 * 60, 4), sessions_n(12),
                                    std::move(updates)));
  // While this snapshot lives, the next tail swap has to build new parts, or the bars its holder
  // sees would grow from 12 to 13.
  DataSnapshot held = read_data_snapshot(state_);
  EXPECT_EQ(held.bars_1m->size(), 12u);
  EXPECT_EQ(held.tf_cache->at(5).size(), 12u);
  EXPECT_EQ(held.seq, 1'004u);

  std::map<uint32_t, TfUpdate> more;
  more[5] = TfSplice{12, bars_from(kStart2024 + 12 * 60, 1)};
  EXPECT_FALSE(swap_market_data_tail(state_, 12, bars_from(kStart2024 + 12 * 60, 1), sessions_n(13),
                                     std::move(more)));
  EXPECT_EQ(held.bars_1m->size(), 12u);
  EXPECT_EQ(held.tf_cache->at(5).size(), 12u);
  EXPECT_EQ(held.sessions->size(), 12u);
  const DataSnapshot now = read_data_snapshot(state_);
  EXPECT_EQ(now.bars_1m->size(), 13u);
  EXPECT_EQ(now.tf_cache->at(5).size(), 13u);
  EXPECT_EQ(now.bars_1m->bars.back().datetime, civil_time::from_unix_seconds(kStart2024 + 12 * 60));
  EXPECT_EQ(now.seq, 1'006u);
}

// Swap k makes every part k long, so a snapshot that took its bars from one swap and its sessions
// or timeframes from another shows unequal sizes.
TEST_F(MarketData, ConcurrentReadersNeverSeeAMixOfTwoSwaps) {
  constexpr size_t kSwaps = 120;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> snapshots{0};
  std::atomic<uint64_t> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const DataSnapshot s = read_data_snapshot(state_);
        const size_t k = s.bars_1m->size();
        // A reader may run before the first swap, when the map has no key 5. That case is split
        // off first because at(5) throws on a missing key, and an exception leaving a thread ends
        // the program.
        const bool tf_ok =
            k == 0 ? s.tf_cache->empty() : s.tf_cache->size() == 1 && s.tf_cache->at(5).size() == k;
        if (s.seq % 2 != 0 || s.sessions->size() != k || !tf_ok) bad.fetch_add(1);
        snapshots.fetch_add(1);
      }
    });
  }
  for (size_t k = 1; k <= kSwaps; ++k) swap_in(state_, k);
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0u);
  // With no snapshot taken, a count of zero bad ones would prove nothing.
  EXPECT_GT(snapshots.load(), 0u);
  EXPECT_EQ(state_.data_seq->load(), 1'000u + 2 * kSwaps);
}

TEST_F(MarketData, ReaderThatKeepsFindingASwapWaitsForTheWriterMutex) {
  std::atomic<bool> returned{false};
  DataSnapshot got;
  // The counter belongs to no state, so earlier tests may have raised it; only the change from
  // here on counts.
  const uint64_t fallbacks = snapshot_fallback_count();
  // Holding the writer's mutex with the number left odd imitates a swap stopped half-way: the
  // reader finds no consistent moment and has to fall back on the mutex.
  std::unique_lock writer(market_data_swap_lock());
  state_.data_seq->fetch_add(1);  // a swap is under way
  std::thread reader([&] {
    got = read_data_snapshot(state_);
    returned.store(true);
  });
  // The fallback is counted just before the reader asks for the writer's
  // mutex, which this thread holds: from then on it can only wait.
  while (snapshot_fallback_count() == fallbacks) std::this_thread::yield();
  EXPECT_FALSE(returned.load());
  {
    std::unique_lock lock(state_.bars_1m->lock);
    state_.bars_1m->value =
        std::make_shared<Bars1mCache>(Bars1mCache::from_bars(bars_from(kStart2024, 2)));
  }
  {
    std::unique_lock lock(state_.sessions->lock);
    state_.sessions->value = std::make_shared<const SessionList>(sessions_n(2));
  }
  // The number must be even again before the mutex is released: the reader goes on as soon as it
  // gets the mutex and has to report 1'002, not 1'001.
  state_.data_seq->fetch_add(1);
  writer.unlock();
  reader.join();
  EXPECT_EQ(got.seq, 1'002u);
  EXPECT_EQ(got.bars_1m->size(), 2u);
  EXPECT_EQ(got.sessions->size(), 2u);
  EXPECT_EQ(snapshot_fallback_count(), fallbacks + 1);
}

// The expected texts are fixed, so a change in what is hashed or how shows up here even when tests
// that only compare two generations still pass.
TEST(DataGeneration, FixedValues) {
  DataSnapshot snap;
  snap.seq = 2;
  snap.bars_1m = std::make_shared<const Bars1mCache>();
  snap.tf_cache = std::make_shared<const TfMap>();
  EXPECT_EQ(compute_data_generation(snap, nullptr), "f1d951833a7a7223");
  Bars1sSource source;
  source.count = 10;
  source.version = 2;
  EXPECT_EQ(compute_data_generation(snap, &source), "00ab1945c4b41883");
}

// Two reads without a swap agree; swapping in equal data moves the sequence number from 1'002 to
// 1'004, and the generation changes with it.
TEST_F(MarketData, GenerationChangesWithEverySwapEvenForEqualData) {
  swap_in(state_, 4);
  const std::string g1 = compute_data_generation(read_data_snapshot(state_), nullptr);
  const std::string g2 = compute_data_generation(read_data_snapshot(state_), nullptr);
  EXPECT_EQ(g1, g2);
  EXPECT_EQ(g1.size(), 16u);
  swap_in(state_, 4);
  EXPECT_NE(compute_data_generation(read_data_snapshot(state_), nullptr), g1);
}

TEST(DataGeneration, HashesTheLastCloseVolumeTimeframesAndMetadata) {
  DataSnapshot base;
  base.seq = 8;
  base.bars_1m =
      std::make_shared<const Bars1mCache>(Bars1mCache::from_bars(bars_from(kStart2024, 3)));
  base.tf_cache = std::make_shared<const TfMap>();
  const std::string g = compute_data_generation(base, nullptr);

  // Each variant copies base and changes one thing. A copy shares base's caches, which are const,
  // so a changed bar needs a cache of its own.
  DataSnapshot close = base;
  std::vector<OhlcBar> other = bars_from(kStart2024, 3);
  other.back().close = bar_at(0, 38'005).close;
  close.bars_1m = std::make_shared<const Bars1mCache>(Bars1mCache::from_bars(other));
  DataSnapshot volume = base;
  other = bars_from(kStart2024, 3);
  other.back().volume = 2;
  volume.bars_1m = std::make_shared<const Bars1mCache>(Bars1mCache::from_bars(other));
  DataSnapshot tf = base;
  // A timeframe without bars already counts: the map goes from no key to the key 5.
  tf.tf_cache = std::make_shared<const TfMap>(TfMap{{5, {}}});
  DataSnapshot meta = base;
  meta.meta.last_update_source = "user_csv";
  for (const DataSnapshot* s : {&close, &volume, &tf, &meta}) {
    EXPECT_NE(compute_data_generation(*s, nullptr), g);
  }
}

TEST(ApplyTfUpdates, ReplaceAndSplice) {
  TfMap tf;
  tf[5] = bars_from(kStart2024, 4);
  tf[15] = bars_from(kStart2024, 4);
  tf[60] = bars_from(kStart2024, 2);
  std::map<uint32_t, TfUpdate> updates;
  updates[5] = TfSplice{2, bars_from(kStart2024 + 600, 3)};   // cut to 2, append 3
  updates[15] = TfSplice{9, bars_from(kStart2024 + 600, 1)};  // keep all 4, append 1
  updates[60] = TfReplace{bars_from(kStart2024 + 1200, 1)};
  updates[240] = TfSplice{3, bars_from(kStart2024, 2)};  // absent: becomes the series
  apply_tf_updates(tf, std::move(updates));
  // Checked before the lookups below, since operator[] on a map adds a missing key and would spoil
  // the count.
  ASSERT_EQ(tf.size(), 4u);
  EXPECT_EQ(tf[5].size(), 5u);
  EXPECT_EQ(tf[5][1].datetime, civil_time::from_unix_seconds(kStart2024 + 60));
  EXPECT_EQ(tf[5][2].datetime, civil_time::from_unix_seconds(kStart2024 + 600));
  EXPECT_EQ(tf[15].size(), 5u);
  EXPECT_EQ(tf[60], bars_from(kStart2024 + 1200, 1));
  EXPECT_EQ(tf[240], bars_from(kStart2024, 2));
}

json::Value error_body(std::string_view code, std::string_view message) {
  json::Object o;
  o.emplace("error", json::Value(code));
  o.emplace("message", json::Value(message));
  return json::Value(std::move(o));
}

TEST_F(MarketData, WriteGuard) {
  // A refusal because of the update must leave the write flag clear, or the refused caller would
  // block later writers.
  state_.data_update_in_progress->store(true);
  {
    auto r = acquire_market_data_write(state_);
    ASSERT_TRUE(std::holds_alternative<ErrorResponse>(r));
    EXPECT_EQ(std::get<ErrorResponse>(r).status, 503);
    EXPECT_EQ(
        json::to_text(std::get<ErrorResponse>(r).body),
        R"({"error":"data_update_in_progress","message":"配布データを更新中です。完了までお待ちください。"})");
    EXPECT_FALSE(state_.market_data_writing->load());
    ASSERT_TRUE(require_data_update_idle(state_));
  }
  state_.data_update_in_progress->store(false);
  EXPECT_FALSE(require_data_update_idle(state_));
  {
    auto held = acquire_market_data_write(state_);
    ASSERT_TRUE(std::holds_alternative<MarketDataWriteGuard>(held));
    EXPECT_TRUE(state_.market_data_writing->load());
    auto second = acquire_market_data_write(state_);
    ASSERT_TRUE(std::holds_alternative<ErrorResponse>(second));
    EXPECT_EQ(std::get<ErrorResponse>(second).status, 409);
    EXPECT_EQ(std::get<ErrorResponse>(second).body,
              error_body("import_in_progress", "データの取り込み中です。完了までお待ちください。"));
    EXPECT_FALSE(try_lock_market_data_write(state_));
    // The move hands on the duty to release: the guard left behind in held no longer owns the
    // flag, which stays set until moved is destroyed at the end of the block.
    MarketDataWriteGuard moved = std::move(std::get<MarketDataWriteGuard>(held));
    EXPECT_FALSE(try_lock_market_data_write(state_));
  }
  EXPECT_FALSE(state_.market_data_writing->load());
  // This guard is a temporary that ends with the statement, so the next line can acquire the flag
  // again.
  EXPECT_TRUE(try_lock_market_data_write(state_));
  EXPECT_TRUE(std::holds_alternative<MarketDataWriteGuard>(acquire_market_data_write(state_)));
  EXPECT_FALSE(state_.market_data_writing->load());
}

TEST_F(MarketData, DataReadyWhenFilesAreInPlaceOrBarsAreLoaded) {
  auto missing = require_data_ready(state_);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 503);
  const json::Value& body = missing->body;
  EXPECT_EQ(*body.find("error"), json::Value("data_unavailable"));
  EXPECT_EQ(
      *body.find("message"),
      json::Value("相場データが配置されていないため、この操作は実行できません。データを置いた直後"
                  "の場合は『データを再読み込み』ボタンを押してください。"));
  EXPECT_EQ(*body.find("instrument_id"), json::Value("zi225"));
  EXPECT_EQ(*body.find("data_dir"), json::Value(state_.instrument_dir.string()));
  EXPECT_EQ(*body.find("missing_files"),
            json::Value(
                json::Array{json::Value("de225d_1m.bin"), json::Value("session_boundaries.json")}));
  EXPECT_EQ(body.as_object()->size(), 5u);
  // Byte for byte, the folder written as "<dir>".
  std::string text = json::to_text(body);
  // The temporary folder's path is not known in advance, so a fixed word takes its place before
  // the whole text is compared.
  text.replace(text.find(state_.instrument_dir.string()), state_.instrument_dir.string().size(),
               "<dir>");
  EXPECT_EQ(text, R"({"data_dir":"<dir>","error":"data_unavailable","instrument_id":"zi225")"
                  R"(,"message":"相場データが配置されていないため、この操作は実行できません。データを置いた直後の場合は『データを再読み込み』ボタンを押してください。")"
                  R"(,"missing_files":["de225d_1m.bin","session_boundaries.json"]})");

  swap_in(state_, 1);  // loaded by hand: ready although the files are missing
  EXPECT_FALSE(require_data_ready(state_));

  // Takes the loaded bars away again, so that only the availability set below can make the data
  // ready.
  swap_in(state_, 0);
  {
    std::unique_lock lock(state_.availability->lock);
    data_loader::DataAvailability ready;
    ready.ready = true;
    state_.availability->value = std::make_shared<const data_loader::DataAvailability>(ready);
  }
  EXPECT_FALSE(require_data_ready(state_));
}

// Visible start: bars from 2023-06-01 into 2024, the warm-up file holding the
// bars before the boundary.
class VisibleStartTest : public MarketData {
 protected:
  // Seven bars in all: three in June and one at 16:29 on 2023-12-29 form the warm-up block, and
  // three follow from the boundary at 1'703'835'000, 16:30 Japan time. The file gets the first
  // four, exactly the bars before the boundary.
  void SetUp() override {
    const int64_t june = 1'685'577'600;  // 2023-06-01 00:00 UTC
    bars_ = bars_from(june, 3);
    bars_.push_back(bar_at(1'703'834'940));  // 2023-12-29 16:29 Japan time
    warmup_ = bars_;
    for (const OhlcBar& b : bars_from(1'703'835'000, 3)) bars_.push_back(b);
    std::filesystem::create_directories(warmup_file_path(state_).parent_path());
    ASSERT_TRUE(data_loader::save_bars_binary(warmup_file_path(state_), warmup_));
  }
  std::optional<VisibleStart> compute() {
    local_state::DbLock db(*state_.db);
    return compute_visible_start(db.conn(), bars_, warmup_file_path(state_));
  }
  // Records the bar at ts as the user's through a source row that names batch b1. It leaves bars_
  // alone, so ts may be a time at which no bar is held.
  void add_user_bar(int64_t ts) {
    local_state::DbLock db(*state_.db);
    local_db::DataBatch batch{"b1", "user", "l", "", "", 1, "2024-01-01 00:00:00", ""};
    ASSERT_TRUE(local_db::insert_batch(db.conn(), batch));
    const std::vector<local_db::BarSourceRow> rows{{ts, "user", "b1"}};
    ASSERT_TRUE(local_db::upsert_bar_sources(db.conn(), rows));
  }
  std::vector<OhlcBar> bars_;
  std::vector<OhlcBar> warmup_;
};

TEST_F(VisibleStartTest, HidesTheMatchingWarmUpBlock) {
  // The start is the bar at 16:30 on 2023-12-29, yet it is dated 2024-01-03. The same start with
  // nothing hidden before it is dated 2023-12-29, as a test below shows.
  EXPECT_EQ(compute(), (VisibleStart{1'703'835'000, "2024-01-03", true}));
}

TEST_F(VisibleStartTest, OneUserBarBeforeTheBoundaryHidesNothing) {
  // This bar lies in June, inside the block. A single user bar there keeps the whole block
  // visible, and the start falls back to the first bar.
  add_user_bar(civil_time::to_unix_seconds(bars_[1].datetime));
  EXPECT_EQ(compute(), (VisibleStart{1'685'577'600, "2023-06-01", false}));
}

TEST_F(VisibleStartTest, AWarmUpFileThatDoesNotMatchHidesNothing) {
  // The file now holds three bars against the four before the boundary. Such a partial match must
  // hide nothing, and neither must a missing file.
  warmup_.pop_back();
  ASSERT_TRUE(data_loader::save_bars_binary(warmup_file_path(state_), warmup_));
  EXPECT_EQ(compute(), (VisibleStart{1'685'577'600, "2023-06-01", false}));
  std::filesystem::remove(warmup_file_path(state_));
  EXPECT_EQ(compute(), (VisibleStart{1'685'577'600, "2023-06-01", false}));
}

TEST_F(VisibleStartTest, DataFromTheBoundaryOnAndNoData) {
  // Without the first four, the data begins at the boundary and there is nothing to hide. The user
  // row added for June has no bar to go with it and does not move the start.
  bars_.erase(bars_.begin(), bars_.begin() + 4);
  add_user_bar(1'685'577'600);
  EXPECT_EQ(compute(), (VisibleStart{1'703'835'000, "2023-12-29", false}));
  bars_.clear();
  EXPECT_EQ(compute(), std::nullopt);
}

TEST_F(VisibleStartTest, SwapsSetTheVisibleStartAndThePeriodReaders) {
  kovalin::testing::LogCapture logs;
  state_.auto_import->official_last_ts.store(1'700'000'000);
  swap_market_data(state_, Bars1mCache::from_bars(bars_), {}, {});
  EXPECT_EQ(state_.auto_import->official_last_ts.load(), 0);
  EXPECT_EQ(visible_start_of(state_), (VisibleStart{1'703'835'000, "2024-01-03", true}));
  EXPECT_NE(logs.text().find("info kovalin::server: swap timing: after_swap="), std::string::npos)
      << logs.text();

  const auto [bars, visible] = bars_1m_with_visible_start(state_);
  EXPECT_EQ(bars->size(), bars_.size());
  EXPECT_EQ(visible, visible_start_of(state_));

  // The time passed in lies in the hidden block, so the period starts at the visible date, and the
  // range left out runs up to 2023-12-29, the day of the last warm-up bar.
  const VisiblePeriodStart hidden = visible_period_start(
      state_, civil_time::to_unix_seconds(bars_.front().datetime), "2023-06-01");
  EXPECT_EQ(hidden.start, "2024-01-03");
  ASSERT_TRUE(hidden.warmup_range);
  EXPECT_EQ(hidden.warmup_range->first, "2023-06-01");
  EXPECT_EQ(hidden.warmup_range->second, "2023-12-29");
  EXPECT_EQ(visible_period_start(state_, std::nullopt, "x").warmup_range, std::nullopt);

  // A tail swap recomputes it in its follow-up: the warm-up block no longer
  // matches once its last bar is cut.
  state_.auto_import->official_last_ts.store(5);
  // Keeps the three June bars and appends two from the boundary on, five in all. The bar at 16:29
  // is gone while the file still holds it.
  swap_market_data_tail(state_, 3, bars_from(1'703'835'000, 2), {}, {});
  EXPECT_EQ(state_.auto_import->official_last_ts.load(), 0);
  EXPECT_EQ(visible_start_of(state_), (VisibleStart{1'685'577'600, "2023-06-01", false}));
  const VisiblePeriodStart shown = visible_period_start(state_, std::nullopt, "2023-06-01");
  EXPECT_EQ(shown.start, "2023-06-01");
  EXPECT_EQ(shown.warmup_range, std::nullopt);
  EXPECT_EQ(visible_period_start(state_, std::nullopt, std::nullopt).start, std::nullopt);
}

TEST_F(MarketData, FollowUpSkipsTheDatabaseWorkOnAFailedLock) {
  // The exception leaves the block while the database lock is held, which marks the lock as
  // poisoned. The catch is empty because that mark is all the test needs; the swap below must
  // still finish.
  try {
    local_state::DbLock db(*state_.db);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  kovalin::testing::LogCapture logs;
  state_.auto_import->official_last_ts.store(-1);
  swap_in(state_, 2);
  EXPECT_EQ(state_.auto_import->official_last_ts.load(), 0);
  EXPECT_NE(logs.text().find("warning kovalin::server: trading_days sync skipped (db lock "
                             "poisoned): poisoned lock: another task failed inside"),
            std::string::npos)
      << logs.text();
  EXPECT_NE(logs.text().find("swap timing: after_swap="), std::string::npos);
  // The whole swap still set the visible start before its follow-up.
  EXPECT_EQ(visible_start_of(state_), (VisibleStart{kStart2024, "2024-01-03", false}));
}

TEST_F(MarketData, FollowUpSyncsTradingDaysAndScansFromBeforeTheTail) {
  // Two gaps of exactly 30 minutes: one early, one inside the last 2,000
  // bars before any tail below.
  std::vector<OhlcBar> bars = bars_from(kStart2024, 3'000);
  for (size_t gap : {100u, 2'800u}) {
    // Moves every bar from the gap on by 29 minutes; with the usual minute, the step into
    // bars[gap] becomes 30. The pass for 2'800 starts far behind the first gap and leaves its
    // length alone.
    for (size_t i = gap; i < bars.size(); ++i) {
      bars[i] = bar_at(civil_time::to_unix_seconds(bars[i].datetime) + 29 * 60);
    }
  }
  SessionList sessions = data_loader::compute_session_boundaries(bars);
  {
    kovalin::testing::LogCapture logs;
    swap_market_data(state_, Bars1mCache::from_bars(bars), sessions, {});
    EXPECT_NE(logs.text().find("(1分足 3000 本 / 該当 2 件)"), std::string::npos) << logs.text();
  }
  {
    // The lock is given up at the end of this block, before the swaps below need the database for
    // their own follow-up.
    local_state::DbLock db(*state_.db);
    const auto days = local_db::trading_days_state(db.conn());
    ASSERT_TRUE(days) << days.error();
    EXPECT_GT(days->row_count, 0);
  }
  // A tail swap scans only from 2,000 bars before the tail, yet names the
  // bars held.
  struct Case {
    size_t from_index;
    const char* scanned;
  };
  // 1'999 less 2'000 falls before the first bar, so the scan starts at 0 and meets both gaps. From
  // 2'500 it starts at 500, past the gap at 100, and finds only the one at 2'800.
  for (const Case& c : std::vector<Case>{{1'999, "(1分足 3000 本 / 該当 2 件)"},
                                         {2'500, "(1分足 3000 本 / 該当 1 件)"}}) {
    kovalin::testing::LogCapture logs;
    // The tail repeats the bars already held, so both cases run over the same 3'000 bars and
    // differ only in where the scan starts.
    std::vector<OhlcBar> tail(bars.begin() + static_cast<long>(c.from_index), bars.end());
    swap_market_data_tail(state_, c.from_index, std::move(tail), sessions, {});
    EXPECT_NE(logs.text().find(c.scanned), std::string::npos) << c.from_index << logs.text();
  }
}

// With no saved folder there is no difference to report. Doubled or trailing separators do not
// matter, but letter case does, and /a/data2 is not taken for /a/data because it begins alike.
TEST(SavedDirDiffers, ComparesByComponent) {
  struct Case {
    std::optional<std::string_view> saved;
    const char* current;
    bool differs;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "/a/data", false},
           {"/a/data", "/a/data", false},
           {"/a/data/", "/a/data", false},
           {"/a/data", "/a/data/", false},
           {"/a//data", "/a/data", false},
           {"/a/Data", "/a/data", true},
           {"/a/data2", "/a/data", true},
           {"", "/a/data", true},
       }) {
    EXPECT_EQ(saved_dir_differs(c.saved, c.current), c.differs)
        << (c.saved ? *c.saved : "(none)") << " vs " << c.current;
  }
}

}  // namespace
}  // namespace kovalin::server
