/*
 * Drives handle_file() over CSV files written into a watch folder, then checks the returned
 * outcome, the ledger rows and the bars that can be loaded afterwards. A case usually writes a
 * file, takes a Candidate of it, and hands that over together with the tail of the bars in memory.
 * The fixture supplies two runs of bars: `held`, which is already stored and ends at 09:59, and
 * `next`, which starts at 10:00. Order matters: file contents and times are set before the
 * Candidate is taken, and earlier calls leave ledger rows and bars that later calls in the same
 * case meet. The last case checks the text and time helpers without any files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../fifo_partner.hpp"
#include "../local_db/fixture.hpp"
#include "../log_capture.hpp"
#include "auto_import.hpp"
#include "csv_import.hpp"
#include "fixture.hpp"
#include "local_state/db.hpp"
#include "platform/sha256.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::auto_import {
namespace {

namespace json = zu225_vavivavu::platform::json;
using testing::concat;
using testing::csv_of;
using testing::jst;
using testing::set_mtime;
using testing::slice;
using testing::ts_of;
using testing::with_close;
using zu225_vavivavu::models::market_data::OhlcBar;
namespace dec = zu225_vavivavu::platform::decimal;

// Gives every case its own state. Expected times are worked out from positions: f.next[i] is i
// minutes after 10:00, so f.next[29] is 10:29 and f.next[61] is 11:01.
class HandleFileTest : public ::testing::Test, public testing::AutoImportFixture {
 protected:
  void SetUp() override {
    // The cases below rely on the two hours after the held end being one
    // minute apart, inside Thursday's day session.
    ASSERT_EQ(last(), jst(2024, 11, 7, 9, 59));
    // The longest run taken from f.next is 600 bars, so this keeps the slices below within bounds.
    // Only the first 120 bars are checked for their times.
    ASSERT_GE(f.next.size(), 700u);
    for (size_t i = 0; i < 120; ++i) {
      ASSERT_EQ(ts_of(f.next[i]), jst(2024, 11, 7, 10, 0) + static_cast<int64_t>(i) * 60);
    }
  }

  // The memory tail is read anew on each call, so a second call in one case is judged against what
  // the first one imported. Without `allow`, a file with a gap is not let through.
  FileOutcome handle(const Candidate& c, std::optional<std::string> allow = std::nullopt) {
    return handle_file(f.state, c, "manual", read_mem_tail(f.state), allow);
  }

  /// The last held bars, then the first `n` new ones.
  std::vector<OhlcBar> continuing(size_t n) const {
    // Five held bars come first, so index 4 is the last held bar (09:59) and index 5 the first new
    // one (10:00). Cases that edit or skip bars by index depend on this five. `n` must not exceed
    // f.next.size().
    return concat(slice(f.held, f.held.size() - 5, f.held.size()), slice(f.next, 0, n));
  }
};

// Hashes the bytes on disk, so the expected value does not depend on the hash the handler
// computed.
std::string sha_of_file(const std::filesystem::path& p) {
  return platform::sha256::hex_digest(data_loader::testing::read_file(p));
}

/// The keys of a JSON object's text, in the order written.
std::vector<std::string> keys_in_order(const std::string& object_text) {
  std::vector<std::string> out;
  json::Reader r{std::string_view(object_text)};
  // EXPECT rather than ASSERT: the fatal form returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(r.begin_object());
  std::string_view key;
  while (r.next_member(key)) {
    out.emplace_back(key);
    // The value has to be passed over before the reader can move on to the next key. Nested
    // objects are skipped whole, so only the outermost keys are listed.
    EXPECT_TRUE(r.skip_value());
  }
  return out;
}

TEST_F(HandleFileTest, TheLedgerSettlesFilesSeenBefore) {
  write("a.csv", csv_of(slice(f.held, f.held.size() - 30, f.held.size())));
  const Candidate c = candidate("a.csv");
  for (const char* stored : {"imported", "not_1m"}) {
    record(c, stored);
    // Taken after record() and compared after the call: a file settled by the ledger leaves the
    // database as it was, with no new row and no changed one.
    const auto rows = f.db_rows();
    const FileOutcome o = handle(c);
    EXPECT_EQ(o.result, stored);
    EXPECT_EQ(o.message, "前に見たファイル");
    EXPECT_EQ(o.bars_inserted + o.bars_updated, 0u);
    EXPECT_EQ(f.db_rows(), rows) << stored;
  }

  // Touched: a new key, judged again.
  Candidate touched = c;
  // Only the Candidate changes, not the file on disk. One nanosecond is enough for the ledger to
  // treat it as a file it has not seen.
  touched.mtime_ns += 1;
  FileOutcome o = handle(touched);
  EXPECT_EQ(o.result, "no_new_bars");
  EXPECT_EQ(o.message, "新しい足はありません");

  // Other results and fewer than three errors in a row are judged again.
  record(c, "skipped_gap");
  EXPECT_EQ(handle(c).message, "新しい足はありません");
  Candidate twice = c;
  twice.mtime_ns += 2;
  // Two errors are one short of the limit, so the file is still read and gets the ordinary answer
  // for a file without new bars.
  record(twice, "error");
  record(twice, "error");
  EXPECT_EQ(handle(twice).message, "新しい足はありません");

  Candidate thrice = c;
  thrice.mtime_ns += 3;
  // Three errors in a row reach the limit. The answer then comes from the ledger, and the
  // unchanged rows below show that giving up is not counted as a further attempt.
  for (int i = 0; i < 3; ++i) record(thrice, "error");
  const auto rows = f.db_rows();
  o = handle(thrice);
  EXPECT_EQ(o.result, "error");
  EXPECT_EQ(o.message, "3 回続けて失敗したので見送り");
  EXPECT_EQ(f.db_rows(), rows);
}

TEST_F(HandleFileTest, TheTwoEndsSettleAFileWithoutAFullRead) {
  // About 10 KB ending at the stored last bar, with bytes that are not
  // UTF-8 in the middle and blank and unreadable lines at the end.
  const auto bars = slice(f.held, f.held.size() - 250, f.held.size());
  std::string text = csv_of(slice(bars, 0, 125)) + "\xff\xfe broken\n" +
                     csv_of(slice(bars, 125, 250)) + "\n  \nnot,a,bar\n\n";
  // The broken line sits halfway, so the file must be long enough for the head and the tail to be
  // read without touching it. In a short file the ends could cover the middle.
  ASSERT_GT(text.size(), 9'000u);
  write("ends.csv", text);
  const Candidate c = candidate("ends.csv");
  FileOutcome o = handle(c);
  EXPECT_EQ(o.result, "no_new_bars");
  EXPECT_EQ(o.message, "新しい足はありません");
  auto rows = ledger();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].last_bar_ts, last());
  // No hash is recorded because the whole content was never read. The last bar's time is known all
  // the same, since it comes from the tail with the unreadable lines passed over.
  EXPECT_EQ(rows[0].content_sha256, std::nullopt);
  EXPECT_EQ(rows[0].trigger_kind, "manual");

  // The same shape one bar further on is read whole, and the reader refuses
  // it.
  const auto later = concat(slice(bars, 1, 250), slice(f.next, 0, 1));
  write("later.csv", csv_of(slice(later, 0, 125)) + "\xff\xfe broken\n" +
                         csv_of(slice(later, 125, 250)) + "\n  \nnot,a,bar\n\n");
  o = handle(candidate("later.csv"));
  EXPECT_EQ(o.result, "not_1m");
  EXPECT_FALSE(o.message.empty());
  rows = ledger();
  ASSERT_EQ(rows.size(), 2u);
  // A refused file still gets its last bar and its hash recorded, as both were known before the
  // reader gave up.
  EXPECT_EQ(rows[1].last_bar_ts, ts_of(f.next[0]));
  EXPECT_EQ(rows[1].content_sha256, sha_of_file(watch_dir() / "later.csv"));
}

TEST_F(HandleFileTest, FilesThatAreNoOneMinuteBars) {
  struct Case {
    const char* name;
    std::string content;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"empty.csv", "", "先頭を読めません"},
      {"header.csv", "datetime,open,high,low,close,volume\n", "1 分足として読めません"},
      // One line longer than the head: nothing whole is left of it.
      {"long.csv", std::string(5'000, 'x'), "先頭を読めません"},
  };
  for (const Case& k : cases) {
    write(k.name, k.content);
    const FileOutcome o = handle(candidate(k.name));
    EXPECT_EQ(o.result, "not_1m") << k.name;
    EXPECT_EQ(o.message, k.message) << k.name;
  }
  const auto rows = ledger();
  // Refused files are recorded too, one row for each.
  ASSERT_EQ(rows.size(), cases.size());
  for (const auto& row : rows) {
    EXPECT_EQ(row.result, "not_1m");
    EXPECT_EQ(row.last_bar_ts, std::nullopt);
    // The reason is given in the outcome only. The ledger's error text stays empty for not_1m,
    // unlike for the result "error", where it repeats the message.
    EXPECT_EQ(row.error_message, "");
  }
  // A file that went away before it was read.
  write("gone.csv", "");
  // The Candidate is taken while the file exists and the file is removed afterwards, which
  // reproduces a file vanishing between the scan and the read.
  Candidate gone = candidate("gone.csv");
  std::filesystem::remove(gone.path);
  const FileOutcome o = handle(gone);
  EXPECT_EQ(o.result, "not_1m");
  EXPECT_NE(o.message.find("gone.csv"), std::string::npos) << o.message;
  // A file that became a FIFO after the scan: refused, not waited on.
  write("swapped.csv", "x");
  const Candidate swapped = candidate("swapped.csv");
  std::filesystem::remove(swapped.path);
  kovalin::testing::FifoPartner fifo(swapped.path);
  // Without the FIFO the path would simply be missing and the case would test the wrong refusal.
  // Opening a FIFO for reading normally blocks until a writer comes, so the handler has to notice
  // the file type instead of waiting.
  ASSERT_TRUE(fifo.made());
  const FileOutcome s = handle(swapped);
  EXPECT_EQ(s.result, "not_1m");
  EXPECT_EQ(s.message,
            "ファイルを開けません: " + swapped.path.string() + ": 通常のファイルではありません");
}

TEST_F(HandleFileTest, NewBarsAreImportedAndRecorded) {
  // The file has 35 bars, of which 5 are already held. Only the other 30 count as inserted, and
  // the equal overlap counts as no update.
  const auto path = write("new.csv", csv_of(continuing(30)));
  const Candidate c = candidate("new.csv");
  const FileOutcome o = handle(c);
  EXPECT_EQ(o.result, "imported");
  EXPECT_EQ(o.message, "");
  EXPECT_EQ(o.bars_inserted, 30u);
  EXPECT_EQ(o.bars_updated, 0u);
  EXPECT_FALSE(o.gap_ask);
  EXPECT_EQ(loaded(), concat(f.held, slice(f.next, 0, 30)));
  const auto rows = ledger();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].result, "imported");
  EXPECT_EQ(rows[0].file_size, static_cast<int64_t>(c.size));
  EXPECT_EQ(rows[0].file_mtime_ns, c.mtime_ns);
  EXPECT_EQ(rows[0].content_sha256, sha_of_file(path));
  EXPECT_EQ(rows[0].last_bar_ts, ts_of(f.next[29]));
  EXPECT_EQ(rows[0].bars_inserted, 30);
  // Fatal on purpose, since the next line dereferences the optional.
  ASSERT_TRUE(rows[0].batch_id);
  EXPECT_TRUE(rows[0].batch_id->starts_with("user_")) << *rows[0].batch_id;

  // Handled again: the ledger answers.
  EXPECT_EQ(handle(c).message, "前に見たファイル");
}

TEST_F(HandleFileTest, TheSameContentUnderAnotherName) {
  // Written 30 seconds into its last bar: that bar is left out.
  const std::string text = csv_of(continuing(10));
  write("first.csv", text);
  // The last bar starts at 10:09 and the file time becomes 10:09:30, so 9 of the 10 new bars are
  // settled. The time has to be set before candidate() is called.
  set_mtime(watch_dir() / "first.csv", ts_of(f.next[9]) + 30);
  FileOutcome o = handle(candidate("first.csv"));
  EXPECT_EQ(o.result, "imported");
  EXPECT_EQ(o.bars_inserted, 9u);

  // A copy that keeps the time of the file it was copied from.
  write("copy.csv", text);
  set_mtime(watch_dir() / "copy.csv", ts_of(f.next[9]) + 30);
  o = handle(candidate("copy.csv"));
  EXPECT_EQ(o.result, "no_new_bars");
  EXPECT_EQ(o.message, "同じ中身を first.csv で取り込み済み");
  const auto rows = ledger();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].file_name, "copy.csv");
  // Equal hashes are what tie the copy to first.csv. The copy still gets a row of its own under
  // its own name.
  EXPECT_EQ(rows[1].content_sha256, rows[0].content_sha256);
}

// Shows that a known hash alone does not settle a file: the file time decides whether the bar left
// out earlier can now be taken. With the last bar at 10:09, a second file written at 10:09:50
// brings nothing, while one written at 10:11:00 brings that one bar.
TEST(HandleFileHeldBack, TheSameContentBringsTheLeftOutBarOnceItsMinuteIsOver) {
  struct Case {
    const char* name;
    /// The same file saved again, or a copy beside it.
    const char* second_name;
    /// Seconds after the start of the last bar the second file was written.
    int64_t second_after;
    const char* result;
    const char* message;
    uint64_t inserted;
  };
  const std::vector<Case> cases = {
      {"saved again within the minute", "first.csv", 50, "no_new_bars",
       "同じ中身を first.csv で取り込み済み", 0},
      {"saved again once the bar is complete", "first.csv", 120, "imported", "", 1},
      {"saved again much later", "first.csv", 3'600, "imported", "", 1},
      {"a copy keeping the first file's time", "copy.csv", 30, "no_new_bars",
       "同じ中身を first.csv で取り込み済み", 0},
      {"a copy made once the bar is complete", "copy.csv", 150, "imported", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, because an import changes the stored bars and the ledger that
    // the next case would start from.
    testing::AutoImportFixture fx;
    const auto handle = [&](const std::string& name) {
      return handle_file(fx.f.state, fx.candidate(name), "manual", read_mem_tail(fx.f.state),
                         std::nullopt);
    };
    const std::vector<OhlcBar> bars =
        concat(slice(fx.f.held, fx.f.held.size() - 5, fx.f.held.size()), slice(fx.f.next, 0, 10));
    const std::string text = csv_of(bars);
    const int64_t last_bar = ts_of(fx.f.next[9]);

    // Written 30 seconds into its last bar: that bar is left out.
    fx.write("first.csv", text);
    testing::set_mtime(fx.watch_dir() / "first.csv", last_bar + 30);
    FileOutcome o = handle("first.csv");
    ASSERT_EQ(o.result, "imported");
    ASSERT_EQ(o.bars_inserted, 9u);

    fx.write(c.second_name, text);
    // Must follow the write, which would otherwise set the file time to now. For first.csv this
    // also makes a new ledger key out of the same name and content.
    testing::set_mtime(fx.watch_dir() / c.second_name, last_bar + c.second_after);
    o = handle(c.second_name);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.message, c.message);
    EXPECT_EQ(o.bars_inserted, c.inserted);
    EXPECT_EQ(o.bars_updated, 0u);
    // Nine bars came from the first file, so the total is 9 or 10 new bars depending on whether
    // the second one brought the 10:09 bar.
    EXPECT_EQ(fx.loaded(), concat(fx.f.held, slice(fx.f.next, 0, 9 + c.inserted)));
    const auto rows = fx.ledger();
    // Two rows even when first.csv was saved again, as the changed time makes it a separate entry.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].file_name, c.second_name);
    EXPECT_EQ(rows[1].result, c.result);
    EXPECT_EQ(rows[1].content_sha256, rows[0].content_sha256);
    // The recorded time is that of the last bar in the file, even when that bar was left out of
    // the import.
    EXPECT_EQ(rows[1].last_bar_ts, last_bar);
    // Once in, the content is settled: nothing more comes of it.
    if (c.inserted > 0) {
      // The message is now the plain one for no new bars, not the one naming first.csv: the file's
      // last bar is no longer newer than the stored data.
      fx.write("later.csv", text);
      testing::set_mtime(fx.watch_dir() / "later.csv", last_bar + 7'200);
      o = handle("later.csv");
      EXPECT_EQ(o.result, "no_new_bars");
      EXPECT_EQ(o.message, "新しい足はありません");
    }
  }
}

/// TradingView lines: UTC seconds, prices, volume under its header.
std::string tradingview_of(std::span<const OhlcBar> bars) {
  // Times are written as epoch seconds without a zone shift, so the 10:00 Japan time bar becomes
  // 1730941200.
  std::string out = "time,open,high,low,close,Volume\n";
  for (const OhlcBar& b : bars) {
    out += std::to_string(ts_of(b));
    for (const dec::Decimal* p : {&b.open, &b.high, &b.low, &b.close}) {
      out += ',';
      out += dec::to_string(*p);
    }
    out += ',' + std::to_string(b.volume) + '\n';
  }
  return out;
}

// A mark left in place would become part of the first field. The three shapes put it before a
// date, before an optional header, and before the header of the TradingView format. Each is run
// with and without the mark and must give the same result.
TEST(HandleFileMark, AByteOrderMarkAtTheStartIsSkipped) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  struct Case {
    const char* name;
    std::string (*write)(std::span<const OhlcBar>);
  };
  const std::vector<Case> cases = {
      {"Standard", [](std::span<const OhlcBar> b) { return csv_of(b); }},
      {"Standard with a header",
       [](std::span<const OhlcBar> b) { return "datetime_jst,open,high,low,close,volume\n" + csv_of(b); }},
      {"TradingView", tradingview_of},
  };
  for (const Case& c : cases) {
    for (const bool marked : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (marked ? ", with the mark" : ", without the mark"));
      testing::AutoImportFixture fx;
      const std::vector<OhlcBar> bars = concat(
          slice(fx.f.held, fx.f.held.size() - 5, fx.f.held.size()), slice(fx.f.next, 0, 20));
      fx.write("marked.csv", (marked ? std::string(kMark) : std::string()) + c.write(bars));
      const FileOutcome o = handle_file(fx.f.state, fx.candidate("marked.csv"), "manual",
                                        read_mem_tail(fx.f.state), std::nullopt);
      EXPECT_EQ(o.result, "imported") << o.message;
      EXPECT_EQ(o.bars_inserted, 20u);
      EXPECT_EQ(fx.loaded(), concat(fx.f.held, slice(fx.f.next, 0, 20)));
    }
  }
}

TEST_F(HandleFileTest, OnlySettledBarsCount) {
  write("forming.csv", csv_of(continuing(1)));
  Candidate c = candidate("forming.csv");
  // Only the Candidate's time is set, to 10:01:00 for a bar that starts at 10:00. Exactly 60
  // seconds after the start, the bar still counts as forming.
  c.mtime_s = ts_of(f.next[0]) + 60;
  FileOutcome o = handle(c);
  EXPECT_EQ(o.result, "no_new_bars");
  EXPECT_EQ(o.message, "確定した新しい足はありません");

  // Only a differing official last bar and a forming one: nothing to write.
  auto bars = continuing(1);
  // Index 4 is the last held bar. Its changed close gives the handler something to compare, hence
  // a different message from the one above, but an official bar is not replaced and the 10:00 bar
  // is not settled.
  bars[4] = with_close(bars[4], 40'000);
  write("official.csv", csv_of(bars));
  c = candidate("official.csv");
  c.mtime_s = ts_of(f.next[0]) + 60;
  o = handle(c);
  EXPECT_EQ(o.message, "書くものがありません");
  EXPECT_EQ(loaded(), f.held);
}

TEST_F(HandleFileTest, APriceStepOfAnotherContract) {
  // The large contract moves in 10 yen.
  auto bars = slice(f.next, 0, 600);
  // Doubling turns every multiple of 5 into a multiple of 10, for example 38,505 into 77,010. The
  // conversion drops fractions, so it relies on prices in whole yen. The file holds no held bar,
  // so the refusal cannot come from comparing overlapping values.
  for (OhlcBar& b : bars) {
    for (dec::Decimal* p : {&b.open, &b.high, &b.low, &b.close}) {
      *p = dec::from_int64(static_cast<int64_t>(*dec::to_double(*p)) * 2);
    }
  }
  write("large.csv", csv_of(bars));
  const FileOutcome o = handle(candidate("large.csv"));
  EXPECT_EQ(o.result, "mismatch");
  EXPECT_EQ(o.message,
            "値の刻みが 10 円です（いまのデータは 5 円）。別の銘柄（ラージなど）の CSV "
            "かもしれません");
}

TEST_F(HandleFileTest, OverlappingBarsThatDisagree) {
  auto bars = continuing(5);
  // Indexes 1 and 2 are held bars before the last one. The last held bar is left alone, because a
  // difference there is treated as a bar that was still forming and not as a mismatch.
  bars[1] = with_close(bars[1], 50'000);
  bars[2] = with_close(bars[2], 50'000);
  write("other.csv", csv_of(bars));
  const FileOutcome o = handle(candidate("other.csv"));
  EXPECT_EQ(o.result, "mismatch");
  EXPECT_EQ(o.message, "重なりの値が 2 本 大きく違います（別の銘柄・別の期間の可能性）");
}

TEST_F(HandleFileTest, AHoleInsideADaySessionAsksFirst) {
  std::vector<OhlcBar> bars = continuing(60);
  // The 5 skips the held bars, so positions 20 to 29 of the new ones go: 10 bars out of 60,
  // leaving 50.
  bars.erase(bars.begin() + 5 + 20, bars.begin() + 5 + 30);  // 10:20 to 10:29
  const auto path = write("hole.csv", csv_of(bars));
  const std::string sha = sha_of_file(path);
  const Candidate c = candidate("hole.csv");

  FileOutcome o = handle(c);
  EXPECT_EQ(o.result, "skipped_gap");
  EXPECT_EQ(o.message, "立会の最中に足が抜けています");
  EXPECT_EQ(o.bars_inserted, 0u);
  ASSERT_TRUE(o.gap_ask);
  // Refers into `o`, so it must not be used once `o` is assigned again further down.
  const GapAsk& ask = *o.gap_ask;
  EXPECT_EQ(ask.kind, "market_open_hole");
  EXPECT_EQ(ask.sha, sha);
  EXPECT_EQ(ask.have_until, "2024-11-07T09:59:00");
  // The range and the bar count cover the new bars only. The five held bars at the start of the
  // file are not part of them.
  EXPECT_EQ(ask.file_from, "2024-11-07T10:00:00");
  EXPECT_EQ(ask.file_to, "2024-11-07T10:59:00");
  EXPECT_EQ(ask.bars, 50u);
  EXPECT_EQ(ask.hole_count, 1u);
  // The hole is given by the bars on either side of it, not by the missing minutes: 10:19 to 10:30
  // is 11 minutes, which is 11/1440 of a day, although 10 bars are missing.
  EXPECT_EQ(ask.hole_from, "2024-11-07T10:19:00");
  EXPECT_EQ(ask.hole_to, "2024-11-07T10:30:00");
  EXPECT_DOUBLE_EQ(ask.hole_days, 11.0 / 1440);
  // Zero because the file goes on directly from 09:59. This field measures the distance between
  // the data and the file, not holes within the file.
  EXPECT_EQ(ask.gap_days, 0.0);
  double low = 1e9;
  double high = 0;
  // Starts at 5 for the same reason: the price range leaves out the held bars.
  for (size_t i = 5; i < bars.size(); ++i) {
    low = std::min(low, *dec::to_double(bars[i].low));
    high = std::max(high, *dec::to_double(bars[i].high));
  }
  EXPECT_EQ(ask.price_low, low);
  EXPECT_EQ(ask.price_high, high);
  EXPECT_EQ(keys_in_order(json::to_text(ask)),
            (std::vector<std::string>{"kind", "sha", "have_until", "file_from", "file_to", "bars",
                                      "price_low", "price_high", "gap_days", "hole_days",
                                      "hole_count", "hole_from", "hole_to"}));
  EXPECT_EQ(loaded(), f.held);
  EXPECT_EQ(ledger().back().result, "skipped_gap");

  // Another content's hash allows nothing.
  EXPECT_EQ(handle(c, std::string(64, '0')).result, "skipped_gap");
  // Its own hash allows it.
  o = handle(c, sha);
  // The skipped_gap rows left by the earlier calls do not settle the file, so the very same
  // Candidate can go through once its hash is allowed.
  EXPECT_EQ(o.result, "imported");
  EXPECT_EQ(o.bars_inserted, 50u);
  EXPECT_EQ(loaded(), concat(f.held, slice(bars, 5, bars.size())));
}

TEST_F(HandleFileTest, AFileThatDoesNotReachTheData) {
  const auto bars = slice(f.next, 61, 120);  // 11:01 to 11:59
  const auto path = write("later.csv", csv_of(bars));
  const Candidate c = candidate("later.csv");
  FileOutcome o = handle(c);
  EXPECT_EQ(o.result, "skipped_gap");
  EXPECT_EQ(o.message, "いまのデータの末尾に繋がっていません");
  ASSERT_TRUE(o.gap_ask);
  EXPECT_EQ(o.gap_ask->kind, "no_overlap");
  EXPECT_EQ(o.gap_ask->bars, 59u);
  // From the last held bar at 09:59 to the file's first bar at 11:01 is 62 minutes.
  EXPECT_DOUBLE_EQ(o.gap_ask->gap_days, 62.0 / 1440);
  EXPECT_EQ(o.gap_ask->hole_count, 0u);
  EXPECT_EQ(o.gap_ask->hole_from, std::nullopt);
  // Without a hole, its four keys are left out of the text altogether, not written as null or
  // zero.
  EXPECT_EQ(keys_in_order(json::to_text(*o.gap_ask)),
            (std::vector<std::string>{"kind", "sha", "have_until", "file_from", "file_to", "bars",
                                      "price_low", "price_high", "gap_days"}));
  // In the outcome, which keeps its own order, and without a question.
  EXPECT_EQ(keys_in_order(json::to_text(o)),
            (std::vector<std::string>{"file_name", "result", "message", "gap_ask", "bars_inserted",
                                      "bars_updated"}));
  // The same holds for the question itself: once it is reset, the gap_ask key disappears from the
  // outcome.
  o.gap_ask.reset();
  EXPECT_EQ(keys_in_order(json::to_text(o)),
            (std::vector<std::string>{"file_name", "result", "message", "bars_inserted",
                                      "bars_updated"}));

  o = handle(c, sha_of_file(path));
  EXPECT_EQ(o.result, "imported");
  EXPECT_EQ(o.bars_inserted, 59u);
  EXPECT_EQ(loaded(), concat(f.held, bars));
}

TEST_F(HandleFileTest, AChangedOfficialLastBarStays) {
  auto bars = continuing(3);
  // Same change as in the next case. The only difference is the source of the stored bar, which is
  // official here.
  bars[4] = with_close(bars[4], 40'000);
  write("fix.csv", csv_of(bars));

  // Official: the stored bar stays.
  FileOutcome o = handle(candidate("fix.csv"));
  EXPECT_EQ(o.result, "imported");
  EXPECT_EQ(o.message, "");
  EXPECT_EQ(o.bars_inserted, 3u);
  EXPECT_EQ(o.bars_updated, 0u);
  EXPECT_EQ(loaded(), concat(f.held, slice(f.next, 0, 3)));
}

TEST_F(HandleFileTest, AChangedUserLastBarIsReplaced) {
  // Marks the last three held bars as user data. Only the last of them differs from the file, so
  // exactly one update is expected below.
  f.mark_sources(slice(f.held, f.held.size() - 3, f.held.size()), "user", "user_old");
  auto bars = continuing(3);
  bars[4] = with_close(bars[4], 40'000);
  write("fix.csv", csv_of(bars));
  const FileOutcome o = handle(candidate("fix.csv"));
  EXPECT_EQ(o.result, "imported");
  EXPECT_EQ(o.message, "未確定だった末尾の 1 本を直しました");
  EXPECT_EQ(o.bars_inserted, 3u);
  EXPECT_EQ(o.bars_updated, 1u);
  auto want = f.held;
  want.back() = bars[4];
  EXPECT_EQ(loaded(), concat(want, slice(f.next, 0, 3)));
}

TEST_F(HandleFileTest, BarsThatAreNoTailGoThroughTheFullMerge) {
  // The 1-minute file holds one bar more than memory: the tail append
  // refuses, the merge appends after the file's last bar.
  ASSERT_TRUE(data_loader::save_bars_binary(f.bin_path(), concat(f.held, slice(f.next, 0, 1))));
  // Has to exist before handle() runs to catch the line about falling back to the full merge.
  kovalin::testing::LogCapture logs;
  write("merge.csv", csv_of(continuing(5)));
  const FileOutcome o = handle(candidate("merge.csv"));
  EXPECT_EQ(o.result, "imported") << o.message;
  // The file brings five bars that memory lacks, but the binary file already has the 10:00 bar, so
  // only 10:01 to 10:04 are added.
  EXPECT_EQ(o.bars_inserted, 4u);
  EXPECT_EQ(loaded(), concat(f.held, slice(f.next, 0, 5)));
  EXPECT_NE(
      logs.text().find("info kovalin::auto_import: auto-import: 差分にできないので全件で入れる（"
                       "1 分足ファイルの本数が読み込み中の足と違う"),
      std::string::npos)
      << logs.text();
}

TEST_F(HandleFileTest, WriteFailuresCountUntilTheFileIsLeftAlone) {
  // A folder where the sessions file belongs: the staged sessions cannot
  // be put in place, so every try fails before its commit.
  std::filesystem::remove(f.state.instrument_dir / "session_boundaries.json");
  std::filesystem::create_directory(f.state.instrument_dir / "session_boundaries.json");
  write("fail.csv", csv_of(continuing(3)));
  const Candidate c = candidate("fail.csv");
  for (int64_t attempt = 1; attempt <= 3; ++attempt) {
    const FileOutcome o = handle(c);
    EXPECT_EQ(o.result, "error");
    EXPECT_TRUE(o.message.starts_with("セッション保存エラー: ")) << o.message;
    const auto rows = ledger();
    // Retries of the same Candidate share one row whose attempt count goes up, where a new row per
    // try would never add up to the limit.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].attempt_count, attempt);
    EXPECT_EQ(rows[0].error_message, o.message);
    EXPECT_EQ(rows[0].batch_id, std::nullopt);
  }
  // Nothing from the three failed tries was kept. The fourth call below is answered by the count
  // alone, without another try at writing.
  EXPECT_EQ(loaded(), f.held);
  EXPECT_EQ(handle(c).message, "3 回続けて失敗したので見送り");
}

TEST_F(HandleFileTest, ALedgerThatCannotBeWrittenChangesNoOutcome) {
  {
    // The inner block releases the lock before handle() runs, since the handler works on the same
    // database.
    local_state::DbLock db(*f.state.db);
    local_db::testing::exec(db.conn(), "DROP TABLE imported_files;");
  }
  kovalin::testing::LogCapture logs;
  write("new.csv", csv_of(continuing(2)));
  const FileOutcome o = handle(candidate("new.csv"));
  EXPECT_EQ(o.result, "imported");
  EXPECT_EQ(o.bars_inserted, 2u);
  // The failure is only logged as a warning: the bars are in, so the outcome stays "imported".
  EXPECT_NE(logs.text().find("warning kovalin::auto_import: auto-import: 記録に失敗 new.csv: "),
            std::string::npos)
      << logs.text();
}

TEST(AutoImportText, JapanTimeTextsAndLineTimes) {
  EXPECT_EQ(jst_text(0), "1970-01-01T09:00:00");
  EXPECT_EQ(jst_text(jst(2024, 11, 7, 9, 59) + 7), "2024-11-07T09:59:07");
  // Japan time is 32,400 seconds ahead of UTC, so -32,401 lands one second before midnight on 1
  // January 1970.
  EXPECT_EQ(jst_text(-32'401), "1969-12-31T23:59:59");
  // Times at the ends of the range give an empty text. Adding the offset to the largest value
  // would overflow.
  EXPECT_EQ(jst_text(std::numeric_limits<int64_t>::max()), "");
  EXPECT_EQ(jst_text(std::numeric_limits<int64_t>::min()), "");

  using csv_import::CsvFormat;
  // Blanks around the line and a carriage return from Windows line ends do not get in the way.
  EXPECT_EQ(parse_ts("  2024-11-07 09:59,1,2,1,2,3 \r", CsvFormat::Standard),
            jst(2024, 11, 7, 9, 59));
  EXPECT_EQ(parse_ts("1730941140,1,2,1,2,3", CsvFormat::TradingView), jst(2024, 11, 7, 9, 59));
  // A readable date is not enough: the dated line has a high of 1 below its low of 2 and lacks a
  // volume, so it gives no time.
  for (const char* line :
       {"", "   ", "datetime,open,high,low,close", "2024-11-07 09:59,2,1,2,1", "x"}) {
    EXPECT_EQ(parse_ts(line, CsvFormat::Standard), std::nullopt) << line;
  }
}

}  // namespace
}  // namespace kovalin::auto_import
