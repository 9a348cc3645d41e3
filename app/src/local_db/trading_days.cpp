// The trading-day table and the date forms the chart tags store.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include "local_db.hpp"
#include "local_db/sql.hpp"
#include "local_db/store.hpp"
#include "local_db/trading_days.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/json/codecs.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"

namespace kovalin::local_db {

using zu225_vavivavu::platform::result::fail;
namespace civil_time = zu225_vavivavu::platform::civil_time;
namespace decimal = zu225_vavivavu::platform::decimal;
namespace trading_days = zu225_vavivavu::models::trading_days;

namespace {

// The 21 placeholders are filled by position from the list in replace_trading_days(). A new column
// needs its place in the names, the placeholders and that list alike.
constexpr std::string_view kInsert =
    "INSERT INTO trading_days (date, status, session_version, night_start, night_end, day_start, "
    "day_end, prev_date, next_date, night_open, night_close, day_open, day_close, prev_day_close, "
    "gap_day, gap_night, day_open_delayed, night_open_delayed, night_link_uncertain, computed_at, "
    "source_hash) VALUES "
    "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21)";

// row_value() reads these 20 columns by index: 0 to 2 date, status and version, 3 to 8 texts, 9 to
// 15 prices, 16 to 18 flags, 19 the computing time. Reordering them here without changing it would
// put values into the wrong members. The text ends after the table name so that
// list_trading_days() can append its conditions and order.
constexpr std::string_view kListColumns =
    "SELECT date, status, session_version, night_start, night_end, day_start, day_end, "
    "prev_date, next_date, night_open, night_close, day_open, day_close, prev_day_close, "
    "gap_day, gap_night, day_open_delayed, night_open_delayed, night_link_uncertain, computed_at"
    " FROM trading_days";

/// Session times are kept in Japan time, as the screens show them.
std::optional<std::string> session_text(const std::optional<civil_time::DateTime>& t) {
  // The offset is written into the text, so i12_of() can later recover the same instant. An
  // instant of 23:45 UTC is stored as 08:45 of the next day with "+09:00".
  if (!t) return std::nullopt;
  return civil_time::format_rfc3339(civil_time::to_unix_seconds(*t),
                                    static_cast<int32_t>(civil_time::kJstOffsetSeconds));
}

std::optional<std::string> date_text(const std::optional<civil_time::Date>& d) {
  if (!d) return std::nullopt;
  return civil_time::format_date(*d);
}

// Prices are stored as decimal text, so no binary rounding enters the table; they become doubles
// only when listed, in price_number().
std::optional<std::string> price_text(const std::optional<decimal::Decimal>& d) {
  if (!d) return std::nullopt;
  return decimal::to_string(*d);
}

/// The stored decimal text as a number; none when it does not read as a
/// finite one.
std::optional<double> price_number(const std::optional<std::string>& text) {
  // from_chars ignores the locale and skips no blanks, and the whole text must be used up:
  // "38500.5" gives 38500.5, while "38500 " and "38,500" give nothing. The finite check is needed
  // because from_chars also accepts "inf" and "nan".
  if (!text || text->empty()) return std::nullopt;
  double v = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  const auto [end, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || end != last || !std::isfinite(v)) return std::nullopt;
  return v;
}

/// One listed row: prices are numbers, flags booleans. Members in ascending
/// key order, the order the page has always read them in.
struct ListedTradingDay {
  std::string computed_at;
  std::string date;
  std::optional<double> day_close;
  std::optional<std::string> day_end;
  std::optional<double> day_open;
  bool day_open_delayed = false;
  std::optional<std::string> day_start;
  std::optional<double> gap_day;
  std::optional<double> gap_night;
  std::optional<std::string> next_date;
  std::optional<double> night_close;
  std::optional<std::string> night_end;
  bool night_link_uncertain = false;
  std::optional<double> night_open;
  bool night_open_delayed = false;
  std::optional<std::string> night_start;
  std::optional<std::string> prev_date;
  std::optional<double> prev_day_close;
  int64_t session_version = 0;
  std::string status;
};

}  // namespace
}  // namespace kovalin::local_db

namespace zu225_vavivavu::platform::json {

// The specialization must stand after the complete struct and before row_value() uses it through
// to_value(), which is why the surrounding namespace is closed and reopened here. Members held in
// std::optional are listed as optional, the others as required. A new member needs an entry here
// as well as a column and a read in row_value().
template <>
struct Record<kovalin::local_db::ListedTradingDay> {
  using T = kovalin::local_db::ListedTradingDay;
  static constexpr std::string_view name = "ListedTradingDay";
  static constexpr auto fields = json::fields(
      required("computed_at", &T::computed_at), required("date", &T::date),
      optional("day_close", &T::day_close), optional("day_end", &T::day_end),
      optional("day_open", &T::day_open), required("day_open_delayed", &T::day_open_delayed),
      optional("day_start", &T::day_start), optional("gap_day", &T::gap_day),
      optional("gap_night", &T::gap_night), optional("next_date", &T::next_date),
      optional("night_close", &T::night_close), optional("night_end", &T::night_end),
      required("night_link_uncertain", &T::night_link_uncertain),
      optional("night_open", &T::night_open),
      required("night_open_delayed", &T::night_open_delayed),
      optional("night_start", &T::night_start), optional("prev_date", &T::prev_date),
      optional("prev_day_close", &T::prev_day_close),
      required("session_version", &T::session_version), required("status", &T::status));
};

}  // namespace zu225_vavivavu::platform::json

namespace kovalin::local_db {
namespace {

/// One listed row, in the columns' order of kListColumns; an unreadable
/// column fails the row.
Result<json::Value> row_value(const sql::Statement& stmt) {
  // The statement must already stand on a row. Date, status and version fill columns 0 to 2;
  // `column` then runs on through the three loops below, so each loop depends on the one before
  // having taken its exact number of columns.
  ListedTradingDay row;
  if (auto read = stmt.read(row.date, row.status, row.session_version); !read) {
    return fail(std::move(read.error()));
  }
  int column = 3;
  // The pointers follow the SELECT order, not the alphabetical order of the struct. These six take
  // columns 3 to 8, and a NULL is a normal value here, since a day may lack a session or a
  // neighbour.
  for (std::optional<std::string>* text : {&row.night_start, &row.night_end, &row.day_start,
                                           &row.day_end, &row.prev_date, &row.next_date}) {
    if (auto read = stmt.read_column(column++, *text); !read) return fail(std::move(read.error()));
  }
  for (std::optional<double>* price :
       {&row.night_open, &row.night_close, &row.day_open, &row.day_close, &row.prev_day_close,
        &row.gap_day, &row.gap_night}) {
    // A price that is not text reads as no price, like a text that is not a number.
    auto text = stmt.optional_text(column++);
    *price = text ? price_number(*text) : std::nullopt;
  }
  // By now the seven prices have moved `column` from 9 to 16. The flags take 16 to 18, which
  // leaves 19 for the computing time.
  for (bool* flag : {&row.day_open_delayed, &row.night_open_delayed, &row.night_link_uncertain}) {
    if (auto read = stmt.read_column(column++, *flag); !read) return fail(std::move(read.error()));
  }
  if (auto read = stmt.read_column(column, row.computed_at); !read) {
    return fail(std::move(read.error()));
  }
  return json::to_value(row);
}

/// An RFC 3339 text as Japan-time YYYYMMDDhhmm.
std::optional<int64_t> i12_of(std::optional<std::string_view> text) {
  // The text's own offset fixes the instant, which is then shown in Japan time: 08:45 with
  // "+09:00" and 23:45 "Z" of the day before give the same number. Absent and unreadable texts
  // both give nothing, so the caller treats them alike.
  if (!text) return std::nullopt;
  auto instant = civil_time::parse_rfc3339(*text);
  if (!instant) return std::nullopt;
  return zu225_vavivavu::platform::packed_time::i12_of_jst(
      civil_time::jst_from_unix_seconds(*instant));
}

}  // namespace

Result<int64_t> replace_trading_days(Connection& conn, std::span<const TradingDay> rows,
                                     std::string_view source_hash) {
  // Taken once, so all rows of one replacement carry the same computing time.
  const std::string computed_at = now_iso();
  return sql::transaction(conn, sql::Begin::Deferred, [&]() -> Result<int64_t> {
    // The whole table is replaced, not merged: days missing from `rows` disappear, and an empty
    // `rows` leaves an empty table and returns 0. Clearing and filling share one transaction, as
    // the table is incomplete in between.
    if (auto cleared = sql::execute(conn, "DELETE FROM trading_days"); !cleared) {
      return fail(std::move(cleared.error()));
    }
    int64_t written = 0;
    for (const TradingDay& r : rows) {
      // The texts are named locals so that they outlive the execute() call that takes them as
      // parameters. An absent value stays an empty optional up to text_or_null() and is stored as
      // NULL, not as an empty text.
      const std::string date = civil_time::format_date(r.date);
      const auto night_start = session_text(r.night_start);
      const auto night_end = session_text(r.night_end);
      const auto day_start = session_text(r.day_start);
      const auto day_end = session_text(r.day_end);
      const auto prev_date = date_text(r.prev_date);
      const auto next_date = date_text(r.next_date);
      const auto night_open = price_text(r.night_open);
      const auto night_close = price_text(r.night_close);
      const auto day_open = price_text(r.day_open);
      const auto day_close = price_text(r.day_close);
      const auto prev_day_close = price_text(r.prev_day_close);
      const auto gap_day = price_text(r.gap_day);
      const auto gap_night = price_text(r.gap_night);
      auto done = sql::execute(conn, kInsert,
                               {date,
                                trading_days::status_text(r.status),
                                int64_t{r.session_version},
                                sql::text_or_null(night_start),
                                sql::text_or_null(night_end),
                                sql::text_or_null(day_start),
                                sql::text_or_null(day_end),
                                sql::text_or_null(prev_date),
                                sql::text_or_null(next_date),
                                sql::text_or_null(night_open),
                                sql::text_or_null(night_close),
                                sql::text_or_null(day_open),
                                sql::text_or_null(day_close),
                                sql::text_or_null(prev_day_close),
                                sql::text_or_null(gap_day),
                                sql::text_or_null(gap_night),
                                int64_t{r.day_open_delayed ? 1 : 0},
                                int64_t{r.night_open_delayed ? 1 : 0},
                                int64_t{r.night_link_uncertain ? 1 : 0},
                                computed_at,
                                source_hash});
      if (!done) return fail(std::move(done.error()));
      ++written;
    }
    return written;
  });
}

// Tells how many days are stored and which source they were computed from. The hash is given only
// when the table holds exactly one distinct value; an empty table gives the default state.
Result<TradingDaysState> trading_days_state(Connection& conn) {
  auto count = sql::query_integer(conn, "SELECT COUNT(*) FROM trading_days");
  if (!count) return fail(std::move(count.error()));
  if (*count == 0) return TradingDaysState{};
  auto hashes = sql::query_integer(conn, "SELECT COUNT(DISTINCT source_hash) FROM trading_days");
  if (!hashes) return fail(std::move(hashes.error()));
  // More than one hash means the rows do not come from a single replacement, so the count is
  // returned without a hash. COUNT(DISTINCT) leaves NULLs out, so a table with only NULL hashes
  // gives 0 and ends here too.
  if (*hashes != 1) return TradingDaysState{*count, std::nullopt};
  std::string hash;
  // replace_trading_days() writes the same hash to all its rows, so reading one row is enough.
  auto found = sql::query_row(conn, "SELECT source_hash FROM trading_days LIMIT 1", {}, hash);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return TradingDaysState{*count, std::nullopt};
  return TradingDaysState{*count, std::move(hash)};
}

// Both bounds are inclusive and optional. They are compared as text, which agrees with calendar
// order only for the fixed-width "YYYY-MM-DD" form, and that form is not checked here.
Result<std::vector<json::Value>> list_trading_days(Connection& conn,
                                                   std::optional<std::string_view> from,
                                                   std::optional<std::string_view> to) {
  std::string query(kListColumns);
  std::vector<std::string> conditions;
  std::vector<sql::Param> params;
  if (from) {
    params.emplace_back(*from);
    // The value is added first, so the new size is its placeholder number: `to` becomes ?2 when
    // `from` is given and ?1 when it stands alone. The bounds are bound as parameters and never
    // become part of the SQL text.
    conditions.push_back("date >= ?" + std::to_string(params.size()));
  }
  if (to) {
    params.emplace_back(*to);
    conditions.push_back("date <= ?" + std::to_string(params.size()));
  }
  for (size_t i = 0; i < conditions.size(); ++i) {
    query += i == 0 ? " WHERE " : " AND ";
    query += conditions[i];
  }
  query += " ORDER BY date ASC";

  auto stmt = sql::prepare(conn, query, params);
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<json::Value> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    auto value = row_value(*stmt);
    // One unreadable row fails the whole listing, so the caller never takes a partial list for a
    // complete one.
    if (!value) return fail(std::move(value.error()));
    out.push_back(std::move(*value));
  }
  return out;
}

Result<std::vector<TradingDaySpan>> trading_day_spans_i12(Connection& conn) {
  auto stmt = sql::prepare(
      conn, "SELECT date, night_start, night_end, day_start, day_end FROM trading_days");
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<TradingDaySpan> out;
  for (;;) {
    // The journals place fills by these spans: a list cut short would put
    // fills in the wrong day, so a failure while reading fails the call.
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    std::string date;
    std::optional<std::string> night_start;
    std::optional<std::string> night_end;
    std::optional<std::string> day_start;
    std::optional<std::string> day_end;
    if (!stmt->read(date, night_start, night_end, day_start, day_end)) continue;
    // The views point into this pass's strings, which live until the span has been computed. Only
    // numbers leave span_i12_of(), so nothing refers to those strings afterwards.
    const auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
      if (!s) return std::nullopt;
      return std::string_view(*s);
    };
    auto span = span_i12_of(view(night_start), view(night_end), view(day_start), view(day_end));
    // A day without any readable start or any readable end has no span and is left out.
    if (!span) continue;
    out.push_back(TradingDaySpan{std::move(date), span->first, span->second});
  }
  // The query has no order, and the start is computed from two columns, so the sorting happens
  // here. Days with an equal start keep the order in which they were read.
  std::stable_sort(out.begin(), out.end(), [](const TradingDaySpan& a, const TradingDaySpan& b) {
    return a.start_i12 < b.start_i12;
  });
  return out;
}

// Takes the night start and end, then the day start and end, and spans both sessions from the
// earliest start to the latest end. A night from 202401041700 to 202401050600 and a day from
// 202401050845 to 202401051545 give 202401041700 and 202401051545. One session alone is enough.
// YYYYMMDDhhmm numbers compare in time order, so plain < and > do.
std::optional<std::pair<int64_t, int64_t>> span_i12_of(std::optional<std::string_view> a,
                                                       std::optional<std::string_view> b,
                                                       std::optional<std::string_view> c,
                                                       std::optional<std::string_view> d) {
  std::optional<int64_t> start;
  for (const auto& text : {a, c}) {
    if (auto v = i12_of(text); v && (!start || *v < *start)) start = v;
  }
  std::optional<int64_t> end;
  for (const auto& text : {b, d}) {
    if (auto v = i12_of(text); v && (!end || *v > *end)) end = v;
  }
  if (!start || !end) return std::nullopt;
  return std::pair{*start, *end};
}

// Turns "2024-03-05" into 20240305, as 2024 * 10000 + 3 * 100 + 5. The form is strict: "2024-3-5"
// and a text with a blank around it fail the length check, which also has to come first because
// the indexing after it relies on ten characters.
std::optional<int64_t> ymd_to_i8(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int64_t digits[8];
  // Ten characters less the two dashes leave exactly eight digits, so `n` cannot run past the
  // array.
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 4 || i == 7) continue;
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    digits[n++] = text[i] - '0';
  }
  const int64_t year = digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3];
  const int64_t month = digits[4] * 10 + digits[5];
  const int64_t day = digits[6] * 10 + digits[7];
  // The digits alone do not make a date: "2024-02-30" has the right form and is refused here.
  if (!civil_time::make_date(static_cast<int32_t>(year), static_cast<uint32_t>(month),
                             static_cast<uint32_t>(day))) {
    return std::nullopt;
  }
  return year * 10'000 + month * 100 + day;
}

}  // namespace kovalin::local_db
