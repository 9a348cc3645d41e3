#pragma once
// Trade journals: the user's own record of real trades, typed in the web page
// or imported from CSV text. This module reads and checks rows (the journal
// CSV format, row validation with its Japanese messages, duplicate keys, the
// fill search range) and matches every entry and exit fill to the stored
// 1-minute and 1-second bars, turning closed rows into trades shaped like a
// backtest's, with excursions measured on the bars.
//
// Everything is pure: no file, database or clock is touched. Failures are
// Japanese texts for the user. Minutes are packed Japan-time YYYYMMDDhhmm
// (datetime_i12), moments YYYYMMDDhhmmss (datetime_i14).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/engine/tv_rules.hpp"
#include "zu225_vavivavu/models/backtest/request.hpp"
#include "zu225_vavivavu/models/backtest/result.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace zu225_vavivavu::journal {

using models::backtest::JournalCandidate;
using models::backtest::TradeDetail;
using platform::result::Result;

// ---------------------------------------------------------------------------
// Rows

/// One row as it arrives, before any check; members named as the row
/// endpoints' JSON keys.
struct RowInput {
  /// Untrimmed.
  std::string direction;
  /// As typed, untrimmed.
  std::string entry_datetime;
  /// Absent when the cell or key was empty.
  std::optional<double> entry_price;
  /// Absent or blank: not closed.
  std::optional<std::string> exit_datetime;
  std::optional<double> exit_price;
  std::optional<std::string> exit_reason;

  friend bool operator==(const RowInput&, const RowInput&) = default;
};

/// A moment typed by the user, Japan time.
struct InputDatetime {
  /// YYYYMMDDhhmm.
  int64_t minute = 0;
  /// 0..59; absent when only hours and minutes were typed.
  std::optional<uint32_t> second;

  /// minute × 100 + second (0 when absent): a time typed without seconds
  /// equals the same time typed with 00.
  int64_t key() const { return platform::packed_time::i14_of_minute(minute) + second.value_or(0); }
  /// "YYYY-MM-DD hh:mm", with ":ss" when the second is present: the form the
  /// journal tables store.
  std::string to_input_string() const;

  friend bool operator==(const InputDatetime&, const InputDatetime&) = default;
};

inline constexpr std::string_view kLong = "long";
inline constexpr std::string_view kShort = "short";

/// A row that passed validate_row().
struct JournalRow {
  /// "long" or "short".
  std::string direction;
  InputDatetime entry_datetime;
  /// Finite and > 0.
  double entry_price = 0;
  /// Absent for an open trade; never before the entry (by key()).
  std::optional<InputDatetime> exit_datetime;
  /// Finite and > 0 when the exit is present; 0 otherwise.
  double exit_price = 0;
  /// Trimmed; absent when empty.
  std::optional<std::string> exit_reason;

  bool is_long() const { return direction == kLong; }
  friend bool operator==(const JournalRow&, const JournalRow&) = default;
};

/// One data record of a journal CSV text.
struct CsvLine {
  /// 1 + the line breaks before the point where the record's reading began
  /// (right after the previous record): a record after empty lines carries
  /// the number of the first of them.
  uint64_t line = 0;
  /// The row, or why the record was refused.
  Result<JournalRow> row;
  /// The profit cell disagrees with the prices; false for a refused record.
  bool profit_mismatch = false;
};

/// The columns of a journal CSV text.
enum class Column { Direction, EntryDatetime, EntryPrice, ExitDatetime, ExitPrice, ExitReason, Profit };

/// The column a header cell names (white space and leading byte-order marks
/// trimmed, ASCII letters lowered), or nothing.
std::optional<Column> column_of(std::string_view header_cell);

/// The records of a journal CSV text in file order; a bad record becomes a
/// refused CsvLine and never stops the reading. Fails only on the header.
Result<std::vector<CsvLine>> parse_journal_csv(std::string_view text);

Result<JournalRow> validate_row(const RowInput& input);
/// "long" or "short".
Result<std::string> parse_direction(std::string_view text);
Result<InputDatetime> parse_input_datetime(std::string_view text);
/// The number in a price cell (white space and commas, full-width ones too,
/// removed); nothing for an empty cell. `label` names the column in the error.
Result<std::optional<double>> price_cell(std::string_view cell, std::string_view label);
/// direction|entry|entry price|exit|exit price, the exit fields empty for an
/// open row; prices in their shortest decimal form.
std::string duplicate_key(const JournalRow& row);
/// The text with an apostrophe in front when a spreadsheet would read its
/// first character as the start of a formula or a control.
std::string guard_text_cell(std::string_view text);
/// "YYYY-MM-DD hh:mm" (seconds dropped).
std::string i14_to_minute_string(int64_t datetime_i14);
/// "YYYY-MM-DD hh:mm:ss".
std::string i14_to_second_string(int64_t datetime_i14);

/// How far from the typed time a fill may be looked for.
struct SearchRange {
  enum class Kind { Minute, Bar, Unchecked };
  Kind kind = Kind::Minute;
  /// Minutes of the bar; only for Kind::Bar.
  uint32_t n = 0;

  /// "minute", "unchecked" or "bar:N" with N one of 2, 3, 5, 7, 10, 15, 30,
  /// 60, 120, 240 (one leading "+" allowed); exact case, untrimmed.
  static Result<SearchRange> parse(std::string_view text);
  std::string as_string() const;

  friend bool operator==(const SearchRange&, const SearchRange&) = default;
};

// ---------------------------------------------------------------------------
// Matching fills to bars

enum class FillStatus : uint8_t { Second = 0, Minute = 1, NoPrice = 2, NoBar = 3, Unchecked = 4 };
enum class FillReason : uint8_t {
  NotInMinute = 0,
  NotInRange = 1,
  NotAfterInput = 2,
  NotAfterEntry = 3,
  WarmupPeriod = 4,
  None = 5,
};

/// "second", "minute", "no_price", "no_bar", "unchecked".
std::string_view fill_status_text(FillStatus status);
/// "not_in_minute", …, "warmup_period"; nothing for None.
std::optional<std::string_view> fill_reason_text(FillReason reason);

struct FillResolution {
  /// Absent exactly when the status is NoBar.
  std::optional<int64_t> datetime_i14;
  FillStatus status = FillStatus::NoBar;
  FillReason reason = FillReason::None;

  /// Second, Minute or Unchecked.
  bool places() const {
    return status == FillStatus::Second || status == FillStatus::Minute ||
           status == FillStatus::Unchecked;
  }
  friend bool operator==(const FillResolution&, const FillResolution&) = default;
};

struct MinuteBar {
  double open = 0;
  double high = 0;
  double low = 0;
  double close = 0;
};

struct HighLow {
  double high = 0;
  double low = 0;
  friend bool operator==(const HighLow&, const HighLow&) = default;
};

/// What the 1-second bars of a minute say about a stretch of it.
struct SecondsExtent {
  enum class Kind {
    /// No 1-minute bar, or its 1-second bars are missing or disagree with it.
    NotMeasurable,
    /// No 1-second bar inside the stretch.
    Empty,
    Found,
  };
  Kind kind = Kind::NotMeasurable;
  HighLow extent;
};

/// The 1-second bars of one minute as a view of the source: times and
/// prices read in place, nothing decoded into text or copied.
using SecondBars = engine::bars_1s::MinuteSeconds;

/// How the matcher sees the market data.
template <class B>
concept MinuteBars = requires(const B& b, int64_t minute, uint32_t n) {
  /// Stored keys with max(from, visible start) <= key <= to, ascending.
  { b.minutes_in(minute, minute) } -> std::convertible_to<std::span<const int64_t>>;
  /// Stored bars with from <= key < to.
  { b.bars_between(minute, minute) } -> std::convertible_to<uint64_t>;
  /// Highest high and lowest low with from < key < to.
  { b.range_high_low(minute, minute) } -> std::same_as<std::optional<HighLow>>;
  /// The stored bar of that minute; nothing before the visible start.
  { b.minute(minute) } -> std::same_as<std::optional<MinuteBar>>;
  /// The last stored key of the minute's N-minute bar.
  { b.bar_end(minute, n) } -> std::same_as<std::optional<int64_t>>;
  { b.seconds(minute).size() } -> std::convertible_to<size_t>;
  { b.seconds(minute)[0].datetime_i } -> std::convertible_to<int64_t>;
  { b.seconds(minute)[0].high } -> std::convertible_to<double>;
  { b.visible_start() } -> std::same_as<std::optional<int64_t>>;
};

/// The market data one request matches against, shared read-only. Built per
/// request and used on one thread: the holiday calendar is built on the first
/// bar-range search and kept.
class MarketBars {
 public:
  MarketBars(std::shared_ptr<const models::market_data::Bars1mCache> bars_1m,
             engine::bars_1s::SharedBars1sSource bars_1s, std::optional<int64_t> visible_start);

  std::span<const int64_t> minutes_in(int64_t from, int64_t to) const;
  uint64_t bars_between(int64_t from, int64_t to) const;
  std::optional<HighLow> range_high_low(int64_t from, int64_t to) const;
  std::optional<MinuteBar> minute(int64_t minute) const;
  std::optional<int64_t> bar_end(int64_t minute, uint32_t n) const;
  /// Empty without a 1-second source or when the source reports an error.
  SecondBars seconds(int64_t minute) const;
  std::optional<int64_t> visible_start() const { return visible_start_; }

 private:
  const engine::tv_rules::HolidayCalendar& calendar() const;

  std::shared_ptr<const models::market_data::Bars1mCache> bars_1m_;
  engine::bars_1s::SharedBars1sSource bars_1s_;
  std::optional<int64_t> visible_start_;
  mutable std::optional<engine::tv_rules::HolidayCalendar> calendar_;
};

static_assert(MinuteBars<MarketBars>);

/// The N-minute bar holding a minute.
struct BarSlot {
  platform::civil_time::Date date;
  uint32_t start_minute = 0;
  friend bool operator==(const BarSlot&, const BarSlot&) = default;
};

/// The N-minute bar (on the grid aligned to the night-session open) that
/// contains the minute; nothing outside the trading minutes.
std::optional<BarSlot> bar_slot(int64_t minute, uint32_t n,
                                const engine::tv_rules::HolidayCalendar& calendar);

/// The 1-second bars reproduce the minute bar (open, close, high and low
/// within 0.000000001); false for no bars.
template <class S>
bool seconds_match_minute(const MinuteBar& bar, const S& seconds);

/// The extent of the minute's 1-second bars with from < moment < to.
template <MinuteBars B>
SecondsExtent seconds_high_low(const B& bars, int64_t minute, int64_t from, int64_t to);

/// One minute: the first 1-second bar at or after the second that holds the
/// price, else the 1-minute bar when the minute has no usable 1-second bars.
template <MinuteBars B>
FillResolution resolve_fill(const B& bars, int64_t minute, uint32_t second, double price);

/// One fill over its whole search window, never before the typed moment nor
/// before `lower_bound` (an exit's entry fill).
template <MinuteBars B>
FillResolution resolve_in_range(const B& bars, SearchRange::Kind kind, uint32_t n,
                                const InputDatetime& typed, std::optional<int64_t> lower_bound,
                                double price);

struct RowResolution {
  FillResolution entry;
  /// Present when the row has an exit.
  std::optional<FillResolution> exit;
};

/// The entry, then the exit from the entry's placed moment.
template <MinuteBars B>
RowResolution resolve_row(const B& bars, SearchRange::Kind kind, uint32_t n, const JournalRow& row);
/// resolve_row() with an unchecked journal searched as "minute".
template <MinuteBars B>
RowResolution resolve_row_for_verify(const B& bars, SearchRange::Kind kind, uint32_t n,
                                     const JournalRow& row);

struct JournalTrade {
  TradeDetail trade;
  int64_t row_id = 0;
  /// The excursions were not measured on 1-second bars at both ends.
  bool mfe_approx = true;
};

struct JournalTrades {
  /// By entry minute; rows of one entry minute in the order given.
  std::vector<JournalTrade> trades;
  uint64_t rows_total = 0;
  uint64_t trades_built = 0;
  uint64_t rows_open = 0;
  /// Closed rows whose entry or exit fill was not placed.
  uint64_t rows_unplaced = 0;
};

/// A row with its id.
struct IdRow {
  int64_t id = 0;
  JournalRow row;
};

/// The closed rows whose fills are both placed, as trades.
template <MinuteBars B>
JournalTrades build_journal_trades(const B& bars, SearchRange::Kind kind, uint32_t n,
                                   std::span<const IdRow> rows);

}  // namespace zu225_vavivavu::journal
