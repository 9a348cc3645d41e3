/*
 * Checks how trading_days is rebuilt from session rows and when the rebuild is skipped. The
 * SourceHash tests fix the text that gets hashed; the fixture tests then sync a temporary SQLite
 * database and compare the hash stored in its rows with that of the input. A match leaves the rows
 * alone, while a different hash, mixed hashes or an empty table lead to a rebuild. Captured log
 * lines are compared as text, so wording, level and order of the messages count. The last test
 * covers a scan over one-minute bars that needs no database.
 */
#include "trading_days_sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "local_db/fixture.hpp"
#include "log_capture.hpp"
#include "platform/sha256.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace kovalin::trading_days_sync {
namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace decimal = zu225_vavivavu::platform::decimal;
namespace td = zu225_vavivavu::models::trading_days;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using ct::Date;
using local_db::testing::exec;
using local_db::testing::integer;
using local_db::testing::texts;
using ::testing::ElementsAre;

decimal::Decimal dec(std::string_view text) {
  auto d = decimal::parse(text);
  EXPECT_TRUE(d) << text;
  return d ? *d : decimal::Decimal();
}

/// A session from Japan wall-clock times on `date`; an end hour below the
/// start hour lies on the next morning.
SessionBoundaryRow session(std::string type, Date date, uint32_t h, uint32_t m, uint32_t eh,
                           uint32_t em, std::string_view open = "38000",
                           std::string_view close = "38100") {
  // Only the hours are compared: 17:00 to 06:00 ends on the next date because 6 < 17, while 07:30
  // to 08:00 stays on the same one.
  const Date end_date = eh < h ? ct::add_days(date, 1) : date;
  return SessionBoundaryRow{
      "DE225D",  std::move(type), td::jst_at(date, h, m), td::jst_at(end_date, eh, em),
      dec(open), dec(close)};
}

/// Monday 2025-03-03 to Friday 2025-03-07: a day session every date and the
/// nights opening on Monday to Thursday evening.
std::vector<SessionBoundaryRow> week() {
  // Positions run from Monday's day at 0 and Monday's night at 1 to Friday's day at 8, nine rows
  // in total. Tests below pick rows by these positions, so another order would change what they
  // modify.
  std::vector<SessionBoundaryRow> out;
  int64_t price = 38'000;
  for (Date d{2025, 3, 3}; d <= Date{2025, 3, 7}; d = ct::add_days(d, 1)) {
    const std::string p = std::to_string(price);
    out.push_back(session("day", d, 8, 45, 15, 45, p, std::to_string(price + 20)));
    // A Friday night would have no later day session to belong to and would be logged as an
    // orphan, which breaks the tests that expect the summary line alone.
    if (d < Date{2025, 3, 7}) out.push_back(session("night", d, 17, 0, 6, 0, p, p));
    price += 50;
  }
  return out;
}

/// The captured lines of `text`.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Gives each test its own database file. dir_ stands before conn_ because conn_ opens a file
// inside it, and because members are destroyed in reverse order, so the connection goes before the
// directory.
class TradingDaysSync : public ::testing::Test {
 protected:
  local_db::testing::TempDir dir_;
  local_db::Connection conn_ = local_db::testing::init_or_die(dir_.path() / "local.db");

  void sync_ok(std::span<const SessionBoundaryRow> sessions) {
    auto done = sync_trading_days(conn_, sessions);
    ASSERT_TRUE(done) << done.error();
  }
  SyncState state(std::span<const SessionBoundaryRow> sessions) {
    auto s = sync_state(conn_, sessions);
    EXPECT_TRUE(s) << s.error();
    return s ? *s : SyncState{};
  }
};

TEST(SourceHash, HashesTheVersionCalendarAndSortedLines) {
  // The night is given first, but its line must come second since "day" sorts before "night". A
  // line holds type, start and end in UTC seconds, open and close. Prices keep their text, as the
  // trailing zero of 38000.50 shows.
  const std::vector<SessionBoundaryRow> rows = {
      session("night", Date{2025, 3, 3}, 17, 0, 6, 0, "38000", "38000.50"),
      session("day", Date{2025, 3, 4}, 8, 45, 15, 45, "-12.5", "38100"),
  };
  // 17:00 Japan time on 2025-03-03 is 08:00 UTC.
  const std::string lines =
      "day|1741045500|1741070700|-12.5|38100\nnight|1740988800|1741035600|38000|38000.50\n";
  EXPECT_EQ(session_stream(rows), lines);
  const TradingDayCalendar cal = calendar();
  const std::string expected = platform::sha256::hex_digest("v1\n" + cal.digest() + "\n" + lines);
  EXPECT_EQ(source_hash(rows, cal), expected);
  EXPECT_EQ(expected.size(), 64u);
  EXPECT_EQ(session_stream({}), "");
}

TEST(SourceHash, LinesAreInByteOrderWhateverTheInput) {
  // One line per row, sorted here independently of the stream's own sorting.
  const auto sorted_lines = [](const std::vector<SessionBoundaryRow>& rows) {
    std::vector<std::string> lines;
    // A span of one row leaves the stream nothing to sort. std::string compares bytes as unsigned,
    // which puts the type starting with 0xe6 after the ASCII ones.
    for (const auto& row : rows) lines.push_back(session_stream({&row, 1}));
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l;
    return out;
  };
  const auto base = week();
  auto shuffled = base;
  std::swap(shuffled[0], shuffled[7]);
  std::swap(shuffled[2], shuffled[5]);
  // A type that is a prefix of another sorts after it: '|' is above '2'.
  auto prefixed = base;
  // For "day2|" against "day|" the fourth byte decides: '2' is 0x32 and '|' is 0x7c, so day2 comes
  // first. For "da|" against "day|" the third byte decides, and 'y' (0x79) comes before '|'.
  // Sorting on the type alone would reverse both.
  prefixed[1].session_type = "day2";
  prefixed[4].session_type = "da";
  // More types than the common case, and a type with a byte above 0x7f.
  auto many = base;
  const char* types[] = {"a", "b", "c", "d", "e", "\xe6\x97\xa5", "night", "day"};
  for (size_t i = 0; i < many.size(); ++i) many[i].session_type = types[i % 8];
  // Years past 2286 carry eleven digits of seconds.
  auto far = base;
  // The start is about 10.4 billion seconds, so its text begins with 10 and sorts before the 17 of
  // the 2025 rows although the number is larger. A numeric sort would fail here.
  far[2].start_datetime = td::jst_at(Date{2300, 1, 2}, 8, 45);
  for (const auto& rows : {base, shuffled, prefixed, many, far}) {
    EXPECT_EQ(session_stream(rows), sorted_lines(rows));
  }
}

TEST(SourceHash, IgnoresRowOrderButSeesEveryMember) {
  const auto rows = week();
  const TradingDayCalendar cal = calendar();
  const std::string base = source_hash(rows, cal);
  auto reversed = rows;
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(source_hash(reversed, cal), base);

  // The variants change one field of row 3, Tuesday's night, or drop the last row. If a hash
  // stayed the same, a sync would keep an outdated table.
  auto close = rows;
  close[3].close_price = dec("38105");  // one tick
  auto open = rows;
  open[3].open_price = dec("38050.0");  // same value, other text
  auto type = rows;
  type[3].session_type = "day";
  auto end = rows;
  end[3].end_datetime = td::jst_at(Date{2025, 3, 5}, 5, 59);
  auto fewer = rows;
  fewer.pop_back();
  for (const auto& changed : {close, open, type, end, fewer}) {
    EXPECT_NE(source_hash(changed, cal), base);
  }
  TradingDayCalendar other = cal;
  other.holiday_off.insert(Date{2025, 3, 5});
  EXPECT_NE(source_hash(rows, other), base);
  EXPECT_NE(source_hash({}, cal), base);
}

TEST_F(TradingDaysSync, SecondSyncWithUnchangedInputsSkips) {
  const auto rows = week();
  {
    kovalin::testing::LogCapture log;
    sync_ok(rows);
    EXPECT_THAT(lines(log.text()),
                ElementsAre("info kovalin::trading_days_sync: trading_days: 5 行を作成 (trading=5, "
                            "data_gap=0, unknown=0, sessions=9, warnings=0)"));
  }
  const std::string hash = source_hash(rows, calendar());
  EXPECT_THAT(texts(conn_, "SELECT DISTINCT source_hash FROM trading_days"), ElementsAre(hash));
  EXPECT_EQ(state(rows).reason(), std::nullopt);

  // A rebuild would stamp the rows anew.
  exec(conn_, "UPDATE trading_days SET computed_at = 'kept'");
  auto reordered = rows;
  std::reverse(reordered.begin(), reordered.end());
  kovalin::testing::LogCapture log;
  sync_ok(reordered);
  EXPECT_THAT(lines(log.text()),
              ElementsAre("debug kovalin::trading_days_sync: trading_days: 最新のため再計算しない "
                          "(rows=5, hash=" +
                          hash.substr(0, 8) + "…)"));
  EXPECT_THAT(texts(conn_, "SELECT DISTINCT computed_at FROM trading_days"), ElementsAre("kept"));
}

TEST_F(TradingDaysSync, ChangedCloseRebuilds) {
  auto rows = week();
  sync_ok(rows);
  exec(conn_, "UPDATE trading_days SET computed_at = 'old'");
  rows[0].close_price = *decimal::add(rows[0].close_price, decimal::from_int64(5));
  const std::string hash = source_hash(rows, calendar());
  EXPECT_EQ(state(rows).reason(), kReasonStale);
  sync_ok(rows);
  EXPECT_THAT(texts(conn_, "SELECT DISTINCT source_hash FROM trading_days"), ElementsAre(hash));
  EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM trading_days WHERE computed_at = 'old'"), 0);
  EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM trading_days"), 5);
  EXPECT_EQ(state(rows).reason(), std::nullopt);
}

TEST_F(TradingDaysSync, RowsOfTwoHashesAreRebuiltEvenWhenOneIsCurrent) {
  const auto rows = week();
  sync_ok(rows);
  const std::string hash = source_hash(rows, calendar());
  // One row of five now disagrees. With two distinct hashes there is no single stored_hash, so it
  // is empty and the state is stale, although four rows carry the current hash.
  exec(conn_,
       "UPDATE trading_days SET source_hash = 'older', computed_at = 'old' "
       "WHERE date = '2025-03-04'");
  const SyncState before = state(rows);
  EXPECT_EQ(before.row_count, 5);
  EXPECT_EQ(before.stored_hash, std::nullopt);
  EXPECT_EQ(before.current_hash, hash);
  EXPECT_EQ(before.reason(), kReasonStale);

  kovalin::testing::LogCapture log;
  sync_ok(rows);
  EXPECT_THAT(log.text(), ::testing::HasSubstr("trading_days: 5 行を作成"));
  EXPECT_THAT(texts(conn_, "SELECT DISTINCT source_hash FROM trading_days"), ElementsAre(hash));
  EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM trading_days WHERE computed_at = 'old'"), 0);
}

TEST_F(TradingDaysSync, EmptySessionsEmptyTheTableAndNeverSkip) {
  sync_ok(week());
  // Round 0 empties a filled table and round 1 starts from an empty one. With no rows there is no
  // stored hash to match, so the second sync builds again instead of logging the skip message.
  for (int round = 0; round < 2; ++round) {
    kovalin::testing::LogCapture log;
    sync_ok({});
    EXPECT_THAT(
        lines(log.text()),
        ElementsAre("warning kovalin::trading_days_sync: trading_days: session_boundaries が空。"
                    "表も空にする",
                    "info kovalin::trading_days_sync: trading_days: 0 行を作成 (trading=0, "
                    "data_gap=0, unknown=0, sessions=0, warnings=0)"))
        << "round " << round;
    EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM trading_days"), 0);
    const SyncState s = state({});
    EXPECT_EQ(s.row_count, 0);
    EXPECT_EQ(s.stored_hash, std::nullopt);
    EXPECT_EQ(s.reason(), kReasonNotBuilt);
  }
}

TEST_F(TradingDaysSync, FailedReplacementKeepsTheOldRows) {
  const auto old_rows = week();
  sync_ok(old_rows);
  const std::string old_hash = source_hash(old_rows, calendar());
  // RAISE(ABORT) undoes just the failing statement. Old rows deleted earlier in the same sync
  // therefore come back only if the deletion and the insertion share a transaction that is rolled
  // back.
  exec(conn_,
       "CREATE TRIGGER refuse BEFORE INSERT ON trading_days BEGIN SELECT RAISE(ABORT, 'refused'); "
       "END");
  auto new_rows = old_rows;
  new_rows.pop_back();
  auto done = sync_trading_days(conn_, new_rows);
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error(), ::testing::HasSubstr("refused"));
  EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM trading_days"), 5);
  EXPECT_THAT(texts(conn_, "SELECT DISTINCT source_hash FROM trading_days"), ElementsAre(old_hash));
  // The stored hash still belongs to old_rows, so a later sync with new_rows tries again while
  // old_rows count as current.
  EXPECT_EQ(state(new_rows).reason(), kReasonStale);
  EXPECT_EQ(state(old_rows).reason(), std::nullopt);
}

TEST_F(TradingDaysSync, UnreadableTableIsAnError) {
  exec(conn_, "DROP TABLE trading_days");
  EXPECT_FALSE(sync_trading_days(conn_, week()));
  EXPECT_FALSE(sync_state(conn_, week()));
}

TEST_F(TradingDaysSync, LogsEveryWarningKindAndStatusSample) {
  // January 13 to 17 gives five table rows. The 13th counts as trading because it has data
  // although the calendar closes it, the two sessions on the 15th share one row, and the 16th is
  // the data gap.
  const std::vector<SessionBoundaryRow> rows = {
      session("day", Date{2025, 1, 13}, 8, 45, 15, 45),  // a closed Monday
      session("day", Date{2025, 1, 14}, 9, 0, 15, 45),   // opens late
      session("day", Date{2025, 1, 15}, 8, 45, 11, 0),
      session("day", Date{2025, 1, 15}, 12, 0, 15, 45),  // a second day session
      // 2025-01-16 has no session at all.
      session("night", Date{2025, 1, 17}, 7, 30, 8, 0),  // in the seven o'clock hour
      session("day", Date{2025, 1, 17}, 8, 45, 15, 45),
      session("night", Date{2025, 1, 17}, 17, 0, 6, 0),  // after the last trading date
  };
  kovalin::testing::LogCapture log;
  sync_ok(rows);
  const std::string t = "kovalin::trading_days_sync: trading_days: ";
  // ElementsAre fixes the order of the messages too. Dates follow Japan time but session starts
  // are in UTC, so the night of 07:30 on the 17th appears as 22:30 on the 16th, and the 09:00
  // opening as 00:00.
  EXPECT_THAT(
      lines(log.text()),
      ElementsAre(
          "warning " + t +
              "休場判定と実データの矛盾 1 件: "
              "2025-01-13(休場と判定される日に日中セッションの実データがある)",
          "warning " + t + "どの取引日にも付かなかったナイト 1 件: 2025-01-17T08:00:00+00:00",
          "warning " + t + "同じ日に日中セッションが複数 1 件: 2025-01-15",
          "warning " + t +
              "7 時台に始まるセッション 1 件（生成器で day/night が割れる）: "
              "2025-01-16T22:30:00+00:00",
          "info " + t + "日中の開始が 08:45 でない日 1 件: 2025-01-14→2025-01-14T00:00:00+00:00",
          "warning " + t + "取引日のはずなのにデータが無い日 1 件: 2025-01-16",
          "info " + t + "5 行を作成 (trading=4, data_gap=1, unknown=0, sessions=7, warnings=5)"));
}

TEST_F(TradingDaysSync, SamplesAreCapped) {
  // Seven nights after the only day session: seven orphans.
  std::vector<SessionBoundaryRow> orphans = {session("day", Date{2025, 1, 6}, 8, 45, 15, 45)};
  for (Date d{2025, 1, 6}; d <= Date{2025, 1, 12}; d = ct::add_days(d, 1)) {
    orphans.push_back(session("night", d, 17, 0, 6, 0));
  }
  {
    kovalin::testing::LogCapture log;
    sync_ok(orphans);
    // The count is the full 7, but five samples follow. The newline that ends the expected text
    // proves that the list stops at January 10.
    EXPECT_THAT(log.text(),
                ::testing::HasSubstr("warning kovalin::trading_days_sync: trading_days: "
                                     "どの取引日にも付かなかったナイト 7 件: "
                                     "2025-01-06T08:00:00+00:00, 2025-01-07T08:00:00+00:00, "
                                     "2025-01-08T08:00:00+00:00, 2025-01-09T08:00:00+00:00, "
                                     "2025-01-10T08:00:00+00:00\n"));
  }
  // Thirteen weekdays without data in June 2025; ten are named.
  const std::vector<SessionBoundaryRow> gaps = {session("day", Date{2025, 6, 2}, 8, 45, 15, 45),
                                                session("day", Date{2025, 6, 20}, 8, 45, 15, 45)};
  kovalin::testing::LogCapture log;
  sync_ok(gaps);
  EXPECT_THAT(log.text(), ::testing::HasSubstr(
                              "warning kovalin::trading_days_sync: trading_days: "
                              "取引日のはずなのにデータが無い日 13 件: 2025-06-03, 2025-06-04, "
                              "2025-06-05, 2025-06-06, 2025-06-09, 2025-06-10, 2025-06-11, "
                              "2025-06-12, 2025-06-13, 2025-06-16\n"));
}

TEST_F(TradingDaysSync, DaysOutsideTheCalendarAreUnknown) {
  // The calendar does not cover 2027-01-05, so that day can be called neither closed nor a gap.
  // Its neighbours are trading days because they have sessions. The unknown day has its own
  // counter and leaves warnings at 0.
  const std::vector<SessionBoundaryRow> rows = {session("day", Date{2027, 1, 4}, 8, 45, 15, 45),
                                                session("day", Date{2027, 1, 6}, 8, 45, 15, 45)};
  kovalin::testing::LogCapture log;
  sync_ok(rows);
  const std::string t = "kovalin::trading_days_sync: trading_days: ";
  EXPECT_THAT(lines(log.text()),
              ElementsAre("warning " + t +
                              "休場か欠損か決められない日 1 件（カレンダーの範囲外）: 2027-01-05",
                          "info " + t +
                              "3 行を作成 (trading=2, data_gap=0, unknown=1, sessions=2, "
                              "warnings=0)"));
}

TEST(SessionDivergence, LogsTheScanAndItsFindings) {
  // The gaps between the bars are 1, 30 and 44 minutes, and just the one of exactly 30 is
  // reported. The sessions starting at 08:01 and 08:45 lie outside the seven o'clock hour, so
  // 07:30 is the second and last finding.
  std::vector<OhlcBar> bars = {
      synthetic::flat_bar({Date{2025, 1, 6}, 7, 30, 0}, 38'000),
      synthetic::flat_bar({Date{2025, 1, 6}, 7, 31, 0}, 38'000),
      synthetic::flat_bar({Date{2025, 1, 6}, 8, 1, 0}, 38'000),  // exactly 30 minutes later
      synthetic::flat_bar({Date{2025, 1, 6}, 8, 45, 0}, 38'000),
  };
  const std::string t = "kovalin::trading_days_sync: trading_days: ";
  {
    kovalin::testing::LogCapture log;
    log_session_divergence(bars);
    EXPECT_THAT(
        lines(log.text()),
        ElementsAre("info " + t + "生成器の差を走査 (1分足 4 本 / 該当 2 件)",
                    "warning " + t +
                        "ちょうど 30 分のギャップ 1 件（生成器でセッションの切れ方が割れる）: "
                        "2025-01-05T22:31:00+00:00→2025-01-05T23:01:00+00:00",
                    "warning " + t +
                        "7 時台に始まるセッション 1 件（生成器で day/night が割れる）: "
                        "2025-01-05T22:30:00+00:00"));
  }
  kovalin::testing::LogCapture log;
  log_session_divergence({});
  EXPECT_THAT(lines(log.text()),
              ElementsAre("info " + t + "生成器の差を走査 (1分足 0 本 / 該当 0 件)"));
}

}  // namespace
}  // namespace kovalin::trading_days_sync
