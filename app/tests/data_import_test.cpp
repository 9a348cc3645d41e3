/*
 * Runs append_tail() and apply_import() on generated stores and checks the files, the rows in
 * local.db and the loaded state after success, refusal and failure. For a successful import,
 * expect_store_holds() recomputes timeframes and sessions from the expected 1-minute series and
 * compares them with disk and memory. For an import that must leave no trace, an Untouched
 * snapshot is taken after the setup and just before the call, because the setup itself changes
 * files and rows. Save failures are provoked by putting a folder where a file has to be written,
 * either beforehand or from the step hook that apply_import() accepts.
 */
#include "data_import.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "data_import_fixture.hpp"
#include "data_loader.hpp"
#include "data_loader/tf_stamps.hpp"
#include "local_db/bar_sources.hpp"
#include "local_db/store.hpp"
#include "local_state/db.hpp"
#include "log_capture.hpp"
#include "server/data_guards.hpp"
#include "store/market_write.hpp"
#include "store/series_write.hpp"
#include "warmup_join.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/ri1v.hpp"

namespace kovalin::data_import {
namespace {

using testing::InstrumentFixture;
using testing::kTfMinutes;
using testing::times_of;
using testing::ts_of;
using zu225_vavivavu::engine::aggregator::aggregate_bars;
namespace ri1v = zu225_vavivavu::ri1v;
namespace dec = zu225_vavivavu::platform::decimal;

using zu225_vavivavu::models::market_data::Bars1mCache;
using zu225_vavivavu::models::market_data::SessionBoundaryRow;

// Size in bytes of one bar in a bar file. Bar n starts at kHeaderSize + n * kRecord, so a file of
// 1,002 bars is kHeaderSize + 1'002 * kRecord bytes long.
constexpr size_t kRecord = ri1v::kRecordSizeV2;

using SessionKey =
    std::tuple<std::string, std::string, int64_t, int64_t, dec::Decimal, dec::Decimal>;

// Picks the fields by which two session lists are compared, with the times as Unix seconds. The
// order of the rows is kept, so the same sessions in another order count as different.
std::vector<SessionKey> keys_of(const std::vector<SessionBoundaryRow>& rows) {
  namespace ct = zu225_vavivavu::platform::civil_time;
  std::vector<SessionKey> out;
  for (const auto& r : rows) {
    out.emplace_back(r.symbol, r.session_type, ct::to_unix_seconds(r.start_datetime),
                     ct::to_unix_seconds(r.end_datetime), r.open_price, r.close_price);
  }
  return out;
}

// Leaves batch_label and allow_gap at their defaults: the batch id is then generated and starts
// with the source. A test that needs a label, another source or a permitted gap sets it on the
// returned request.
TailImportRequest user_request(std::vector<OhlcBar> bars) {
  TailImportRequest r;
  r.bars = std::move(bars);
  r.source = "user";
  r.trigger = "manual";
  return r;
}

// Half-open range: slice(h, 997, 1000) is the last three of 1,000 bars. The bounds are not
// checked, so `to` must not exceed v.size(); the fixtures assert the sizes their tests rely on.
std::vector<OhlcBar> slice(const std::vector<OhlcBar>& v, size_t from, size_t to) {
  return {v.begin() + static_cast<std::ptrdiff_t>(from),
          v.begin() + static_cast<std::ptrdiff_t>(to)};
}

// Joins without sorting or removing duplicates, so the caller passes the parts in the order in
// which the bars should arrive. The first vector is a copy, which leaves the caller's series as it
// was.
std::vector<OhlcBar> concat(std::vector<OhlcBar> a, const std::vector<OhlcBar>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Changes the closing price but not the time, so the result overlaps the stored bar. The high or
// low is moved when needed to keep low <= close <= high: a close of 40,000 above a high of 39,000
// raises the high to 40,000.
OhlcBar with_close(OhlcBar b, int64_t yen) {
  b.close = dec::from_int64(yen);
  if (b.high < b.close) b.high = b.close;
  if (b.low > b.close) b.low = b.close;
  return b;
}

// The header without its bar count, then the records before `records`.
std::string kept_part(const std::string& file, size_t records) {
  std::string out = file.substr(0, ri1v::kCountOffset);
  // The count takes 8 bytes and grows with an append. Leaving it out lets a file of 1,000 bars
  // compare equal to one of 1,002 over the rest of the header and the first 997 records.
  out += file.substr(ri1v::kCountOffset + 8, ri1v::kHeaderSize - ri1v::kCountOffset - 8);
  out += file.substr(ri1v::kHeaderSize, records * kRecord);
  return out;
}

// Reading error() while the result holds a value is undefined behaviour, so success gets a text of
// its own. An overload further down does the same for the merge's error type.
std::string error_text(const std::expected<ImportOutcome, AppendTailError>& r) {
  return r ? std::string("ok") : message_of(r.error());
}

// Files, memory and metadata agree with `series` as the 1-minute bars.
void expect_store_holds(InstrumentFixture& f, const std::vector<OhlcBar>& series) {
  auto file = data_loader::load_bars_tf(f.bin_path());
  // A failed ASSERT leaves this helper and not the calling test, which goes on with its next line.
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*file, series);
  EXPECT_EQ(f.loaded_bars()->bars, series);
  const auto tf = f.loaded_tf();
  for (const uint32_t m : kTfMinutes) {
    // The expected timeframe is aggregated from the complete series. An import that spliced new
    // bars onto an old cache must therefore end with the same bars as a full rebuild, on disk and
    // in memory.
    const auto want = aggregate_bars(series, m);
    auto stored = data_loader::load_bars_tf(f.tf_path(m));
    ASSERT_TRUE(stored) << m << "m: " << stored.error();
    EXPECT_EQ(*stored, want) << m << "m file";
    ASSERT_TRUE(tf->contains(m));
    EXPECT_EQ(tf->at(m), want) << m << "m in memory";
  }
  // Sessions are derived from the whole series as well, so a session that the import extended must
  // have its new end and closing price in both places.
  const auto sessions = data_loader::compute_session_boundaries(series);
  auto saved = data_loader::load_sessions(f.sessions_path());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(keys_of(*saved), keys_of(sessions));
  EXPECT_EQ(keys_of(*f.loaded_sessions()), keys_of(sessions));
}

// Nothing on disk, in local.db or in memory differs from before.
struct Untouched {
  // `Untouched before{f}` sets this reference first, and the initialisers below then read the
  // store through it. That makes the declaration order matter and means the fixture must outlive
  // the snapshot.
  InstrumentFixture& f;
  std::map<std::string, std::string> files = f.files();
  std::vector<std::string> rows = f.db_rows();
  // Compared by pointer: even a swap to a new cache with equal bars counts as a change. Holding
  // the pointer also keeps the old cache alive, so its address cannot be reused by a new one.
  std::shared_ptr<const Bars1mCache> bars = f.loaded_bars();

  void check() {
    EXPECT_EQ(f.files(), files);
    EXPECT_EQ(f.db_rows(), rows);
    EXPECT_EQ(f.loaded_bars(), bars);
    // Compared with a fixed value and not with a snapshot, so check() fits tests in which no
    // earlier import has recorded its source in the metadata.
    EXPECT_EQ(f.state.meta->value.last_update_source, "bundled");
  }
};

// Store for the tail append tests: f.held are the 1,000 stored bars and f.next the generated bars
// that follow them. GoogleTest builds a new fixture object for every test, so changes to files or
// rows do not carry over.
class DataImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cases below rely on the generator's bars around the held end being
    // one minute apart.
    const auto& h = f.held;
    ASSERT_GE(f.next.size(), 5u);
    // With 1,000 held bars this covers indexes 988 to 999. Inside that stretch minutes and bars
    // count alike, so h[990] is 540 seconds before the last bar and h[989] is 600. A failure here
    // keeps the test body from running.
    for (size_t i = h.size() - 12; i < h.size(); ++i) ASSERT_EQ(ts_of(h[i]) - ts_of(h[i - 1]), 60);
    ASSERT_EQ(ts_of(f.next[0]) - ts_of(h.back()), 60);
    for (size_t i = 1; i < 5; ++i) ASSERT_EQ(ts_of(f.next[i]) - ts_of(f.next[i - 1]), 60);
  }

  int64_t last() const { return ts_of(f.held.back()); }

  // The 5-minute cache, file and memory, keeps only its bars after `ts`: an
  // import from `ts` on finds no bar to splice at.
  void cut_five_after(int64_t ts) {
    // The series is cut in the file and in memory alike, so that neither of them still offers a
    // bar to splice at. Call this before taking an Untouched snapshot or reading the file for
    // comparison.
    auto five = aggregate_bars(f.held, 5);
    std::erase_if(five, [ts](const OhlcBar& b) { return ts_of(b) <= ts; });
    // Some bars have to remain, since an empty cache would be a different case from one that lacks
    // the splice bar.
    ASSERT_FALSE(five.empty());
    ASSERT_TRUE(data_loader::save_bars_binary(f.tf_path(5), five));
    f.state.tf_cache->value->at(5) = five;
  }

  InstrumentFixture f;
};

TEST_F(DataImportTest, RepeatsTheUserTailAndAddsTwo) {
  const auto& h = f.held;
  // User data may replace bars whose stored source is "user", while bars without a row are
  // refused. Without this line the import below would fail on its overlap.
  f.mark_sources(slice(h, 997, 1000), "user", "user_old");
  const std::string bin_before = data_loader::testing::read_file(f.bin_path());
  // The capture has to exist before the call whose messages are checked.
  kovalin::testing::LogCapture logs;

  auto r = append_tail(f.state, user_request(concat(slice(h, 997, 1000), slice(f.next, 0, 2))));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->inserted, 2u);
  // The three repeated bars equal the stored ones and still count as updated, because new bars
  // follow them and the overlap is written and registered again. Two bars are new, so the total is
  // 1,000 + 2 = 1,002.
  EXPECT_EQ(r->updated, 3u);
  EXPECT_EQ(r->skipped_by_source, 0u);
  EXPECT_EQ(r->skipped_by_range, 0u);
  EXPECT_EQ(r->total_bars_after_merge, 1'002u);
  EXPECT_TRUE(r->changed);
  EXPECT_TRUE(std::regex_match(r->batch_id, std::regex(R"(user_\d{8}_\d{6}_\d{3})")))
      << r->batch_id;

  const std::string bin_after = data_loader::testing::read_file(f.bin_path());
  // The write starts at record 997. What lies before it, and the header apart from the count, must
  // be the same bytes as before.
  EXPECT_EQ(kept_part(bin_after, 997), kept_part(bin_before, 997));
  EXPECT_EQ(bin_after.size(), ri1v::kHeaderSize + 1'002 * kRecord);

  const std::vector<OhlcBar> series = concat(h, slice(f.next, 0, 2));
  expect_store_holds(f, series);
  EXPECT_EQ(f.state.meta->value.last_update_source, "user_csv");
  auto meta = data_loader::load_or_create_meta(f.state.instrument_dir);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->last_update_source, "user_csv");
  EXPECT_EQ(meta->tf_rule_version, data_loader::kTfRuleVersion);

  local_state::DbLock db(*f.state.db);
  auto batch = local_db::get_batch(db.conn(), r->batch_id);
  ASSERT_TRUE(batch && *batch);
  EXPECT_EQ((*batch)->label, r->batch_id);
  EXPECT_EQ((*batch)->source, "user");
  EXPECT_EQ((*batch)->notes, "inserted=2, updated=3 (tail)");
  // The batch covers the overlap and the new bars, 3 + 2 = 5, and so its range runs from h[997] to
  // next[1].
  EXPECT_EQ((*batch)->bar_count, 5);
  EXPECT_EQ((*batch)->start_datetime, local_db::format_timestamp_jst_pub(ts_of(h[997])));
  EXPECT_EQ((*batch)->end_datetime, local_db::format_timestamp_jst_pub(ts_of(f.next[1])));
  EXPECT_TRUE(std::regex_match((*batch)->imported_at,
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
  auto named = local_db::get_batch_bar_timestamps(db.conn(), r->batch_id);
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, times_of(slice(series, 997, 1'002)));
  // The old batch lost all its bars to the new one.
  auto old = local_db::get_batch_bar_timestamps(db.conn(), "user_old");
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->empty());

  const std::string text = logs.text();
  EXPECT_NE(text.find("info kovalin::data_import: import tail: total="), std::string::npos) << text;
  // from_index is the position of the first bar written: the overlap begins at 997 of the 1,000
  // held bars.
  EXPECT_NE(text.find("| trigger=manual inserted=2 updated=3 from_index=997 in_place=true | "
                      "tf_detail=[10m:"),
            std::string::npos)
      << text;
}

TEST_F(DataImportTest, TheSameThreeBarsChangeNothing) {
  Untouched before{f};
  // These bars have no source row, which would refuse a correction. The import still succeeds
  // because bars equal to the stored ones, with nothing new behind them, are answered as no
  // change.
  auto r = append_tail(f.state, user_request(slice(f.held, 997, 1000)));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_FALSE(r->changed);
  EXPECT_EQ(r->inserted, 0u);
  EXPECT_EQ(r->updated, 0u);
  // Unchanged bars are reported as skipped by range and not as updated. A batch id is returned as
  // well, although the snapshot finds no new rows for it.
  EXPECT_EQ(r->skipped_by_range, 3u);
  EXPECT_EQ(r->total_bars_after_merge, 1'000u);
  EXPECT_TRUE(r->batch_id.starts_with("user_"));
  before.check();
}

TEST_F(DataImportTest, BarsAfterTheEndAreAppended) {
  const std::string bin_before = data_loader::testing::read_file(f.bin_path());
  // The bars start right after the held end. Nothing overlaps, so no source rows need to be set up
  // first.
  TailImportRequest req = user_request(slice(f.next, 0, 5));
  // A given label becomes the batch id in place of a generated one, which lets the rows be looked
  // up by a known name.
  req.batch_label = "my_label";
  auto r = append_tail(f.state, std::move(req));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->inserted, 5u);
  EXPECT_EQ(r->updated, 0u);
  EXPECT_EQ(r->batch_id, "my_label");
  EXPECT_EQ(kept_part(data_loader::testing::read_file(f.bin_path()), 1'000),
            kept_part(bin_before, 1'000));
  expect_store_holds(f, concat(f.held, slice(f.next, 0, 5)));
  local_state::DbLock db(*f.state.db);
  auto named = local_db::get_batch_bar_timestamps(db.conn(), "my_label");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->size(), 5u);
}

TEST_F(DataImportTest, OneBarCorrectsTheLast) {
  // Gives the last bar a user row, so that user data may correct it.
  f.mark_sources(slice(f.held, 999, 1000), "user", "user_old");
  const std::string bin_before = data_loader::testing::read_file(f.bin_path());
  const OhlcBar fixed = with_close(f.held.back(), 40'000);
  auto r = append_tail(f.state, user_request({fixed}));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->inserted, 0u);
  EXPECT_EQ(r->updated, 1u);
  EXPECT_EQ(r->total_bars_after_merge, 1'000u);
  const std::string bin_after = data_loader::testing::read_file(f.bin_path());
  // The whole header is compared here, count included, because a correction leaves the number of
  // bars at 1,000. Only the last record may differ, and the check below makes sure that it does.
  EXPECT_EQ(bin_after.substr(0, ri1v::kHeaderSize + 999 * kRecord),
            bin_before.substr(0, ri1v::kHeaderSize + 999 * kRecord));
  EXPECT_NE(bin_after, bin_before);
  std::vector<OhlcBar> series = f.held;
  series.back() = fixed;
  expect_store_holds(f, series);
}

TEST_F(DataImportTest, BarsEndingBeforeTheHeldEndKeepTheLaterBars) {
  const auto& h = f.held;
  f.mark_sources(slice(h, 995, 1000), "user", "user_old");
  // Corrects bars 995 and 996 and sends nothing for 997 to 999. The stored bars behind the
  // correction must survive, and the timeframes and sessions must still be built with them.
  const std::vector<OhlcBar> fixes = {with_close(h[995], 40'000), with_close(h[996], 40'005)};
  auto r = append_tail(f.state, user_request(fixes));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->inserted, 0u);
  EXPECT_EQ(r->updated, 2u);
  EXPECT_EQ(r->total_bars_after_merge, 1'000u);
  std::vector<OhlcBar> series = h;
  series[995] = fixes[0];
  series[996] = fixes[1];
  expect_store_holds(f, series);
  local_state::DbLock db(*f.state.db);
  auto named = local_db::get_batch_bar_timestamps(db.conn(), r->batch_id);
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, times_of(fixes));
  auto old = local_db::get_batch_bar_timestamps(db.conn(), "user_old");
  ASSERT_TRUE(old);
  // Rows move to the new batch for the corrected bars alone. The old batch had five and keeps the
  // last three.
  EXPECT_EQ(*old, times_of(slice(h, 997, 1000)));
  auto batch = local_db::get_batch(db.conn(), r->batch_id);
  ASSERT_TRUE(batch && *batch);
  EXPECT_EQ((*batch)->notes, "inserted=0, updated=2 (tail)");
}

TEST_F(DataImportTest, ReachEndsTenMinutesBeforeTheHeldEnd) {
  const auto& h = f.held;
  // Pins the limit to the second: a bar exactly 600 seconds before the held end is out of reach,
  // and the next one, at 540 seconds, can be corrected.
  ASSERT_EQ(ts_of(h[989]), last() - 600);
  // The rows reach back to bar 980, beyond both attempts, so the refusal below cannot come from
  // the source check.
  f.mark_sources(slice(h, 980, 1000), "user", "user_old");
  {
    Untouched before{f};
    auto r = append_tail(f.state, user_request(concat(slice(h, 989, 1000), slice(f.next, 0, 1))));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppendTailError(NotTail{"直せるのは末尾の数本まで"}));
    before.check();
  }
  // Starts one bar later than the refused request. Bars 990 to 999 are the ten updated ones, and
  // next[0] is the inserted one.
  auto r = append_tail(f.state, user_request(concat(slice(h, 990, 1000), slice(f.next, 0, 1))));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->inserted, 1u);
  EXPECT_EQ(r->updated, 10u);
}

TEST_F(DataImportTest, RefusalsChangeNothing) {
  const auto& h = f.held;
  OhlcBar late = f.next[0];
  late.datetime.second = 30;  // 90 s after the held end
  // One refused request and the exact error it must give. The times or position in the message
  // show which bar was objected to.
  struct Case {
    const char* name;
    std::vector<OhlcBar> bars;
    AppendTailError want;
  };
  // The position in the overlap message counts from zero: h[997] matches at 0, and h[999] arrives
  // where h[998] is held, at 1. In the last case the error names h[998] although only h[999] has a
  // new price, because the source check covers the whole overlap from its first bar.
  const std::vector<Case> cases = {
      {"no bars", {}, NotTail{"足が空"}},
      {"90 s after the end",
       {late},
       NotTail{fmt::format("足の並びが壊れている（{} → {}）", last(), last() + 90)}},
      {"a bar behind the one before it",
       {f.next[0], h.back()},
       NotTail{fmt::format("足の並びが壊れている（{} → {}）", ts_of(f.next[0]), last())}},
      {"a repeated bar",
       {h.back(), h.back()},
       NotTail{fmt::format("足の並びが壊れている（{} → {}）", last(), last())}},
      {"a held minute missing in the overlap",
       {h[997], h[999], f.next[0]},
       NotTail{"重なりの並びが違う（1 本目）"}},
      {"user over a bar without a row",
       {h[998], with_close(h[999], 40'000)},
       NotTail{fmt::format("重なっている足は上書きできない出所です（{}）", ts_of(h[998]))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so a change is reported under the name of the case that caused it.
    Untouched before{f};
    auto r = append_tail(f.state, user_request(c.bars));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want) << message_of(r.error());
    before.check();
  }
}

TEST_F(DataImportTest, ProvenanceDecidesWhatMayBeReplaced) {
  struct Case {
    const char* stored;
    const char* importing;
    int64_t ts;
    bool allowed;
  };
  // The time decides in the rows that put official data over user bars: from kWarmupBoundary on
  // they may be replaced, and one minute earlier they may not. A stored source of "other" refuses
  // user data even at a late time.
  const Case cases[] = {
      {"official", "official", 1'600'000'000, true},
      {"official", "user", 1'800'000'000, false},
      {"user", "user", 1'600'000'000, true},
      {"user", "official", kWarmupBoundary, true},
      {"user", "official", kWarmupBoundary - 60, false},
      {"other", "user", 1'800'000'000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(source_may_replace(c.stored, c.importing, c.ts), c.allowed)
        << c.stored << " <- " << c.importing << " at " << c.ts;
  }

  // Official data over official bars passes the source check.
  auto r = append_tail(f.state, [&] {
    // No user row is set for the held bar. RefusalsChangeNothing shows user data being refused
    // over such a bar, while official data goes through.
    TailImportRequest req = user_request({with_close(f.held.back(), 40'000)});
    req.source = "official";
    return req;
  }());
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->updated, 1u);
  EXPECT_TRUE(r->batch_id.starts_with("official_"));
}

TEST_F(DataImportTest, AnUnlearnedHoleIsAGapUnlessAllowed) {
  // next[1] is left out, which makes a step of 120 seconds between the two bars. The first one
  // still follows the held end directly, so the request is a tail with a hole in it and not a
  // misplaced one.
  const std::vector<OhlcBar> bars = {f.next[0], f.next[2]};
  {
    Untouched before{f};
    auto r = append_tail(f.state, user_request(bars));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppendTailError(Gap{ts_of(f.next[0]), ts_of(f.next[2])}));
    EXPECT_EQ(message_of(r.error()),
              fmt::format("足す列の中に穴がある（{} → {}）", ts_of(f.next[0]), ts_of(f.next[2])));
    before.check();
  }
  TailImportRequest req = user_request(bars);
  // Permits the hole but does not fill it: the stored series is the held bars followed by exactly
  // these two.
  req.allow_gap = true;
  auto r = append_tail(f.state, std::move(req));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->inserted, 2u);
  expect_store_holds(f, concat(f.held, bars));
}

TEST_F(DataImportTest, AOneMinuteFileOutOfStepIsNotATail) {
  // Adds one bar to the file and none to memory, giving 1,001 against 1,000. An append at the held
  // position would then land in the middle of the file, so the import must stop before writing.
  ASSERT_TRUE(data_loader::save_bars_binary(f.bin_path(), concat(f.held, slice(f.next, 0, 1))));
  Untouched before{f};
  auto r = append_tail(f.state, user_request(slice(f.next, 0, 2)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppendTailError(NotTail{
                           "1 分足ファイルの本数が読み込み中の足と違う（file=1001 held=1000）"}));
  before.check();
}

TEST(DataImportEmpty, NoHeldBarsIsNotATail) {
  data_loader::testing::TempDir dir;
  auto state = local_state::testing::make_state(dir.path());
  auto bars = zu225_vavivavu::testing::synthetic_bars::minute_bars({});
  bars.resize(3);
  // A tail needs a held bar to follow. Filling an empty store is left to apply_import(), as
  // AnEmptyStoreTakesEveryBar shows.
  auto r = append_tail(state, user_request(bars));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppendTailError(NotTail{"データが無い"}));
}

// A folder where the sessions file goes: it cannot be replaced.
void block_sessions(InstrumentFixture& f) {
  // The old file goes first, since a folder cannot be created under a name that a file holds.
  // Tests call this before their snapshot, so the folder is part of the state to be kept.
  std::filesystem::remove(f.sessions_path());
  std::filesystem::create_directory(f.sessions_path());
}

TEST_F(DataImportTest, ASessionSaveFailureRollsEverythingBack) {
  // Lets the overlap pass the source check. It also gives the rollback something to restore, as
  // these rows must belong to "user_old" again afterwards.
  f.mark_sources(slice(f.held, 997, 1000), "user", "user_old");
  block_sessions(f);
  Untouched before{f};
  auto r =
      append_tail(f.state, user_request(concat(slice(f.held, 997, 1000), slice(f.next, 0, 2))));
  ASSERT_FALSE(r);
  const auto* failure = std::get_if<Failed>(&r.error());
  ASSERT_NE(failure, nullptr) << message_of(r.error());
  EXPECT_TRUE(failure->restored);
  EXPECT_TRUE(failure->message.starts_with("セッション保存エラー: ")) << failure->message;
  // For a tail append, the shown message also says whether the store was put back.
  EXPECT_TRUE(message_of(r.error()).ends_with("（戻した: true）"));
  before.check();
}

// The timeframe files are written after the commit: a failure before it
// leaves even the one that would have been rebuilt whole as it was.
TEST_F(DataImportTest, ASessionSaveFailureLeavesEveryTimeframeFileAsItWas) {
  const auto& h = f.held;
  // The import starts at h[990], where the 5-minute cache now has no bar to splice at. That
  // timeframe would have to be written as a whole, which is the case that must not happen ahead of
  // the commit.
  cut_five_after(ts_of(h[990]));
  f.mark_sources(slice(h, 990, 1000), "user", "user_old");
  block_sessions(f);
  Untouched before{f};

  auto r = append_tail(f.state, user_request(concat(slice(h, 990, 1000), slice(f.next, 0, 2))));
  ASSERT_FALSE(r);
  const auto* failure = std::get_if<Failed>(&r.error());
  ASSERT_NE(failure, nullptr) << message_of(r.error());
  EXPECT_TRUE(failure->restored);
  EXPECT_TRUE(failure->message.starts_with("セッション保存エラー: ")) << failure->message;
  before.check();
  // A rolled back import must not leave this file behind in the state folder.
  EXPECT_FALSE(std::filesystem::exists(f.state.app_state_dir / "market_write.json"));
}

// After the commit a timeframe file that cannot be saved does not undo the
// import: memory holds its series, and its stamp goes so that the next start
// rebuilds it.
TEST_F(DataImportTest, ATimeframeThatFailsToSaveLosesItsStamp) {
  const auto& h = f.held;
  // Forces the 5-minute series to be saved as a whole, which goes through the ".tmp" name blocked
  // below. A tail write in place would not need that name.
  cut_five_after(ts_of(h[990]));
  f.mark_sources(slice(h, 990, 1000), "user", "user_old");
  std::filesystem::create_directory(f.tf_path(5).string() + ".tmp");
  const std::string old_five = data_loader::testing::read_file(f.tf_path(5));
  data_loader::tf_stamps::Stamps stamps;
  const data_loader::tf_stamps::Stamp held_stamp{h.size(), data_loader::tf_stamps::series_digest(h)};
  // Every timeframe starts with a valid stamp for the held series. Otherwise the missing 5-minute
  // stamp at the end would not prove that the import removed it.
  for (const uint32_t m : kTfMinutes) stamps[m] = held_stamp;
  ASSERT_TRUE(data_loader::tf_stamps::save(f.state.instrument_dir, stamps));
  kovalin::testing::LogCapture logs;

  auto r = append_tail(f.state, user_request(concat(slice(h, 990, 1000), slice(f.next, 0, 2))));
  ASSERT_TRUE(r) << error_text(r);
  const auto series = concat(h, slice(f.next, 0, 2));
  EXPECT_EQ(f.loaded_tf()->at(5), aggregate_bars(series, 5));
  // The failed save leaves the old file readable but behind memory, and the missing stamp is what
  // tells the two apart at the next start.
  EXPECT_EQ(data_loader::testing::read_file(f.tf_path(5)), old_five);
  EXPECT_NE(
      logs.text().find("warning kovalin::data_import: 5m の保存に失敗（次の起動で作り直す）: "),
      std::string::npos)
      << logs.text();
  const auto now = data_loader::tf_stamps::load(f.state.instrument_dir);
  EXPECT_FALSE(now.contains(5));
  // The stamp names the 1-minute series a timeframe was built from, by its count and digest. The
  // timeframes that were saved must name the merged series of 1,002 bars.
  const data_loader::tf_stamps::Stamp want{series.size(),
                                           data_loader::tf_stamps::series_digest(series)};
  for (const uint32_t m : kTfMinutes) {
    if (m == 5) continue;
    ASSERT_TRUE(now.contains(m)) << m;
    EXPECT_EQ(now.at(m), want) << m;
  }
}

TEST_F(DataImportTest, TimeframeFallbacksStillImport) {
  // 15 minutes: the file is shorter than its count, so its tail write fails
  // and it is rewritten whole; 5 minutes: no splice, rebuilt whole.
  std::string fifteen = data_loader::testing::read_file(f.tf_path(15));
  // One record is cut off while the count in the header stays as it was. The loaded 15-minute
  // series is left whole.
  fifteen.resize(fifteen.size() - kRecord);
  data_loader::testing::write_file(f.tf_path(15), fifteen);
  cut_five_after(ts_of(f.held[990]));
  f.mark_sources(slice(f.held, 990, 1000), "user", "user_old");
  kovalin::testing::LogCapture logs;

  auto r =
      append_tail(f.state, user_request(concat(slice(f.held, 990, 1000), slice(f.next, 0, 3))));
  ASSERT_TRUE(r) << error_text(r);
  // Both fallbacks must end with the same result as a normal import, so the usual comparison
  // applies to all timeframes.
  expect_store_holds(f, concat(f.held, slice(f.next, 0, 3)));
  EXPECT_NE(logs.text().find(
                "warning kovalin::data_import: 15m の末尾書き込みに失敗（全件で書き直す）: "),
            std::string::npos)
      << logs.text();
}

TEST_F(DataImportTest, AFailedMetadataSaveKeepsTheOldValue) {
  std::filesystem::remove(f.meta_path());
  // A folder in place of the metadata file makes its save fail.
  std::filesystem::create_directory(f.meta_path());
  kovalin::testing::LogCapture logs;
  auto r = append_tail(f.state, user_request(slice(f.next, 0, 1)));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_TRUE(r->changed);
  // In a tail append the metadata is not a reason to fail: the bars stay imported and a warning is
  // logged. Memory keeps the old source so that it does not claim a value that was not saved. The
  // merge differs, as it treats metadata it cannot write as a failure.
  EXPECT_EQ(f.state.meta->value.last_update_source, "bundled");
  EXPECT_NE(
      logs.text().find("warning kovalin::data_import: メタ情報の保存に失敗（前の値のまま）: "),
      std::string::npos)
      << logs.text();
  expect_store_holds(f, concat(f.held, slice(f.next, 0, 1)));
}

TEST_F(DataImportTest, AFailedOneMinuteWriteUndoesTheDatabase) {
  // A version 1 header: the tail write refuses it before changing the file.
  std::string bin = data_loader::testing::read_file(f.bin_path());
  bin[ri1v::kVersionOffset] = 1;
  data_loader::testing::write_file(f.bin_path(), bin);
  // These rows are handed to the new batch before the file write fails. The snapshot check proves
  // that they return to "user_old".
  f.mark_sources(slice(f.held, 998, 1000), "user", "user_old");
  Untouched before{f};
  auto r =
      append_tail(f.state, user_request(concat(slice(f.held, 998, 1000), slice(f.next, 0, 1))));
  ASSERT_FALSE(r);
  const auto* failure = std::get_if<Failed>(&r.error());
  ASSERT_NE(failure, nullptr) << message_of(r.error());
  EXPECT_TRUE(failure->restored);
  EXPECT_TRUE(failure->message.starts_with("1 分足の末尾書き込みに失敗: ")) << failure->message;
  before.check();
}

TEST_F(DataImportTest, ABatchIdInUseFailsBeforeAnyChange) {
  // Registers "taken" as an existing batch with one bar, so that inserting a second batch with
  // this id fails.
  f.mark_sources(slice(f.held, 0, 1), "user", "taken");
  Untouched before{f};
  TailImportRequest req = user_request(slice(f.next, 0, 1));
  req.batch_label = "taken";
  auto r = append_tail(f.state, std::move(req));
  ASSERT_FALSE(r);
  const auto* failure = std::get_if<Failed>(&r.error());
  ASSERT_NE(failure, nullptr) << message_of(r.error());
  // `restored` is true here as well: it says that the store is in its earlier state, even when no
  // file had been written yet.
  EXPECT_TRUE(failure->restored);
  EXPECT_TRUE(failure->message.starts_with("バッチと出所の登録に失敗: ")) << failure->message;
  before.check();
}

TEST(DataImportMessages, ShownTexts) {
  EXPECT_EQ(message_of(Gap{1, 2}), "足す列の中に穴がある（1 → 2）");
  EXPECT_EQ(message_of(NotTail{"足が空"}), "足が空");
  // Failed belongs to both error types, so the wrapper chooses the overload. The tail append adds
  // the restored flag to the text, while the merge further down shows the message alone.
  EXPECT_EQ(message_of(AppendTailError(Failed{"x", true})), "x（戻した: true）");
  EXPECT_EQ(message_of(AppendTailError(Failed{"x", false})), "x（戻した: false）");
  EXPECT_EQ(message_of(ApplyImportError(BothSides{})),
            "前後両方にバーが含まれています。direction パラメータ (prepend/append) "
            "を指定してください。");
  EXPECT_EQ(message_of(ApplyImportError(Failed{"x", false})), "x");
}

TEST(DataImportMessages, OnlyAFailedWriteIsTheProgramsFault) {
  using zu225_vavivavu::platform::result::ErrorKind;
  // Failed means that a write or read went wrong on this side, so it is reported as internal. The
  // other two come from the bars or the direction that the caller sent.
  EXPECT_EQ(kind_of(ApplyImportError(Failed{"x", true})), ErrorKind::Internal);
  EXPECT_EQ(kind_of(ApplyImportError(BothSides{})), ErrorKind::InvalidInput);
  EXPECT_EQ(kind_of(ApplyImportError(OffMinute{60, 90})), ErrorKind::InvalidInput);
}

// ---------------------------------------------------------------------------
// The full merge.

namespace ct = zu225_vavivavu::platform::civil_time;
// Divides the warm-up bars from the official ones in WarmupMergeTest. Two SQL texts there repeat
// the number as a literal and have to change together with it.
constexpr int64_t kBoundary = 1'703'835'000;

// Without a direction the import works out the side by itself, which is possible as long as the
// new bars do not lie on both sides of the stored ones.
MergeImportRequest merge_request(std::vector<OhlcBar> bars,
                                 std::optional<std::string> direction = std::nullopt) {
  MergeImportRequest r;
  r.bars = std::move(bars);
  r.source = "user";
  r.trigger = "manual";
  r.direction = std::move(direction);
  return r;
}

std::string error_text(const std::expected<ImportOutcome, ApplyImportError>& r) {
  return r ? std::string("ok") : message_of(r.error());
}

// Returns null for success and also for a refusal, so tests print error_text() when it is null.
// The pointer leads into `r` and is valid as long as that result lives.
const Failed* failure_of(const std::expected<ImportOutcome, ApplyImportError>& r) {
  return r ? nullptr : std::get_if<Failed>(&r.error());
}

/// A hook that, once `after` is done, puts a folder where the staged file of
/// `target` in `dir` is first written, so that staging it fails. The write's
/// id is read off the staged 1-minute file.
store::market_write::StepHook block_staging(std::filesystem::path dir, std::string target,
                                            std::string after) {
  // The hook owns its copies, because it is called during the import, after the arguments of
  // block_staging() may be gone.
  return [dir = std::move(dir), target = std::move(target),
          after = std::move(after)](std::string_view step) {
    if (step != after) return;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      const size_t at = name.find(".mw-");
      if (name.starts_with("de225d_1m.bin.mw-") && at != std::string::npos) {
        // Takes the write's suffix from the 1-minute file: "de225d_1m.bin.mw-7" yields ".mw-7", so
        // the folder becomes "session_boundaries.json.mw-7.tmp". This requires that the 1-minute
        // file is staged by the time `after` is reached.
        std::filesystem::create_directory(dir / (target + name.substr(at) + ".tmp"));
        return;
      }
    }
    // Without the folder the staging would succeed and the test would examine the wrong case, so a
    // missing file is reported at once.
    ADD_FAILURE() << "no staged 1-minute file at " << step;
  };
}

/// The folders block_staging() made.
void remove_blocks(const std::filesystem::path& dir) {
  // Paths are gathered first because deleting entries during the iteration may or may not affect
  // what it returns. Only folders are taken, so a staged file that the import left behind still
  // shows up in the Untouched check that follows.
  std::vector<std::filesystem::path> blocks;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_directory() && e.path().filename().string().find(".mw-") != std::string::npos) {
      blocks.push_back(e.path());
    }
  }
  for (const auto& b : blocks) std::filesystem::remove_all(b);
}

std::optional<uint32_t> tf_rule_on_disk(const InstrumentFixture& f) {
  // An empty result can mean a failed load or metadata without a version. The EXPECT reports the
  // first, which leaves the second as a value tests can compare with.
  auto meta = data_loader::load_or_create_meta(f.state.instrument_dir);
  EXPECT_TRUE(meta) << meta.error();
  return meta ? meta->tf_rule_version : std::nullopt;
}

int64_t rows_of_batch(InstrumentFixture& f, const std::string& batch) {
  // The lock lasts for this one query and is released on return.
  local_state::DbLock db(*f.state.db);
  return local_db::testing::integer(
      db.conn(), "SELECT COUNT(*) FROM bar_sources WHERE batch_id = '" + batch + "'");
}

/// The held bars begin on 2024-11-05; the trading day before (11-01, the
/// 4th is a holiday) is kept aside as `before`, the days after as `next`.
testing::FixtureOptions with_a_day_before() {
  testing::FixtureOptions o;
  o.bars.first = {2024, 11, 1};
  o.bars.last = {2024, 11, 8};
  // The split falls in the pause between the two trading days, so neither part contains a fragment
  // of the other's day.
  o.split_at = ct::to_unix_seconds(ct::DateTime{{2024, 11, 4}, 15, 0, 0});
  return o;
}

class MergeImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // slice() does not check its bounds, and the tests take up to 1,200 bars from `next` and the
    // last three from `before`.
    ASSERT_GT(f.before.size(), 100u);
    ASSERT_GT(f.next.size(), 1'200u);
  }

  /// The day before, the held bars and about a day after.
  std::vector<OhlcBar> both_sides() const {
    // In time order with the stored bars in the middle, so one request holds earlier, already
    // stored and later bars.
    return concat(concat(f.before, f.held), slice(f.next, 0, 1'200));
  }

  InstrumentFixture f{with_a_day_before()};
};

TEST_F(MergeImportTest, BarsOnBothSidesNeedADirection) {
  Untouched before{f};
  auto r = apply_import(f.state, merge_request(both_sides()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ApplyImportError(BothSides{}));
  // An unknown direction is treated like a missing one: the bars lie on both sides, and "later"
  // does not choose between them.
  auto odd = apply_import(f.state, merge_request(both_sides(), "later"));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), ApplyImportError(BothSides{}));
  before.check();
}

TEST_F(MergeImportTest, AppendTakesOnlyTheLaterBars) {
  auto r = apply_import(f.state, merge_request(both_sides(), "append"));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->inserted, 1'200u);
  EXPECT_EQ(r->updated, 0u);
  EXPECT_EQ(r->skipped_by_source, 0u);
  // Skipped by range are the stored bars and also the earlier day, which is not in the store but
  // lies on the side that was not chosen.
  EXPECT_EQ(r->skipped_by_range, f.before.size() + f.held.size());
  EXPECT_EQ(r->total_bars_after_merge, f.held.size() + 1'200);
  EXPECT_TRUE(r->changed);
  const auto merged = concat(f.held, slice(f.next, 0, 1'200));
  expect_store_holds(f, merged);

  local_state::DbLock db(*f.state.db);
  auto batch = local_db::get_batch(db.conn(), r->batch_id);
  ASSERT_TRUE(batch && *batch);
  EXPECT_TRUE(r->batch_id.starts_with("user_")) << r->batch_id;
  EXPECT_EQ((*batch)->label, r->batch_id);
  EXPECT_EQ((*batch)->source, "user");
  // The skipped figure in the notes is 0 although many bars were left out by range, so those are
  // not counted there.
  EXPECT_EQ((*batch)->notes, "inserted=1200, updated=0, skipped=0");
  EXPECT_EQ((*batch)->bar_count, 1'200);
  EXPECT_EQ((*batch)->start_datetime, local_db::format_timestamp_jst_pub(ts_of(f.next[0])));
  EXPECT_EQ((*batch)->end_datetime, local_db::format_timestamp_jst_pub(ts_of(f.next[1'199])));
  // Rows are added for the 1,200 inserted bars alone. The stored bars sent along do not become the
  // user's.
  EXPECT_EQ(local_db::testing::integer(db.conn(),
                                       "SELECT COUNT(*) FROM bar_sources WHERE batch_id "
                                       "= '" +
                                           r->batch_id + "' AND source = 'user'"),
            1'200);
}

TEST_F(MergeImportTest, PrependTakesOnlyTheEarlierBars) {
  auto r = apply_import(f.state, merge_request(both_sides(), "prepend"));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->inserted, f.before.size());
  // The mirror image of appending: the 1,200 later bars and the stored ones are left out.
  EXPECT_EQ(r->skipped_by_range, 1'200 + f.held.size());
  expect_store_holds(f, concat(f.before, f.held));
}

TEST_F(MergeImportTest, BarsBeforeTheStoredOnesGoInFront) {
  // Sets the starting value explicitly, so that "user_csv" below must come from this import.
  f.state.meta->value.last_update_source = "bundled";
  MergeImportRequest req = merge_request(f.before);
  req.batch_label = "day_before";
  kovalin::testing::LogCapture logs;
  auto r = apply_import(f.state, std::move(req));
  ASSERT_TRUE(r) << error_text(r);
  // The whole outcome is compared at once: batch id, inserted bars, three zero counts for updated
  // and skipped bars, the new total and the changed flag.
  EXPECT_EQ(*r, (ImportOutcome{"day_before", f.before.size(), 0, 0, 0,
                               f.before.size() + f.held.size(), true}));
  expect_store_holds(f, concat(f.before, f.held));
  EXPECT_EQ(rows_of_batch(f, "day_before"), static_cast<int64_t>(f.before.size()));
  EXPECT_EQ(f.state.meta->value.last_update_source, "user_csv");
  EXPECT_NE(data_loader::testing::read_file(f.meta_path()).find("user_csv"), std::string::npos);
  EXPECT_EQ(tf_rule_on_disk(f), data_loader::kTfRuleVersion);
  // Both files are in place now.
  EXPECT_TRUE(f.state.availability->value->ready);
  EXPECT_NE(logs.text().find("info kovalin::data_import: import timing: total="), std::string::npos)
      << logs.text();
}

std::vector<OhlcBar> shifted(std::vector<OhlcBar> bars, int64_t seconds) {
  // Moves every bar by the same amount, so the distances between the bars stay regular and only
  // their position within the minute is off.
  for (OhlcBar& b : bars) b.datetime = ct::from_unix_seconds(ts_of(b) + seconds);
  return bars;
}

TEST_F(MergeImportTest, BarsBetweenWholeMinutesAreRefused) {
  const int64_t first = ts_of(f.held.front());
  const int64_t last = ts_of(f.held.back());
  const auto before_tail = slice(f.before, f.before.size() - 3, f.before.size());
  struct Case {
    const char* name;
    std::vector<OhlcBar> bars;
    std::optional<std::string> direction;
    // The expected pair of times around the fault: the offending bar and its neighbour, in time
    // order.
    OffMinute want;
  };
  // After the end, the neighbour is the bar before, either the last stored one or a new one.
  // Before the start, the last shifted bar is paired with the first stored one. The second case is
  // off by a single second in its third bar, so checking the first bar would not be enough.
  const std::vector<Case> cases = {
      {"after the end",
       shifted(slice(f.next, 0, 3), 30),
       std::nullopt,
       {last, ts_of(f.next[0]) + 30}},
      {"one of them after the end",
       concat(slice(f.next, 0, 2), shifted(slice(f.next, 2, 3), 1)),
       std::nullopt,
       {ts_of(f.next[1]), ts_of(f.next[2]) + 1}},
      {"before the start",
       shifted(before_tail, 30),
       std::nullopt,
       {ts_of(before_tail.back()) + 30, first}},
      {"both sides, appending",
       concat(before_tail, shifted(slice(f.next, 0, 2), -15)),
       "append",
       {last, ts_of(f.next[0]) - 15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Untouched before{f};
    auto r = apply_import(f.state, merge_request(c.bars, c.direction));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ApplyImportError(c.want)) << message_of(r.error());
    EXPECT_EQ(message_of(r.error()),
              fmt::format("足の並びが壊れている（{} → {}）", c.want.from, c.want.to));
    before.check();
  }
  // The tail append refuses the first case in the same words.
  auto tail = append_tail(f.state, user_request(cases[0].bars));
  ASSERT_FALSE(tail);
  EXPECT_EQ(message_of(tail.error()), message_of(ApplyImportError(cases[0].want)));
  // Prepending leaves the later bars aside, whatever their seconds.
  auto prepended = apply_import(
      f.state, merge_request(concat(before_tail, shifted(slice(f.next, 0, 2), -15)), "prepend"));
  ASSERT_TRUE(prepended) << error_text(prepended);
  EXPECT_EQ(prepended->inserted, 3u);
}

TEST_F(MergeImportTest, BarsInsideTheStoredRangeChangeNothing) {
  Untouched before{f};
  kovalin::testing::LogCapture logs;
  auto r = apply_import(f.state, merge_request(slice(f.held, 10, 20)));
  ASSERT_TRUE(r) << error_text(r);
  // The generated id is copied from the result and thus not tested. The 10 is skipped_by_range:
  // all ten bars lie inside the stored range.
  EXPECT_EQ(*r, (ImportOutcome{r->batch_id, 0, 0, 0, 10, f.held.size(), false}));
  before.check();
  EXPECT_NE(logs.text().find("info kovalin::data_import: import skipped: no change (trigger=manual "
                             "new=0 skipped_by_range=10 skipped_by_source=0 total="),
            std::string::npos)
      << logs.text();
}

TEST_F(MergeImportTest, ATimeframeThatFailsToSaveIsRebuiltAtTheNextStart) {
  // Blocks the temporary name used for saving the 15-minute file. The 5-minute cache needed a cut
  // to force a whole save in the tail test, whereas here the save goes through this name without
  // one.
  std::filesystem::create_directory(f.tf_path(15).string() + ".tmp");
  const std::string old_fifteen = data_loader::testing::read_file(f.tf_path(15));
  kovalin::testing::LogCapture logs;
  auto r = apply_import(f.state, merge_request(slice(f.next, 0, 30)));
  ASSERT_TRUE(r) << error_text(r);
  const auto merged = concat(f.held, slice(f.next, 0, 30));
  // Memory moves on to the merged series while the file keeps the old one. The import still counts
  // as successful, since a timeframe can be rebuilt from the 1-minute bars.
  EXPECT_EQ(f.loaded_tf()->at(15), aggregate_bars(merged, 15));
  EXPECT_EQ(data_loader::testing::read_file(f.tf_path(15)), old_fifteen);
  EXPECT_NE(logs.text().find("warning kovalin::data_import: TF 15m bin save failed: "),
            std::string::npos)
      << logs.text();
  // Without its stamp the file is rebuilt; the others name the new series.
  const auto stamps = data_loader::tf_stamps::load(f.state.instrument_dir);
  EXPECT_FALSE(stamps.contains(15));
  ASSERT_TRUE(stamps.contains(5));
  EXPECT_EQ(stamps.at(5), (data_loader::tf_stamps::Stamp{
                              merged.size(), data_loader::tf_stamps::series_digest(merged)}));
}

// The database committed and the metadata cannot be put in place: the next
// start finishes the write, and nothing is written over it until then.
TEST_F(MergeImportTest, AMetaFileThatCannotBeReplacedFailsUntilTheNextStart) {
  // A folder there before the write is refused before its commit; one that
  // appears right after the commit blocks the rename.
  const auto block_meta = [this](std::string_view step) {
    // The hook is called at other steps too. The folder may appear only after the commit, when the
    // import can no longer be refused.
    if (step != "committed") return;
    std::filesystem::remove(f.meta_path());
    std::filesystem::create_directory(f.meta_path());
  };
  auto r = apply_import(f.state, merge_request(slice(f.next, 0, 3)), block_meta);
  const Failed* failure = failure_of(r);
  ASSERT_NE(failure, nullptr) << error_text(r);
  EXPECT_TRUE(failure->message.starts_with(store::series_write::kPlaceError)) << failure->message;
  // The database already holds the new rows, so this failure cannot report the store as put back,
  // unlike those before the commit.
  EXPECT_FALSE(failure->restored);
  EXPECT_TRUE(f.state.restart_required->load());
  // Memory keeps the old series although the database names the three new bars. The restart flag
  // marks this state, and the record checked below is what remains for the next start.
  EXPECT_EQ(f.loaded_bars()->bars, f.held);
  {
    local_state::DbLock db(*f.state.db);
    EXPECT_EQ(local_db::testing::integer(db.conn(),
                                         "SELECT COUNT(*) FROM bar_sources WHERE source = 'user'"),
              3);
  }
  EXPECT_TRUE(std::filesystem::exists(f.state.app_state_dir / store::market_write::kRecordName));
}

TEST_F(MergeImportTest, AFailureBeforeTheSwapPutsTheStoreBack) {
  // A batch id in use: the insert fails, and that earlier batch stays.
  f.mark_sources(slice(f.held, 0, 2), "user", "taken");
  {
    Untouched before{f};
    MergeImportRequest req = merge_request(slice(f.next, 0, 3));
    req.batch_label = "taken";
    auto r = apply_import(f.state, std::move(req));
    const Failed* failure = failure_of(r);
    ASSERT_NE(failure, nullptr) << error_text(r);
    EXPECT_TRUE(failure->message.starts_with("batch登録エラー: ")) << failure->message;
    EXPECT_EQ(message_of(r.error()), failure->message);
    EXPECT_TRUE(failure->restored);
    before.check();
    // Both rows of the earlier batch must survive. A cleanup that deleted everything under the
    // failed id would take them as well.
    EXPECT_EQ(rows_of_batch(f, "taken"), 2);
  }
  // The sessions cannot be staged, nor the metadata: nothing is changed.
  for (const auto& [target, after, prefix] :
       {std::tuple{"session_boundaries.json", "staged 1m", "セッション保存エラー: "},
        std::tuple{"data_meta.json", "staged sessions", "メタ情報保存エラー: "}}) {
    // The named step is the one just before the target is staged: sessions follow the 1-minute
    // file, and the metadata follows the sessions.
    SCOPED_TRACE(target);
    Untouched before{f};
    MergeImportRequest req = merge_request(slice(f.next, 0, 3));
    // The same label serves both rounds. A batch left over from the first would make the second
    // fail on its id, with another message than the expected one.
    req.batch_label = "fresh";
    auto r =
        apply_import(f.state, std::move(req), block_staging(f.state.instrument_dir, target, after));
    const Failed* failure = failure_of(r);
    ASSERT_NE(failure, nullptr) << error_text(r);
    EXPECT_TRUE(failure->message.starts_with(prefix)) << failure->message;
    EXPECT_TRUE(failure->restored);
    // The test's own folders go first, otherwise they would count as a change in the snapshot
    // check.
    remove_blocks(f.state.instrument_dir);
    before.check();
  }
}

TEST_F(MergeImportTest, AnUnreadableOneMinuteFile) {
  // Memory still holds the full series here. The import must refuse to build on a file it cannot
  // read, as replacing it would drop the stored bars.
  data_loader::testing::write_file(f.bin_path(), "RI1V broken");
  {
    Untouched before{f};
    auto r = apply_import(f.state, merge_request(slice(f.next, 0, 3)));
    const Failed* failure = failure_of(r);
    ASSERT_NE(failure, nullptr) << error_text(r);
    EXPECT_TRUE(failure->message.starts_with("データ読み込みエラー: ")) << failure->message;
    EXPECT_TRUE(failure->restored);
    before.check();
  }
  // With no bars held there is nothing to lose: the new bars are the store,
  // unless a later step fails and the file is put back.
  f.state.bars_1m->value = std::make_shared<Bars1mCache>();
  {
    Untouched before{f};
    auto r =
        apply_import(f.state, merge_request(slice(f.next, 0, 3)),
                     block_staging(f.state.instrument_dir, "session_boundaries.json", "staged 1m"));
    const Failed* failure = failure_of(r);
    ASSERT_NE(failure, nullptr) << error_text(r);
    EXPECT_TRUE(failure->restored);
    remove_blocks(f.state.instrument_dir);
    // Putting back means the same broken bytes again, even though the import was about to replace
    // them.
    before.check();
  }
  auto r = apply_import(f.state, merge_request(slice(f.next, 0, 3)));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->inserted, 3u);
  EXPECT_EQ(f.loaded_bars()->bars, slice(f.next, 0, 3));
}

TEST(MergeImportEmpty, AnEmptyStoreTakesEveryBar) {
  data_loader::testing::TempDir dir;
  local_state::LocalAppState state = local_state::testing::make_state(dir.path());
  std::filesystem::create_directories(state.instrument_dir);
  zu225_vavivavu::testing::synthetic_bars::Options options;
  const auto bars = zu225_vavivavu::testing::synthetic_bars::minute_bars(options);
  // With nothing stored there is no earlier or later side, so no direction is needed and no bar is
  // out of range.
  auto r = apply_import(state, merge_request(bars));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->inserted, bars.size());
  EXPECT_EQ(r->skipped_by_range, 0u);
  auto file = data_loader::load_bars_tf(state.instrument_dir / "de225d_1m.bin");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*file, bars);
  EXPECT_TRUE(std::filesystem::exists(state.instrument_dir / "session_boundaries.json"));
  EXPECT_EQ(state.bars_1m->value->bars, bars);
  EXPECT_TRUE(state.availability->value->ready);
}

TEST(MergeImportEmpty, AnEmptyStoreTakesOnlyWholeMinutes) {
  data_loader::testing::TempDir dir;
  local_state::LocalAppState state = local_state::testing::make_state(dir.path());
  std::filesystem::create_directories(state.instrument_dir);
  const auto bars = zu225_vavivavu::testing::synthetic_bars::minute_bars({});
  ASSERT_GE(bars.size(), 3u);
  const auto off = shifted(slice(bars, 0, 3), 30);
  auto r = apply_import(state, merge_request(off));
  ASSERT_FALSE(r);
  // No stored bar can serve as the neighbour, so the first time is the whole minute that the
  // shifted bar falls in, 30 seconds before it.
  EXPECT_EQ(r.error(), ApplyImportError(OffMinute{ts_of(bars[0]), ts_of(bars[0]) + 30}));
  EXPECT_FALSE(std::filesystem::exists(state.instrument_dir / "de225d_1m.bin"));
}

TEST(MergeImportEmpty, AFailureWithoutAnEarlierFileRemovesTheNewOne) {
  data_loader::testing::TempDir dir;
  local_state::LocalAppState state = local_state::testing::make_state(dir.path());
  std::filesystem::create_directories(state.instrument_dir);
  std::filesystem::create_directories(state.app_state_dir);
  const auto bars = zu225_vavivavu::testing::synthetic_bars::minute_bars({});
  auto r =
      apply_import(state, merge_request(bars),
                   block_staging(state.instrument_dir, "session_boundaries.json", "staged 1m"));
  const Failed* failure = failure_of(r);
  ASSERT_NE(failure, nullptr) << error_text(r);
  EXPECT_TRUE(failure->restored);
  // Undoing a first import means that the file is absent again, not that an empty one is left.
  // Neither database table may keep a row either.
  EXPECT_FALSE(std::filesystem::exists(state.instrument_dir / "de225d_1m.bin"));
  local_state::DbLock db(*state.db);
  EXPECT_EQ(local_db::testing::integer(db.conn(), "SELECT COUNT(*) FROM bar_sources"), 0);
  EXPECT_EQ(local_db::testing::integer(db.conn(), "SELECT COUNT(*) FROM data_batches"), 0);
}

// A store whose series begins with the joined warm-up part, hidden in front
// of the official bars.
class WarmupMergeTest : public ::testing::Test {
 protected:
  // Static because it runs while `f` is being initialised, before the other members exist. Holding
  // 5,000 bars puts the boundary inside the held part and leaves later bars in `next`.
  static testing::FixtureOptions options() {
    testing::FixtureOptions o;
    o.bars.first = {2023, 12, 27};
    o.bars.last = {2024, 1, 5};
    o.held = 5'000;
    return o;
  }

  void SetUp() override {
    // The binary search relies on the bars being sorted by time. A bar exactly at the boundary
    // belongs to the official part.
    const auto split = std::partition_point(f.held.begin(), f.held.end(),
                                            [](const OhlcBar& b) { return ts_of(b) < kBoundary; });
    warm.assign(f.held.begin(), split);
    official.assign(split, f.held.end());
    ASSERT_GT(warm.size(), 200u);
    ASSERT_FALSE(official.empty());
    const auto path = warmup_join::warmup_path_for(f.state);
    std::filesystem::create_directories(path.parent_path());
    // The warm-up file gets the same bars that the held series begins with, and then all held
    // bars, warm-up included, are registered as official.
    ASSERT_TRUE(data_loader::save_bars_binary(path, warm));
    f.mark_sources(f.held, "official", "pack_1");
    // The user's own bars of the last warm-up hours, at other prices.
    for (size_t i = warm.size() - 120; i < warm.size(); ++i) {
      user.push_back(with_close(warm[i], 30'000));
    }
  }

  InstrumentFixture f{options()};
  std::vector<OhlcBar> warm;
  std::vector<OhlcBar> official;
  std::vector<OhlcBar> user;
};

TEST_F(WarmupMergeTest, UserBarsBeforeTheBoundaryReplaceTheWarmupPart) {
  auto r = apply_import(f.state, merge_request(user));
  ASSERT_TRUE(r) << error_text(r);
  // The bars lie inside the stored range and still count as inserted, not as updated or skipped,
  // because the warm-up part is removed first.
  EXPECT_EQ(r->inserted, user.size());
  EXPECT_EQ(r->skipped_by_range, 0u);
  // The warm-up part goes as a whole: its bars from before the user's first one are gone too,
  // leaving the 120 user bars followed by the official ones.
  expect_store_holds(f, concat(user, official));
  {
    local_state::DbLock db(*f.state.db);
    EXPECT_EQ(local_db::testing::integer(
                  db.conn(), "SELECT COUNT(*) FROM bar_sources WHERE datetime_i < 1703835000"),
              static_cast<int64_t>(user.size()));
    // Together with the count above this proves that no official row is left before the boundary:
    // all rows there are the user's.
    EXPECT_EQ(
        local_db::testing::integer(db.conn(),
                                   "SELECT COUNT(*) FROM bar_sources WHERE datetime_i < 1703835000 "
                                   "AND source = 'user'"),
        static_cast<int64_t>(user.size()));
  }
  EXPECT_EQ(tf_rule_on_disk(f), data_loader::kTfRuleVersion);
  EXPECT_EQ(f.state.meta->value.tf_rule_version, data_loader::kTfRuleVersion);
  // The user's bars are shown.
  const auto visible = server::visible_start_of(f.state);
  ASSERT_TRUE(visible);
  EXPECT_FALSE(visible->warmup);
}

TEST_F(WarmupMergeTest, AFailedTimeframeSaveAfterTheStripLeavesTheCachesStale) {
  std::filesystem::create_directory(f.tf_path(60).string() + ".tmp");
  auto r = apply_import(f.state, merge_request(user));
  ASSERT_TRUE(r) << error_text(r);
  // The 60-minute file on disk still contains the removed warm-up part. An empty rule version, on
  // disk and in memory, keeps the caches from being taken as current, although the import itself
  // succeeded.
  EXPECT_EQ(tf_rule_on_disk(f), std::nullopt);
  EXPECT_EQ(f.state.meta->value.tf_rule_version, std::nullopt);
}

TEST_F(WarmupMergeTest, AFailureAfterTheStripPutsTheWarmupPartBack) {
  Untouched before{f};
  auto r =
      apply_import(f.state, merge_request(user),
                   block_staging(f.state.instrument_dir, "session_boundaries.json", "staged 1m"));
  const Failed* failure = failure_of(r);
  ASSERT_NE(failure, nullptr) << error_text(r);
  EXPECT_TRUE(failure->message.starts_with("セッション保存エラー: ")) << failure->message;
  EXPECT_TRUE(failure->restored);
  remove_blocks(f.state.instrument_dir);
  // The stale mark of the caches is staged with the rest: nothing changed.
  before.check();
  EXPECT_EQ(f.state.meta->value.tf_rule_version, data_loader::kTfRuleVersion);
}

TEST_F(WarmupMergeTest, AppendAfterTheEndKeepsTheWarmupPart) {
  // The same user bars that replaced the warm-up part above are sent again, now together with five
  // bars after the end.
  std::vector<OhlcBar> bars = concat(user, slice(f.next, 0, 5));
  auto r = apply_import(f.state, merge_request(bars, "append"));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->inserted, 5u);
  // Appending leaves the 120 earlier bars aside before the warm-up part is considered, so it stays
  // in front of the official bars.
  EXPECT_EQ(r->skipped_by_range, user.size());
  expect_store_holds(f, concat(f.held, slice(f.next, 0, 5)));
}

}  // namespace
}  // namespace kovalin::data_import
