// Journal rows: the CSV text with its line numbers and refusals, row
// validation, typed times, duplicate keys and the search range.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "zu225_vavivavu/journal.hpp"

namespace zu225_vavivavu::journal {
namespace {

// Checks how typed text becomes a journal row and how a row is written back. parse_journal_csv
// either refuses the whole text for its header or returns its records, each with its line number,
// its own row or error, and a flag for a profit cell that does not fit. validate_row does the same
// for a single RowInput, and duplicate_key turns an accepted row into one normal text. Most
// refusals are compared with the full Japanese message, so a change of wording has to be made here
// too.
constexpr std::string_view kMissingDirection =
    "見出しに「売買」がありません（必要な列: 売買・エントリー日時・エントリー価格）";

// The refused text is echoed in the message, so the user sees which cell was meant.
std::string bad_time(std::string_view typed) {
  return "日時の形式を読み取れません（" + std::string(typed) + "）。例: 2026-09-01 09:05";
}

// Sets the exit price even when the exit time is empty. A test that wants a valid open row has to
// reset exit_price afterwards.
RowInput closed(std::string entry, double entry_price, std::string exit, double exit_price) {
  RowInput in;
  in.direction = "買い";
  in.entry_datetime = std::move(entry);
  in.entry_price = entry_price;
  in.exit_datetime = std::move(exit);
  in.exit_price = exit_price;
  return in;
}

TEST(ParseJournalCsv, ReadsABomCrLfTextWithLooseHeaders) {
  // The literal is split after the byte order mark because D is a hexadecimal digit: joined, the
  // last escape would read on into the word Direction.
  const std::string text =
      "\xEF\xBB\xBF" "Direction ,ENTRY_DATETIME, Entry_Price ,決済日時,決済価格,損益\r\n"
      "買い ,2026/9/1 9:05,\"38,000\",2026-09-01 09:30,38100,100.5\r\n";
  auto lines = parse_journal_csv(text);
  ASSERT_TRUE(lines) << lines.error();
  ASSERT_EQ(lines->size(), 1u);
  const CsvLine& l = (*lines)[0];
  EXPECT_EQ(l.line, 2u);
  ASSERT_TRUE(l.row) << l.row.error();
  EXPECT_EQ(l.row->direction, "long");
  EXPECT_EQ(l.row->entry_datetime, (InputDatetime{202609010905, std::nullopt}));
  EXPECT_EQ(l.row->entry_price, 38000);
  EXPECT_EQ(l.row->exit_datetime, (InputDatetime{202609010930, std::nullopt}));
  EXPECT_EQ(l.row->exit_price, 38100);
  // 38100 - 38000 makes 100, not the 100.5 in the cell. A wrong profit sets the flag but does not
  // refuse the row.
  EXPECT_TRUE(l.profit_mismatch);
  // The key comes from the values read, not the typed text: the loose date gets its zeros, the
  // price loses its comma, and the direction becomes one fixed word. The same trade typed in two
  // styles thus gives one key.
  EXPECT_EQ(duplicate_key(*l.row), "long|2026-09-01 09:05|38000|2026-09-01 09:30|38100");

  // Works on a copy, so each call starts from the same text. The last 100.5 in it is the profit
  // cell, and 5 is the length replaced.
  const auto mismatch_with = [&](std::string_view profit) {
    std::string t = text;
    t.replace(t.rfind("100.5"), 5, profit);
    auto parsed = parse_journal_csv(t);
    EXPECT_TRUE(parsed && parsed->size() == 1 && (*parsed)[0].row);
    return (*parsed)[0].profit_mismatch;
  };
  EXPECT_FALSE(mismatch_with("100"));
  EXPECT_TRUE(mismatch_with("abc"));
  // An empty profit cell claims nothing and is not compared; letters count as a mismatch.
  EXPECT_FALSE(mismatch_with(""));
}

TEST(ParseJournalCsv, AByteOrderMarkBeforeTheHeaderChangesNothing) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  struct Case {
    const char* name;
    std::string header;
    std::string line_end;
  };
  // Spreadsheet programs quote every cell or only those that need it.
  const std::vector<Case> cases = {
      {"plain", "売買,エントリー日時,エントリー価格,決済日時,決済価格", "\n"},
      {"plain, CR LF", "売買,エントリー日時,エントリー価格,決済日時,決済価格", "\r\n"},
      {"quoted", "\"売買\",\"エントリー日時\",\"エントリー価格\",\"決済日時\",\"決済価格\"", "\n"},
      {"quoted, CR LF", "\"direction\",\"entry_datetime\",\"entry_price\",\"exit_datetime\","
       "\"exit_price\"", "\r\n"},
  };
  for (const Case& c : cases) {
    // One record quotes every cell and closes the trade, the other quotes none and leaves both
    // exit cells empty, so each header is tried with both styles.
    const std::string body = c.header + c.line_end + "\"売り\",\"2026-09-01 09:05\",\"38000\"," +
                             "\"2026-09-01 09:30\",\"37900\"" + c.line_end +
                             "買い,2026-09-01 10:00,38100,," + c.line_end;
    // The mark has to be gone before the cells are split. With a quoted header it would otherwise
    // stand before the opening quote, and the first column would not be recognised.
    for (const bool marked : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (marked ? ", with the mark" : ", without the mark"));
      auto lines = parse_journal_csv((marked ? std::string(kMark) : std::string()) + body);
      ASSERT_TRUE(lines) << lines.error();
      ASSERT_EQ(lines->size(), 2u);
      const CsvLine& closed_row = (*lines)[0];
      EXPECT_EQ(closed_row.line, 2u);
      ASSERT_TRUE(closed_row.row) << closed_row.row.error();
      EXPECT_EQ(duplicate_key(*closed_row.row),
                "short|2026-09-01 09:05|38000|2026-09-01 09:30|37900");
      const CsvLine& open_row = (*lines)[1];
      EXPECT_EQ(open_row.line, 3u);
      ASSERT_TRUE(open_row.row) << open_row.row.error();
      // The two empty fields at the end are the exit time and exit price of an open row.
      EXPECT_EQ(duplicate_key(*open_row.row), "long|2026-09-01 10:00|38100||");
    }
  }
}

TEST(ParseJournalCsv, LineNumbersCountEmptyLinesSkippedRecordsAndQuotedBreaks) {
  const std::string header = "売買,エントリー日時,エントリー価格,決済理由\n";
  const std::string row = "買い,2026-09-01 09:05,38000\n";
  struct Case {
    std::string before;
    uint64_t line;
  };
  const std::vector<Case> cases = {
      {"", 2},
      {"\n", 2},
      {",,\n", 3},
      {" , 　,\n", 3},
      {"買い,2026-09-01 09:05,38000,\"two\nlines\"\n", 4},
  };
  for (const Case& c : cases) {
    auto lines = parse_journal_csv(header + c.before + row);
    ASSERT_TRUE(lines) << lines.error();
    ASSERT_FALSE(lines->empty());
    // Looks at the last entry because one of the cases puts a full record before the row under
    // test.
    EXPECT_EQ(lines->back().line, c.line) << c.before;
  }
  // A doubled quote inside a quoted cell is read as one quote, and the line break stays part of
  // the reason.
  auto quoted = parse_journal_csv(header + "売,2026-09-01 09:05,38000,\"a \"\"b\"\"\nc\"\n");
  ASSERT_TRUE(quoted && quoted->size() == 1 && (*quoted)[0].row);
  EXPECT_EQ((*quoted)[0].row->exit_reason, "a \"b\"\nc");
}

TEST(ParseJournalCsv, HeaderRefusalsAndShortOrLongRecords) {
  // Empty text has no header at all and is reported by the first required column.
  EXPECT_EQ(parse_journal_csv("").error(), kMissingDirection);
  // Header names are loose in case and outer spaces, but a space in place of the underscore makes
  // another name.
  EXPECT_EQ(parse_journal_csv("direction,entry_datetime,entry price\n").error(),
            "見出しに「エントリー価格」がありません（必要な列: 売買・エントリー日時・エントリー価格）");
  EXPECT_EQ(parse_journal_csv("売買,entry_price\n").error(),
            "見出しに「エントリー日時」がありません（必要な列: 売買・エントリー日時・エントリー価格）");
  // An unclosed quote spoils the header itself. Just the start of the message is compared, as the
  // detail in the brackets is not fixed here.
  EXPECT_TRUE(
      parse_journal_csv("\"売買").error().message.starts_with("見出し行を読み取れません（"));

  // A header without records, even without a final line break, is a valid text with no rows.
  auto only_header = parse_journal_csv("売買,エントリー日時,エントリー価格");
  ASSERT_TRUE(only_header);
  EXPECT_TRUE(only_header->empty());

  // Columns in any order, the leftmost of two names wins, extra cells and
  // missing cells are no error.
  auto lines = parse_journal_csv(
      "エントリー価格,メモ,エントリー日時,売買,direction\n"
      "38000,x,2026-09-01 09:05,売り,買い,extra,extra\n"
      "38000,x\n");
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  ASSERT_TRUE((*lines)[0].row);
  // Both 売買 and direction name the same column. The left one says 売り and the right one 買い, so
  // short shows that the left one was used.
  EXPECT_EQ((*lines)[0].row->direction, "short");
  // The second record ends before the direction column. A missing cell is read as empty, which is
  // why the brackets in the message hold nothing.
  EXPECT_EQ((*lines)[1].row.error(),
            "売買の値を読み取れません（）。「買い」または「売り」を入力してください");
}

TEST(ParseJournalCsv, BadRecordsAreRefusedOneByOneAndReadingGoesOn) {
  auto lines = parse_journal_csv(
      "売買,エントリー日時,エントリー価格,決済日時,決済価格,決済理由,損益\n"
      "買い,2026-09-01 09:05,３８０００\n"
      "買い,2026-09-01 09:05,38000,2026-09-01 09:06,\n"
      "買い,2026-09-01 09:05,\"38000\"x,,\n"
      "買い,2026-09-01 09:05,38 000,,,'=SUM(A1),abc\n"
      "売り,2026-09-01 09:05,38000,2026-09-01 09:06,37900,,100\n");
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 5u);
  // Full-width digits are not read as a number, although a full-width comma or space between plain
  // digits is removed, as the price_cell test shows.
  EXPECT_EQ((*lines)[0].row.error(), "エントリー価格を数値として読み取れません（３８０００）");
  // A half-filled exit is refused, not taken as open: an exit time with an empty price may be a
  // slip.
  EXPECT_EQ((*lines)[1].row.error(),
            "決済は日時と価格の両方を入力してください（両方とも空欄の場合は未決済として扱います）");
  // Text after a closing quote makes this record unreadable, but the records after it are still
  // read and its line number stays right.
  EXPECT_TRUE((*lines)[2].row.error().message.starts_with("行を読み取れません（"));
  EXPECT_EQ((*lines)[2].line, 4u);
  ASSERT_TRUE((*lines)[3].row);
  // The leading apostrophe is taken off again, which undoes what guard_text_cell adds, so a reason
  // survives being written and read back.
  EXPECT_EQ((*lines)[3].row->exit_reason, "=SUM(A1)");
  EXPECT_TRUE((*lines)[3].profit_mismatch) << "an open row whose profit cell holds letters";
  ASSERT_TRUE((*lines)[4].row);
  EXPECT_FALSE((*lines)[4].profit_mismatch) << "a short from 38000 to 37900 makes 100";
}

TEST(PriceCell, RemovesSpacesAndCommasAndReadsOnlyPlainNumbers) {
  for (std::string_view cell : {"38,000", "38 000", "38，000", "　38000　", "+38000", "3.8e4"}) {
    auto v = price_cell(cell, "エントリー価格");
    // Two layers are tested: whether the cell could be read, and whether it held a number at all.
    ASSERT_TRUE(v && *v) << cell;
    EXPECT_EQ(**v, 38000) << cell;
  }
  // A cell of nothing but separators counts as empty, which is no error; whether a price is
  // required is decided later, in validate_row.
  EXPECT_EQ(*price_cell(" , ", "x"), std::nullopt);
  // Infinity and NaN are read as numbers here, so a caller cannot take a successful read for a
  // usable price.
  EXPECT_TRUE(std::isinf(**price_cell("-Infinity", "x")));
  EXPECT_TRUE(std::isnan(**price_cell("NaN", "x")));
  EXPECT_EQ(**price_cell("5.", "x"), 5);
  EXPECT_EQ(**price_cell(".5", "x"), 0.5);
  // Some general number readers accept forms such as nan(1) and 0x10; here they are refused, and
  // the message names the column passed in.
  for (std::string_view cell : {"nan(1)", "0x10", "¥38000", "1e", "++1", "abc", "."}) {
    EXPECT_EQ(price_cell(cell, "決済価格").error(),
              "決済価格を数値として読み取れません（" + std::string(cell) + "）")
        << cell;
  }
}

TEST(ValidateRow, ChecksInOrderWithTheUsersMessages) {
  const std::string entry_text = "エントリー価格には 0 より大きい数値を入力してください";
  // NaN is neither above nor below 0, so a test for price <= 0 would let it through; the check has
  // to ask for a price above 0.
  for (double price : {0.0, -5.0, std::nan("")}) {
    EXPECT_EQ(validate_row(closed("2026-09-01 09:05", price, "", 0)).error(), entry_text);
  }
  RowInput no_price = closed("2026-09-01 09:05", 1, "", 0);
  no_price.entry_price.reset();
  EXPECT_EQ(validate_row(no_price).error(), entry_text);

  // An exit time of blanks together with no exit price makes an open row. A reason made of a
  // normal and a full-width space becomes no reason at all.
  RowInput open = closed("2026-09-01 09:05", 38000, "  ", 0);
  open.exit_price.reset();
  open.exit_reason = " 　";
  auto row = validate_row(open);
  ASSERT_TRUE(row) << row.error();
  EXPECT_FALSE(row->exit_datetime);
  EXPECT_EQ(row->exit_price, 0);
  EXPECT_FALSE(row->exit_reason);

  EXPECT_EQ(validate_row(closed("2026-09-01 09:05", 38000, "2026-09-01 09:06", 0)).error(),
            "決済価格には 0 より大きい数値を入力してください");
  // An exit typed without a second counts as second 0, so 09:05 is before an entry at 09:05:30.
  EXPECT_EQ(validate_row(closed("2026-09-01 09:05:30", 38000, "2026-09-01 09:05", 1)).error(),
            "決済日時がエントリー日時より前です");
  // Equal times are allowed, and a missing second equals a typed 00 in this comparison.
  EXPECT_TRUE(validate_row(closed("2026-09-01 09:05", 38000, "2026-09-01 09:05", 1)));
  EXPECT_TRUE(validate_row(closed("2026-09-01 09:05", 38000, "2026-09-01 09:05:00", 1)));
  EXPECT_EQ(validate_row(closed("2026-09-01 09:05", 38000, "x", 1)).error(), bad_time("x"));
}

// Case and outer spaces, full-width ones included, are ignored, and the refusal shows the word
// already trimmed. The letters l and s are accepted alone, but b is not.
TEST(ParseDirection, AcceptsTheListedWordsOnly) {
  for (std::string_view w : {"LONG", "  買い ", "buy　", "l", "買"}) EXPECT_EQ(*parse_direction(w), "long") << w;
  for (std::string_view w : {"S", "売り", "Sell", "short"}) EXPECT_EQ(*parse_direction(w), "short") << w;
  EXPECT_EQ(parse_direction(" ロング ").error(),
            "売買の値を読み取れません（ロング）。「買い」または「売り」を入力してください");
  EXPECT_FALSE(parse_direction("b"));
}

TEST(ParseInputDatetime, AcceptsLooseFormsAndRefusesImpossibleTimes) {
  struct Ok {
    std::string_view text;
    InputDatetime want;
  };
  // Month, day, hour and minute may have one digit, T may stand for the space, and a plus sign
  // before the hour is read over.
  for (const Ok& c : std::vector<Ok>{
           {"2026-09-01T9:5", {202609010905, std::nullopt}},
           {"2026/9/1 9:05", {202609010905, std::nullopt}},
           {" 2026-09-01 09:05:07 ", {202609010905, 7}},
           {"2026-09-01 +09:05", {202609010905, std::nullopt}},
           {"2024-02-29 23:59:59", {202402292359, 59}},
       }) {
    auto got = parse_input_datetime(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // These fail either by form, such as a small t, a missing part or a minus sign, or by value,
  // such as 24:00, second 60, or February 29 in 2025, which is no leap year.
  for (std::string_view bad : {"2026-02-30 10:00", "2026-09-01 24:00", "2026-09-01 09:05:60",
                               "2026-09-01", "2026-09-01t09:05", "2026-09 09:05", "2026-09-01 09",
                               "2026-09-01 09::05", "2026-09-01 -9:05", "2025-02-29 10:00"}) {
    EXPECT_EQ(parse_input_datetime(bad).error(), bad_time(bad)) << bad;
  }
}

TEST(InputDatetime, WritesTheStoredFormAndTimesOfTrades) {
  // The second is written only if one was typed, so the stored text keeps what the user gave.
  EXPECT_EQ((InputDatetime{202609010905, std::nullopt}).to_input_string(), "2026-09-01 09:05");
  EXPECT_EQ((InputDatetime{202609010905, 7}).to_input_string(), "2026-09-01 09:05:07");
  EXPECT_EQ(i14_to_minute_string(20260901090507), "2026-09-01 09:05");
  EXPECT_EQ(i14_to_second_string(20260901090507), "2026-09-01 09:05:07");
}

TEST(DuplicateKey, ShortestPricesAndEmptyExitForAnOpenRow) {
  RowInput in = closed("2026-09-01 09:05:03", 38000.5, "", 0);
  // The helper has set an exit price of 0, which next to an empty exit time would not be an open
  // row.
  in.exit_price.reset();
  // The reason is not part of the key, so two rows that differ in nothing else count as
  // duplicates.
  in.exit_reason = "理由は鍵に入らない";
  EXPECT_EQ(duplicate_key(*validate_row(in)), "long|2026-09-01 09:05:03|38000.5||");
}

TEST(GuardTextCell, PutsAnApostropheBeforeFormulaStarts) {
  EXPECT_EQ(guard_text_cell("=1+1"), "'=1+1");
  // A negative number is guarded as well, because the first character decides and not whether the
  // cell is a number.
  EXPECT_EQ(guard_text_cell("-5"), "'-5");
  EXPECT_EQ(guard_text_cell("\tx"), "'\tx");
  EXPECT_EQ(guard_text_cell("abc"), "abc");
  EXPECT_EQ(guard_text_cell("5"), "5");
  EXPECT_EQ(guard_text_cell(""), "");
}

TEST(SearchRange, ParsesExactFormsAndWritesThemBack) {
  // One plus sign is read and dropped in writing, so different accepted texts lead to the same
  // stored form.
  EXPECT_EQ(SearchRange::parse("bar:+5")->as_string(), "bar:5");
  EXPECT_EQ(SearchRange::parse("minute")->as_string(), "minute");
  EXPECT_EQ(SearchRange::parse("unchecked")->as_string(), "unchecked");
  EXPECT_EQ(*SearchRange::parse("bar:240"), (SearchRange{SearchRange::Kind::Bar, 240}));
  // Unlike directions and times, this value is matched strictly: case and outer spaces matter, and
  // a length that is a number, such as 4 or 1, can still be refused.
  for (std::string_view bad : {"bar:4", "bar:1", "bar:", "Bar:5", " minute", "bar:5 ", "bar:++5"}) {
    EXPECT_EQ(SearchRange::parse(bad).error(), "探す範囲の値を読み取れません（" + std::string(bad) + "）")
        << bad;
  }
}

}  // namespace
}  // namespace zu225_vavivavu::journal
