/*
 * Serves the trade journals over HTTP: listing and editing journals and rows, importing CSV,
 * showing a journal as a result, and attaching its entries to a backtest request. Handlers check
 * the path and body first, take the database lock, copy out what they need and, where prices are
 * looked up, release the lock before touching the bars. Stored rows are kept as typed, so they go
 * through journal::validate_row() again each time they are used for fills, trades or duplicate
 * keys. Answers are plain structs turned into JSON by the Record specialisations in the middle of
 * the file. The preview and the import share their parsing and duplicate marking, so they judge a
 * text alike.
 */
#include "trade_journal_api.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <utility>

#include "server/data_guards.hpp"
#include "zu225_vavivavu/engine/stats.hpp"
#include "zu225_vavivavu/models/visible_range.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"

namespace kovalin::trade_journal_api {

namespace {

using Attached = std::expected<AttachedJournal, server::ErrorResponse>;

/// Built in place: moving the answer through std::unexpected makes g++ 12
/// see the JSON value as maybe uninitialised.
Attached refusal(server::ErrorKind kind, std::string_view text) {
  // Fills the typed error beside the status and the JSON body, all from the same kind and text, so
  // a caller can use either form.
  Attached out(std::unexpect);
  out.error().status = server::status_of(kind);
  out.error().body = server::error_body(text);
  out.error().error = server::Error(kind, std::string(text));
  return out;
}

// The offset basis and prime of the 64-bit FNV-1a hash. Changing either changes the fingerprint of
// each journal.
constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

// FNV-1a over a sequence of fields: each byte is XORed in before the multiplication. It tells
// changed content apart and is no protection against deliberately built collisions.
class Fnv {
 public:
  void field(std::string_view bytes) {
    for (const char c : bytes) byte(static_cast<unsigned char>(c));
    // Closes the field, so that "ab" followed by "c" hashes differently from "a" followed by "bc".
    byte(0x1F);
  }
  uint64_t value() const { return hash_; }

 private:
  void byte(unsigned char b) {
    hash_ ^= b;
    // Unsigned arithmetic, so the overflow wraps modulo 2^64 as the hash requires.
    hash_ *= kFnvPrime;
  }
  uint64_t hash_ = kFnvOffset;
};

// Takes the exact bit pattern instead of a rounded decimal text, so the smallest change of a price
// shows. 1.0 gives "4607182418800017408".
std::string bits_of(double v) { return std::to_string(std::bit_cast<uint64_t>(v)); }

namespace journal = zu225_vavivavu::journal;
namespace packed_time = zu225_vavivavu::platform::packed_time;
using journal::JournalRow;
using journal::RowInput;
using server::ErrorKind;
using zu225_vavivavu::platform::result::fail;
using zu225_vavivavu::platform::result::Result;

// The answers' records. Members in ascending key order, the order the page
// has always read them in.

/// Where a row's price was found, and why not.
struct FillAnswer {
  std::optional<int64_t> datetime_i14;
  std::optional<std::string> reason;
  std::string status;
};

/// A stored row with its fills, or with why it cannot be read (`invalid`).
struct RowAnswer {
  std::string direction;
  std::string entry_datetime;
  // Stays empty for a row that failed validation, as do the other two fills.
  std::optional<FillAnswer> entry_fill;
  double entry_price = 0;
  std::optional<std::string> exit_datetime;
  // Empty as well when resolving the row gave no exit.
  std::optional<FillAnswer> exit_fill;
  std::optional<double> exit_price;
  std::optional<std::string> exit_reason;
  int64_t id = 0;
  std::optional<std::string> invalid;
  // Filled only when the journal's search range is Unchecked: the same entry looked up by its
  // minute.
  std::optional<FillAnswer> verify_entry_fill;
};

/// The last bars there are, for the page's hint on rows past them.
struct DataEnds {
  // None when no 1-minute bars are loaded.
  std::optional<int64_t> last_1m_i12;
  // None when there is no 1-second data or it holds no bars.
  std::optional<int64_t> last_1s_i14;
};

// `search_range` is the text of the range actually used for the fills, which is the default range
// when the stored text does not parse.
struct RowsAnswer {
  DataEnds data;
  std::vector<RowAnswer> rows;
  std::string search_range;
};

/// A line of an import text that was read as a row.
struct PreviewRow {
  std::string direction;
  // "file" for a repeat within the import text, "existing" for a row the journal already holds,
  // none otherwise.
  std::optional<std::string> duplicate;
  std::string entry_datetime;
  FillAnswer entry_fill;
  double entry_price = 0;
  /// Always none here; a line that was not read is a PreviewRefusal.
  std::optional<std::string> error;
  std::optional<std::string> exit_datetime;
  std::optional<FillAnswer> exit_fill;
  // Set only together with the exit time.
  std::optional<double> exit_price;
  std::optional<std::string> exit_reason;
  uint64_t line = 0;
  bool profit_mismatch = false;
};

/// A line of an import text that was refused.
struct PreviewRefusal {
  std::string error;
  uint64_t line = 0;
};

/// Each line as a PreviewRow or a PreviewRefusal, in the text's order.
struct PreviewAnswer {
  std::vector<json::Value> rows;
};

// `inserted` is the length of `ids`. The two skipped counts are kept apart because a duplicate can
// be let in by include_duplicates and an unreadable line cannot.
struct ImportAnswer {
  std::vector<int64_t> ids;
  uint64_t inserted = 0;
  uint64_t skipped_duplicates = 0;
  uint64_t skipped_errors = 0;
};

/// A journal as the list shows it, with the fingerprint of its content.
struct ListedJournal {
  std::string created_at;
  std::string fingerprint;
  int64_t id = 0;
  std::string name;
  int64_t row_count = 0;
  std::string search_range;
  std::string updated_at;
};

struct JournalsAnswer {
  std::vector<ListedJournal> journals;
};

/// What is stored after a change of the name or the search range.
struct UpdatedJournal {
  // Both members are read back from the database after the change, so a request that names one of
  // them is answered with both.
  std::optional<std::string> name;
  std::optional<std::string> search_range;
};

struct AddedRow {
  int64_t id = 0;
};

struct DeletedRows {
  int64_t deleted = 0;
};

/// A row whose entry is placed and that has no exit yet.
struct OpenTrade {
  std::string direction;
  // The moment the entry was found at in the bars, not the time as typed.
  int64_t entry_datetime_i14 = 0;
  double entry_price = 0;
  int64_t row_id = 0;
  // None when that moment falls in no known trading day.
  std::optional<std::string> trade_date;
};

// `rows` counts the stored rows including those that fail validation, and `excluded` takes in
// those failures as well as the rows that could not be placed.
struct ResultCounts {
  uint64_t excluded = 0;
  uint64_t open = 0;
  uint64_t rows = 0;
  uint64_t used = 0;
};

/// The journal's trades as a run's result shows them. A trade is the run's
/// own trade record with the row, the approximation flag and the trading
/// day among its members, so it is kept as a value; the statistics are
/// values too, since the page has always read their members in ascending
/// key order rather than in their record's.
struct JournalResult {
  ResultCounts counts;
  std::vector<double> equity_curve;
  std::vector<OpenTrade> open_trades;
  json::Value stats_all;
  json::Value stats_long;
  json::Value stats_short;
  std::vector<json::Value> trades;
};

/// The journal's own trades among those the run looked at.
struct AsRecorded {
  // Only rows that could not be placed. Rows that fail validation never reach this count; they are
  // in the summary's `unusable`.
  uint64_t excluded = 0;
  uint64_t open = 0;
  zu225_vavivavu::models::backtest::TradeStatistics stats;
  uint64_t used = 0;
};

/// What a run against a journal tells of the journal beside its result,
/// carried as a value (every member in ascending key order).
struct VerifySummary {
  AsRecorded as_recorded;
  // Entries handed to the run. This can be lower than the number of rows behind `as_recorded`,
  // which also takes rows whose entry was not placed.
  uint64_t candidates = 0;
  std::string fingerprint;
  int64_t journal_id = 0;
  std::string name;
  uint64_t other_direction = 0;
  uint64_t out_of_period = 0;
  uint64_t row_count = 0;
  // Rows that fail validation plus rows whose entry was found neither at a second nor at a minute.
  uint64_t unusable = 0;
};

}  // namespace
}  // namespace kovalin::trade_journal_api

namespace zu225_vavivavu::platform::json {

// These specialisations tie the JSON keys to the struct members; a member left out of its list
// does not reach the page. They must stand in the json namespace and before the first use of the
// type with to_text() or to_value(), which is why the anonymous namespace above is closed and
// opened again further down. optional() goes with the std::optional members and required() with
// the others. A new key has to be put at its place in ascending order.
template <>
struct Record<kovalin::trade_journal_api::FillAnswer> {
  using T = kovalin::trade_journal_api::FillAnswer;
  static constexpr std::string_view name = "FillAnswer";
  static constexpr auto fields =
      json::fields(optional("datetime_i14", &T::datetime_i14), optional("reason", &T::reason),
                   required("status", &T::status));
};

template <>
struct Record<kovalin::trade_journal_api::RowAnswer> {
  using T = kovalin::trade_journal_api::RowAnswer;
  static constexpr std::string_view name = "RowAnswer";
  static constexpr auto fields = json::fields(
      required("direction", &T::direction), required("entry_datetime", &T::entry_datetime),
      optional("entry_fill", &T::entry_fill), required("entry_price", &T::entry_price),
      optional("exit_datetime", &T::exit_datetime), optional("exit_fill", &T::exit_fill),
      optional("exit_price", &T::exit_price), optional("exit_reason", &T::exit_reason),
      required("id", &T::id), optional("invalid", &T::invalid),
      optional("verify_entry_fill", &T::verify_entry_fill));
};

template <>
struct Record<kovalin::trade_journal_api::DataEnds> {
  using T = kovalin::trade_journal_api::DataEnds;
  static constexpr std::string_view name = "DataEnds";
  static constexpr auto fields = json::fields(optional("last_1m_i12", &T::last_1m_i12),
                                              optional("last_1s_i14", &T::last_1s_i14));
};

// Nests two other records, whose specialisations therefore come before it.
template <>
struct Record<kovalin::trade_journal_api::RowsAnswer> {
  using T = kovalin::trade_journal_api::RowsAnswer;
  static constexpr std::string_view name = "RowsAnswer";
  static constexpr auto fields =
      json::fields(required("data", &T::data), required("rows", &T::rows),
                   required("search_range", &T::search_range));
};

template <>
struct Record<kovalin::trade_journal_api::PreviewRow> {
  using T = kovalin::trade_journal_api::PreviewRow;
  static constexpr std::string_view name = "PreviewRow";
  static constexpr auto fields = json::fields(
      required("direction", &T::direction), optional("duplicate", &T::duplicate),
      required("entry_datetime", &T::entry_datetime), required("entry_fill", &T::entry_fill),
      required("entry_price", &T::entry_price), optional("error", &T::error),
      optional("exit_datetime", &T::exit_datetime), optional("exit_fill", &T::exit_fill),
      optional("exit_price", &T::exit_price), optional("exit_reason", &T::exit_reason),
      required("line", &T::line), required("profit_mismatch", &T::profit_mismatch));
};

template <>
struct Record<kovalin::trade_journal_api::PreviewRefusal> {
  using T = kovalin::trade_journal_api::PreviewRefusal;
  static constexpr std::string_view name = "PreviewRefusal";
  static constexpr auto fields =
      json::fields(required("error", &T::error), required("line", &T::line));
};

template <>
struct Record<kovalin::trade_journal_api::PreviewAnswer> {
  using T = kovalin::trade_journal_api::PreviewAnswer;
  static constexpr std::string_view name = "PreviewAnswer";
  static constexpr auto fields = json::fields(required("rows", &T::rows));
};

template <>
struct Record<kovalin::trade_journal_api::ImportAnswer> {
  using T = kovalin::trade_journal_api::ImportAnswer;
  static constexpr std::string_view name = "ImportAnswer";
  static constexpr auto fields = json::fields(
      required("ids", &T::ids), required("inserted", &T::inserted),
      required("skipped_duplicates", &T::skipped_duplicates),
      required("skipped_errors", &T::skipped_errors));
};

template <>
struct Record<kovalin::trade_journal_api::ListedJournal> {
  using T = kovalin::trade_journal_api::ListedJournal;
  static constexpr std::string_view name = "ListedJournal";
  static constexpr auto fields = json::fields(
      required("created_at", &T::created_at), required("fingerprint", &T::fingerprint),
      required("id", &T::id), required("name", &T::name), required("row_count", &T::row_count),
      required("search_range", &T::search_range), required("updated_at", &T::updated_at));
};

template <>
struct Record<kovalin::trade_journal_api::JournalsAnswer> {
  using T = kovalin::trade_journal_api::JournalsAnswer;
  static constexpr std::string_view name = "JournalsAnswer";
  static constexpr auto fields = json::fields(required("journals", &T::journals));
};

template <>
struct Record<kovalin::trade_journal_api::UpdatedJournal> {
  using T = kovalin::trade_journal_api::UpdatedJournal;
  static constexpr std::string_view name = "UpdatedJournal";
  static constexpr auto fields =
      json::fields(optional("name", &T::name), optional("search_range", &T::search_range));
};

template <>
struct Record<kovalin::trade_journal_api::AddedRow> {
  using T = kovalin::trade_journal_api::AddedRow;
  static constexpr std::string_view name = "AddedRow";
  static constexpr auto fields = json::fields(required("id", &T::id));
};

template <>
struct Record<kovalin::trade_journal_api::DeletedRows> {
  using T = kovalin::trade_journal_api::DeletedRows;
  static constexpr std::string_view name = "DeletedRows";
  static constexpr auto fields = json::fields(required("deleted", &T::deleted));
};

template <>
struct Record<kovalin::trade_journal_api::OpenTrade> {
  using T = kovalin::trade_journal_api::OpenTrade;
  static constexpr std::string_view name = "OpenTrade";
  static constexpr auto fields = json::fields(
      required("direction", &T::direction), required("entry_datetime_i14", &T::entry_datetime_i14),
      required("entry_price", &T::entry_price), required("row_id", &T::row_id),
      optional("trade_date", &T::trade_date));
};

template <>
struct Record<kovalin::trade_journal_api::ResultCounts> {
  using T = kovalin::trade_journal_api::ResultCounts;
  static constexpr std::string_view name = "ResultCounts";
  static constexpr auto fields =
      json::fields(required("excluded", &T::excluded), required("open", &T::open),
                   required("rows", &T::rows), required("used", &T::used));
};

// The three statistics and the trades are already JSON values here, so this list does not
// determine the order of their members.
template <>
struct Record<kovalin::trade_journal_api::JournalResult> {
  using T = kovalin::trade_journal_api::JournalResult;
  static constexpr std::string_view name = "JournalResult";
  static constexpr auto fields =
      json::fields(required("counts", &T::counts), required("equity_curve", &T::equity_curve),
                   required("open_trades", &T::open_trades), required("stats_all", &T::stats_all),
                   required("stats_long", &T::stats_long), required("stats_short", &T::stats_short),
                   required("trades", &T::trades));
};

// `stats` is the engine's own type and uses the record defined with it.
template <>
struct Record<kovalin::trade_journal_api::AsRecorded> {
  using T = kovalin::trade_journal_api::AsRecorded;
  static constexpr std::string_view name = "AsRecorded";
  static constexpr auto fields =
      json::fields(required("excluded", &T::excluded), required("open", &T::open),
                   required("stats", &T::stats), required("used", &T::used));
};

template <>
struct Record<kovalin::trade_journal_api::VerifySummary> {
  using T = kovalin::trade_journal_api::VerifySummary;
  static constexpr std::string_view name = "VerifySummary";
  static constexpr auto fields =
      json::fields(required("as_recorded", &T::as_recorded), required("candidates", &T::candidates),
                   required("fingerprint", &T::fingerprint), required("journal_id", &T::journal_id),
                   required("name", &T::name), required("other_direction", &T::other_direction),
                   required("out_of_period", &T::out_of_period),
                   required("row_count", &T::row_count), required("unusable", &T::unusable));
};

}  // namespace zu225_vavivavu::platform::json

namespace kovalin::trade_journal_api {
namespace {

// Takes a type that has a Record specialisation above; the status is 200, so failures have to be
// returned before this is reached.
template <class T>
Response record_answer(const T& record) {
  return server::json_response(200, json::to_text(record));
}

json::Value optional_text(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value();
}

/// The first member, in ascending byte order, that is not allowed.
std::optional<std::string> unknown_member(const json::Object& o,
                                          std::initializer_list<std::string_view> allowed) {
  // Stops at the first hit, so one name is reported even if several are wrong. With "name" and
  // "search_range" allowed, a body holding "zeta" and "alpha" reports "alpha".
  for (const auto& [key, value] : o) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return key;
  }
  return std::nullopt;
}

std::string unknown_text(std::string_view key) { return "不明な項目です（" + std::string(key) + "）"; }

constexpr std::string_view kBodyNotObject = "本文はオブジェクトで指定してください";

/// The stored rows that pass validation, with their ids.
std::vector<journal::IdRow> valid_rows(std::span<const local_db::TradeJournalRowRecord> rows) {
  std::vector<journal::IdRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    // A row that fails is left out without a message. The caller can tell how many were dropped by
    // comparing the sizes, as result_handler() does.
    if (auto row = journal::validate_row(r.to_input())) out.push_back({r.id, std::move(*row)});
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers

Response err(server::ErrorKind kind, std::string_view message) {
  return server::error_answer(kind, message);
}

Response internal(std::string_view error) {
  return server::error_answer(server::ErrorKind::Internal, error);
}

// The lock lasts as long as the returned guard. Handlers that go on to read bars keep the guard in
// an inner block so that it is released first.
std::expected<server::DbGuard, Response> lock_db(const LocalAppState& state) {
  return server::lock_db(*state.db);
}

// Separates three cases: a failed query is an internal error, a missing journal is NotFound, and a
// stored text that does not parse falls back to the default range, so the journal can still be
// opened. The caller holds the database lock.
std::expected<SearchRange, Response> journal_range(local_db::Connection& conn, int64_t journal_id) {
  auto stored = local_db::trade_journal_search_range(conn, journal_id);
  if (!stored) return std::unexpected(internal(stored.error()));
  if (!*stored) return std::unexpected(err(ErrorKind::NotFound, kJournalNotFound));
  auto parsed = SearchRange::parse(**stored);
  return parsed ? *parsed : SearchRange{};
}

// Gets the bars and the start of the visible part from a single call, so the pair is not put
// together from two separate reads.
JournalBars journal_bars(const LocalAppState& state) {
  auto [bars, visible] = server::bars_1m_with_visible_start(state);
  return JournalBars{std::move(bars),
                     zu225_vavivavu::models::visible_range::VisibleStart::cut_i12(visible)};
}

MarketBars market_bars(const LocalAppState& state) {
  JournalBars bars = journal_bars(state);
  // Only the bars pointer is moved out; the cut in the same struct is untouched and still readable
  // here.
  return MarketBars(std::move(bars.bars_1m), state.bars_1s, bars.visible_start);
}

namespace {

FillAnswer fill_answer(const FillResolution& fill) {
  FillAnswer out;
  out.datetime_i14 = fill.datetime_i14;
  // Not each reason has a text; without one the member stays empty and the status alone tells the
  // outcome.
  if (const auto reason = zu225_vavivavu::journal::fill_reason_text(fill.reason)) {
    out.reason = std::string(*reason);
  }
  out.status = std::string(zu225_vavivavu::journal::fill_status_text(fill.status));
  return out;
}

}  // namespace

// Goes through the same record as the row and preview answers, so a fill has the same members
// wherever it appears.
json::Value fill_json(const FillResolution& fill) { return json::to_value(fill_answer(fill)); }

// Hashes the search range and then the rows in the order given, so the same rows in another order
// give another value. Both callers pass the stored range text and the rows as listed by the
// database; feeding a normalised range in one of them would make their fingerprints differ for the
// same journal. The journal's name is not part of it, so a rename leaves the fingerprint
// unchanged.
std::string journal_fingerprint(std::string_view search_range,
                                std::span<const local_db::TradeJournalRowRecord> rows) {
  Fnv h;
  h.field(search_range);
  for (const auto& row : rows) {
    h.field(std::to_string(row.id));
    h.field(row.direction);
    h.field(row.entry_input);
    h.field(bits_of(row.entry_price));
    // A missing exit time or reason hashes like an empty one. A missing exit price becomes an
    // empty field, which cannot be confused with a price because bits_of() always yields digits.
    h.field(row.exit_input.value_or(""));
    h.field(row.exit_price ? bits_of(*row.exit_price) : std::string());
    h.field(row.exit_reason.value_or(""));
    // Marks the end of the row with a field of its own.
    h.field("\n");
  }
  // Sixteen hexadecimal digits and the terminating null. Padding with zeros keeps the length
  // constant, so a hash of 0xAB ends in "ab" after fourteen zeros.
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h.value()));
  return out;
}

// ---------------------------------------------------------------------------
// Journal and row routes

Result<RowInput> row_input_from_json(const json::Value& body) {
  // Checks only the shape of the body: an object, known keys, the right JSON types. Whether the
  // values make a usable row, including whether a required one is missing, is left to
  // journal::validate_row().
  const json::Object* o = body.as_object();
  if (o == nullptr) return fail(std::string(kBodyNotObject));
  // An unknown key is refused rather than ignored, so a misspelt "exit_prise" does not quietly
  // store a row without its exit price.
  if (auto key = unknown_member(*o, {"direction", "entry_datetime", "entry_price", "exit_datetime",
                                     "exit_price", "exit_reason"})) {
    return fail(unknown_text(*key));
  }
  RowInput in;
  // Returns the error text, so an empty result means success. A key that is absent or null leaves
  // the member at its default.
  const auto text = [&](std::string_view key, auto& out) -> std::optional<std::string> {
    const json::Value* v = body.find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) return std::string(key) + " の形が違います";
    out = *v->as_string();
    return std::nullopt;
  };
  // Accepts JSON numbers only: 38000 passes, "38000" in quotes is refused. Absent and null both
  // leave the price unset.
  const auto price = [&](std::string_view key, std::optional<double>& out) -> std::optional<std::string> {
    const json::Value* v = body.find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_number()) return std::string(key) + " には数値を指定してください";
    out = v->as_f64();
    return std::nullopt;
  };
  // The order of these calls decides which message is shown when several members are wrong: a bad
  // direction hides a bad exit price.
  if (auto e = text("direction", in.direction)) return fail(std::move(*e));
  if (auto e = text("entry_datetime", in.entry_datetime)) return fail(std::move(*e));
  if (auto e = price("entry_price", in.entry_price)) return fail(std::move(*e));
  if (auto e = text("exit_datetime", in.exit_datetime)) return fail(std::move(*e));
  if (auto e = price("exit_price", in.exit_price)) return fail(std::move(*e));
  if (auto e = text("exit_reason", in.exit_reason)) return fail(std::move(*e));
  return in;
}

// Reads the rows of each journal just to compute its fingerprint, so the time under the lock grows
// with the total number of rows. A failure on one journal fails the whole list.
Response list_journals_handler(const LocalAppState& state) {
  auto db = lock_db(state);
  if (!db) return std::move(db.error());
  local_db::Connection& conn = (*db)->conn();
  auto journals = local_db::list_trade_journals(conn);
  if (!journals) return internal(journals.error());
  JournalsAnswer out;
  out.journals.reserve(journals->size());
  for (auto& j : *journals) {
    auto rows = local_db::list_trade_journal_rows(conn, j.id);
    if (!rows) return internal(rows.error());
    // Must come before the moves below, which empty the search range it hashes.
    std::string fingerprint = journal_fingerprint(j.search_range, *rows);
    out.journals.push_back({std::move(j.created_at), std::move(fingerprint), j.id,
                            std::move(j.name), j.row_count, std::move(j.search_range),
                            std::move(j.updated_at)});
  }
  return record_answer(out);
}

// Changes the name, the search range or both. The body is checked completely before the lock is
// taken, so a bad range leaves a good name in the same request unapplied too.
Response update_journal_handler(const LocalAppState& state, const Request& request) {
  auto id = server::path_i64(request, "id");
  if (!id) return std::move(id.error());
  auto body = server::read_json<json::Value>(request);
  if (!body) return std::move(body.error());
  const json::Object* o = body->as_object();
  if (o == nullptr) return err(ErrorKind::InvalidInput, kBodyNotObject);
  if (auto key = unknown_member(*o, {"name", "search_range"}))
    return err(ErrorKind::InvalidInput, unknown_text(*key));
  if (o->empty())
    return err(ErrorKind::InvalidInput, "name または search_range を指定してください");
  std::optional<std::string> name;
  // Unlike in a row body, null is refused here: a member that is present has to be a string.
  if (const json::Value* v = body->find("name")) {
    if (!v->is_string()) return err(ErrorKind::InvalidInput, "name を文字列で指定してください");
    auto normalized = local_db::normalize_trade_journal_name(*v->as_string());
    if (!normalized) return err(ErrorKind::InvalidInput, normalized.error());
    name = std::move(*normalized);
  }
  std::optional<std::string> range;
  if (const json::Value* v = body->find("search_range")) {
    if (!v->is_string())
      return err(ErrorKind::InvalidInput, "search_range を文字列で指定してください");
    auto parsed = SearchRange::parse(*v->as_string());
    if (!parsed) return err(ErrorKind::InvalidInput, parsed.error());
    // Keeps the parsed range's own text rather than what was typed, so the stored form is one that
    // parse() has accepted.
    range = parsed->as_string();
  }

  auto db = lock_db(state);
  if (!db) return std::move(db.error());
  local_db::Connection& conn = (*db)->conn();
  auto updated = local_db::update_trade_journal(conn, *id, name, range);
  // This error goes out under its own kind, while the plain texts of the two reads below are sent
  // as internal errors.
  if (!updated) return server::error_answer(updated.error());
  // Read back under the same lock as the update, so no other holder of the lock can change the
  // journal between the two.
  auto stored_name = local_db::trade_journal_name(conn, *id);
  if (!stored_name) return internal(stored_name.error());
  auto stored_range = local_db::trade_journal_search_range(conn, *id);
  if (!stored_range) return internal(stored_range.error());
  return record_answer(UpdatedJournal{std::move(*stored_name), std::move(*stored_range)});
}

// Answers the rows as typed together with where their prices are found in the bars. The fills are
// worked out afresh on each request and not stored, so new market data or another search range
// shows at the next call.
Response list_rows_handler(const LocalAppState& state, const Request& request) {
  auto id = server::path_i64(request, "id");
  if (!id) return std::move(id.error());
  SearchRange range;
  std::vector<local_db::TradeJournalRowRecord> rows;
  {
    // The lock covers the range and the rows, which are copied out; looking up the fills below
    // runs without it.
    auto db = lock_db(state);
    if (!db) return std::move(db.error());
    auto r = journal_range((*db)->conn(), *id);
    if (!r) return std::move(r.error());
    range = *r;
    auto listed = local_db::list_trade_journal_rows((*db)->conn(), *id);
    if (!listed) return internal(listed.error());
    rows = std::move(*listed);
  }

  JournalBars view = journal_bars(state);
  // Has to be read before the bars pointer is moved into the MarketBars that follow.
  const std::optional<int64_t> last_1m =
      view.bars_1m->datetime_i12.empty() ? std::nullopt
                                         : std::optional<int64_t>(view.bars_1m->datetime_i12.back());
  const MarketBars bars(std::move(view.bars_1m), state.bars_1s, view.visible_start);

  RowsAnswer out;
  out.rows.reserve(rows.size());
  for (const auto& r : rows) {
    // Added before validation, so a row that cannot be read still appears with its stored texts
    // and the reason in `invalid`, and the page can offer it for correction.
    RowAnswer& o = out.rows.emplace_back();
    o.id = r.id;
    o.direction = r.direction;
    o.entry_datetime = r.entry_input;
    o.entry_price = r.entry_price;
    o.exit_datetime = r.exit_input;
    o.exit_price = r.exit_price;
    o.exit_reason = r.exit_reason;
    auto row = journal::validate_row(r.to_input());
    if (!row) {
      o.invalid = row.error().message;
      continue;
    }
    const auto res = journal::resolve_row(bars, range.kind, range.n, *row);
    o.entry_fill = fill_answer(res.entry);
    if (res.exit) o.exit_fill = fill_answer(*res.exit);
    // Unchecked gives no lookup that a later verification could use, so the entry is also tried
    // against its own minute.
    if (range.kind == SearchRange::Kind::Unchecked) {
      o.verify_entry_fill = fill_answer(journal::resolve_in_range(
          bars, SearchRange::Kind::Minute, 0, row->entry_datetime, std::nullopt, row->entry_price));
    }
  }
  out.data.last_1m_i12 = last_1m;
  // Without bars there is no last index: count - 1 would not name a bar.
  if (state.bars_1s && state.bars_1s->count > 0) {
    out.data.last_1s_i14 = state.bars_1s->read_bar(state.bars_1s->count - 1).datetime_i;
  }
  out.search_range = range.as_string();
  return record_answer(out);
}

namespace {

/// The validated row of a row body, or the 400 answer.
std::expected<JournalRow, Response> row_of_body(const Request& request) {
  // Three gates in order: readable JSON, the right shape, then valid values. The handlers call
  // this before locking, so a refused body never waits for the database.
  auto body = server::read_json<json::Value>(request);
  if (!body) return std::unexpected(std::move(body.error()));
  auto input = row_input_from_json(*body);
  if (!input) return std::unexpected(err(ErrorKind::InvalidInput, input.error()));
  auto row = journal::validate_row(*input);
  if (!row) return std::unexpected(err(ErrorKind::InvalidInput, row.error()));
  return std::move(*row);
}

}  // namespace

Response create_row_handler(const LocalAppState& state, const Request& request) {
  auto id = server::path_i64(request, "id");
  if (!id) return std::move(id.error());
  auto row = row_of_body(request);
  if (!row) return std::move(row.error());
  auto db = lock_db(state);
  if (!db) return std::move(db.error());
  // Asked under the same lock as the insert, so a missing journal gets a NotFound answer and
  // cannot vanish in between through another holder of the lock.
  auto exists = local_db::trade_journal_exists((*db)->conn(), *id);
  if (!exists) return internal(exists.error());
  if (!*exists) return err(ErrorKind::NotFound, kJournalNotFound);
  auto inserted = local_db::insert_trade_journal_row((*db)->conn(), *id, *row);
  if (!inserted) return internal(inserted.error());
  return record_answer(AddedRow{*inserted});
}

// The path carries the row's own id; the journal is not named. The body is the whole row, not a
// patch: an exit left out of it is not filled in from the stored row.
Response update_row_handler(const LocalAppState& state, const Request& request) {
  auto id = server::path_i64(request, "row_id");
  if (!id) return std::move(id.error());
  auto row = row_of_body(request);
  if (!row) return std::move(row.error());
  auto db = lock_db(state);
  if (!db) return std::move(db.error());
  auto updated = local_db::update_trade_journal_row((*db)->conn(), *id, *row);
  if (!updated) return internal(updated.error());
  // False means that no row has this id, which is told apart from a failed query.
  if (!*updated) return err(ErrorKind::NotFound, "行が見つかりません");
  return server::ok_answer();
}

Response delete_rows_handler(const LocalAppState& state, const Request& request) {
  auto body = server::read_json<json::Value>(request);
  if (!body) return std::move(body.error());
  // A body that is not an object and one without `ids` end in the same message.
  const json::Value* ids_value = body->is_object() ? body->find("ids") : nullptr;
  if (ids_value == nullptr || !ids_value->is_array())
    return err(ErrorKind::InvalidInput, "ids を配列で指定してください");
  std::vector<int64_t> ids;
  for (const json::Value& v : *ids_value->as_array()) {
    // JSON integers arrive either as unsigned or as negative, so both are tried: 3 takes this
    // branch and -3 the next. 9223372036854775808 is one above the largest int64_t and is refused,
    // as is 1.5. One bad element refuses the request before anything is deleted.
    if (const uint64_t* u = v.as_u64(); u != nullptr && *u <= uint64_t{INT64_MAX}) {
      ids.push_back(static_cast<int64_t>(*u));
    } else if (const int64_t* n = v.as_negative_i64(); n != nullptr) {
      ids.push_back(*n);
    } else {
      return err(ErrorKind::InvalidInput, "ids は整数の配列です");
    }
  }
  auto db = lock_db(state);
  if (!db) return std::move(db.error());
  auto deleted = local_db::delete_trade_journal_rows((*db)->conn(), ids);
  if (!deleted) return internal(deleted.error());
  return record_answer(DeletedRows{*deleted});
}

// Finds the last span that starts at or before `minute` and checks that it reaches that far. The
// spans must be in ascending order of their start. With spans 100 to 200 and 300 to 400, minute
// 200 gives the first, 250 gives none because it lies past the first one's end, and 50 gives none
// because no span has started.
std::optional<std::string> trading_day_of(std::span<const local_db::TradingDaySpan> spans,
                                          int64_t minute) {
  auto it = std::upper_bound(spans.begin(), spans.end(), minute,
                             [](int64_t m, const local_db::TradingDaySpan& s) { return m < s.start_i12; });
  if (it == spans.begin()) return std::nullopt;
  --it;
  if (minute > it->end_i12) return std::nullopt;
  return it->date;
}

// Shows the journal's rows as if they were a run's result: finished trades with statistics and an
// equity curve, and beside them the positions still open. Everything is computed from the stored
// rows and the present bars and nothing is written.
Response result_handler(const LocalAppState& state, const Request& request) {
  auto id = server::path_i64(request, "id");
  if (!id) return std::move(id.error());
  SearchRange range;
  std::vector<local_db::TradeJournalRowRecord> stored;
  std::vector<local_db::TradingDaySpan> spans;
  {
    auto db = lock_db(state);
    if (!db) return std::move(db.error());
    auto r = journal_range((*db)->conn(), *id);
    if (!r) return std::move(r.error());
    range = *r;
    auto listed = local_db::list_trade_journal_rows((*db)->conn(), *id);
    if (!listed) return internal(listed.error());
    stored = std::move(*listed);
    auto days = local_db::trading_day_spans_i12((*db)->conn());
    if (!days) return internal(days.error());
    spans = std::move(*days);
  }

  // Only valid rows go on; the difference from `stored` comes back in the excluded count below.
  const std::vector<journal::IdRow> rows = valid_rows(stored);
  const MarketBars bars = market_bars(state);
  const journal::JournalTrades built = journal::build_journal_trades(bars, range.kind, range.n, rows);
  const auto day_json = [&](int64_t minute) { return optional_text(trading_day_of(spans, minute)); };
  JournalResult out;

  struct OpenPosition {
    // Points into `rows`, which is const and lives until the end of the handler, so sorting the
    // positions leaves the pointers valid.
    const journal::IdRow* row;
    int64_t moment;
  };
  std::vector<OpenPosition> open;
  for (const auto& r : rows) {
    if (r.row.exit_datetime) continue;
    // Uses the journal's own range, as for the finished trades. The missing bound stands where the
    // exit would be.
    const auto fill = journal::resolve_in_range(bars, range.kind, range.n, r.row.entry_datetime,
                                                std::nullopt, r.row.entry_price);
    // An entry that is not placed is left out of the list; places() is also what permits reading
    // the moment.
    if (fill.places()) open.push_back({&r, *fill.datetime_i14});
  }
  // Orders by the minute and then the row id, ignoring seconds: row 7 entered at second 50 comes
  // before row 9 entered at second 10 of the same minute.
  std::stable_sort(open.begin(), open.end(), [](const OpenPosition& a, const OpenPosition& b) {
    return std::pair(packed_time::minute_of_i14(a.moment), a.row->id) <
           std::pair(packed_time::minute_of_i14(b.moment), b.row->id);
  });
  out.open_trades.reserve(open.size());
  for (const auto& p : open) {
    out.open_trades.push_back({p.row->row.direction, p.moment, p.row->row.entry_price, p.row->id,
                               trading_day_of(spans, packed_time::minute_of_i14(p.moment))});
  }

  std::vector<journal::TradeDetail> all, longs, shorts;
  // Collects each trade twice, once for the overall figures and once for its side; any direction
  // other than long counts as short.
  for (const auto& t : built.trades) {
    all.push_back(t.trade);
    (t.trade.direction == journal::kLong ? longs : shorts).push_back(t.trade);
    json::Value v = json::to_value(t.trade);
    // The trade serialises to an object, so the pointer can be used directly. The members added
    // below would replace any of the same name.
    json::Object* o = v.as_object();
    o->insert_or_assign("row_id", json::Value(t.row_id));
    o->insert_or_assign("mfe_approx", json::Value(t.mfe_approx));
    // The trading day of the entry, not of the exit. It is empty when the entry has no moment or
    // lies outside the known days.
    o->insert_or_assign("trade_date",
                        t.trade.entry_datetime_i14
                            ? day_json(packed_time::minute_of_i14(*t.trade.entry_datetime_i14))
                            : json::Value());
    out.trades.push_back(std::move(v));
  }
  namespace stats = zu225_vavivavu::engine::stats;
  // Calculated from the trades in the order they were built, so a reordering of `all` would change
  // the curve's shape.
  out.equity_curve = stats::calc_equity_curve(all);
  out.counts.rows = static_cast<uint64_t>(stored.size());
  out.counts.used = built.trades_built;
  out.counts.open = built.rows_open;
  // With 10 stored rows, 1 failing validation and 2 not placed, this is 2 + (10 - 9) = 3.
  out.counts.excluded = built.rows_unplaced + static_cast<uint64_t>(stored.size() - rows.size());
  out.stats_all = json::to_value(stats::calc_statistics(all));
  out.stats_long = json::to_value(stats::calc_statistics(longs));
  out.stats_short = json::to_value(stats::calc_statistics(shorts));
  return record_answer(out);
}

// Each handler captures its own copy of `state`, so the routes do not depend on the caller's
// object staying alive.
void add_trade_journal_routes(server::Router& router, const LocalAppState& state) {
  using server::Group;
  using server::Method;
  router.add(Method::Get, "/api/trade-journals", Group::B,
             [state](Request&) -> server::Reply { return list_journals_handler(state); });
  router.add(Method::Put, "/api/trade-journals/:id", Group::B,
             [state](Request& r) -> server::Reply { return update_journal_handler(state, r); });
  router.add(Method::Get, "/api/trade-journals/:id/rows", Group::B,
             [state](Request& r) -> server::Reply { return list_rows_handler(state, r); });
  router.add(Method::Post, "/api/trade-journals/:id/rows", Group::B,
             [state](Request& r) -> server::Reply { return create_row_handler(state, r); });
  // Routes match in registration order: the literal path before the one
  // with a parameter in its place.
  router.add(Method::Post, "/api/trade-journal-rows/delete", Group::B,
             [state](Request& r) -> server::Reply { return delete_rows_handler(state, r); });
  router.add(Method::Put, "/api/trade-journal-rows/:row_id", Group::B,
             [state](Request& r) -> server::Reply { return update_row_handler(state, r); });
  router.add(Method::Post, "/api/trade-journals/:id/import/preview", Group::B,
             [state](Request& r) -> server::Reply { return import_preview_handler(state, r); });
  router.add(Method::Post, "/api/trade-journals/:id/import", Group::B,
             [state](Request& r) -> server::Reply { return import_handler(state, r); });
  router.add(Method::Get, "/api/trade-journals/:id/result", Group::B,
             [state](Request& r) -> server::Reply { return result_handler(state, r); });
}

// ---------------------------------------------------------------------------
// CSV import

Result<ImportBody> import_body(const json::Value& body) {
  // Only `content` is required; an absent `mode` or `include_duplicates` keeps the default of
  // ImportBody. Null does not count as absent: it fails the type check of whichever member it is
  // given for.
  const json::Object* o = body.as_object();
  if (o == nullptr) return fail(std::string(kBodyNotObject));
  if (auto key = unknown_member(*o, {"content", "mode", "include_duplicates"})) {
    return fail(unknown_text(*key));
  }
  ImportBody out;
  const json::Value* content = body.find("content");
  if (content == nullptr || !content->is_string()) {
    return fail("content（CSV の内容）を文字列で指定してください");
  }
  out.content = *content->as_string();
  if (const json::Value* mode = body.find("mode")) {
    // The pointer is null for anything but a string, so the wrong type and an unknown word share
    // one message.
    const std::string* m = mode->as_string();
    if (m == nullptr || (*m != "append" && *m != "replace")) {
      return fail("mode には append または replace を指定してください");
    }
    out.replace = *m == "replace";
  }
  if (const json::Value* dup = body.find("include_duplicates")) {
    if (!dup->is_bool()) return fail("include_duplicates には true または false を指定してください");
    out.include_duplicates = *dup->as_bool();
  }
  return out;
}

// Builds the keys from validated rows, the same way as for the lines of an import. A stored row
// that fails validation has no key and so never marks a line as a duplicate. The caller holds the
// database lock.
Result<std::vector<std::string>> existing_keys(local_db::Connection& conn, int64_t journal_id) {
  auto rows = local_db::list_trade_journal_rows(conn, journal_id);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<std::string> keys;
  keys.reserve(rows->size());
  for (const auto& r : *rows) {
    if (auto row = journal::validate_row(r.to_input())) keys.push_back(journal::duplicate_key(*row));
  }
  return keys;
}

// Gives one class per line, in the same positions, and the callers index both lists together. With
// A stored and the lines A, B, B and an unreadable one, the classes are Existing, None, File,
// None. A second A would be Existing again, since the stored rows are asked first.
std::vector<DuplicateClass> classify_duplicates(std::span<const journal::CsvLine> lines,
                                                std::span<const std::string> existing, bool replace) {
  std::unordered_set<std::string> stored;
  // In replace mode the stored rows are about to go, so they cannot make a line a duplicate;
  // repeats within the text still do.
  if (!replace) stored.insert(existing.begin(), existing.end());
  std::unordered_set<std::string> seen;
  std::vector<DuplicateClass> out;
  out.reserve(lines.size());
  for (const auto& line : lines) {
    if (!line.row) {
      // A placeholder that keeps the positions aligned. The callers look at the line's own error
      // before its class.
      out.push_back(DuplicateClass::None);
      continue;
    }
    std::string key = journal::duplicate_key(*line.row);
    if (stored.contains(key)) {
      out.push_back(DuplicateClass::Existing);
    } else {
      // The insertion reports whether the key was new, so the first occurrence is kept and the
      // later ones are marked.
      out.push_back(seen.insert(std::move(key)).second ? DuplicateClass::None : DuplicateClass::File);
    }
  }
  return out;
}

namespace {

// What both import routes need from a request once it has passed its checks. A line that could not
// be read is still among `lines`, holding its error in place of a row.
struct ParsedImport {
  int64_t journal_id = 0;
  ImportBody body;
  std::vector<journal::CsvLine> lines;
};

/// The checks before the database: path, body, CSV header.
std::expected<ParsedImport, Response> parse_import(const Request& request) {
  auto id = server::path_i64(request, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto json_body = server::read_json<json::Value>(request);
  if (!json_body) return std::unexpected(std::move(json_body.error()));
  auto body = import_body(*json_body);
  if (!body) return std::unexpected(err(ErrorKind::InvalidInput, body.error()));
  // Fails for the text as a whole; a single bad line does not end up here but is carried as an
  // error in its CsvLine.
  auto lines = journal::parse_journal_csv(body->content);
  if (!lines) return std::unexpected(err(ErrorKind::InvalidInput, lines.error()));
  return ParsedImport{*id, std::move(*body), std::move(*lines)};
}

std::optional<std::string> duplicate_text(DuplicateClass c) {
  switch (c) {
    case DuplicateClass::File:
      return "file";
    case DuplicateClass::Existing:
      return "existing";
    case DuplicateClass::None:
      break;
  }
  // None leads here and leaves the answer's `duplicate` member empty.
  return std::nullopt;
}

}  // namespace

// Shows what an import of the same body would do, without writing. The lock is released before the
// fills are looked up, so rows changed afterwards can make the real import mark lines differently.
Response import_preview_handler(const LocalAppState& state, const Request& request) {
  auto parsed = parse_import(request);
  if (!parsed) return std::move(parsed.error());
  SearchRange range;
  std::vector<std::string> keys;
  {
    auto db = lock_db(state);
    if (!db) return std::move(db.error());
    auto r = journal_range((*db)->conn(), parsed->journal_id);
    if (!r) return std::move(r.error());
    range = *r;
    auto k = existing_keys((*db)->conn(), parsed->journal_id);
    if (!k) return internal(k.error());
    keys = std::move(*k);
  }
  const auto classes = classify_duplicates(parsed->lines, keys, parsed->body.replace);
  const MarketBars bars = market_bars(state);

  json::Array rows;
  rows.reserve(parsed->lines.size());
  for (size_t i = 0; i < parsed->lines.size(); ++i) {
    const journal::CsvLine& line = parsed->lines[i];
    if (!line.row) {
      // A refused line keeps its place in the answer and its number from the text, so the user can
      // find it.
      rows.push_back(json::to_value(PreviewRefusal{line.row.error().message, line.line}));
      continue;
    }
    const JournalRow& row = *line.row;
    const auto res = journal::resolve_row(bars, range.kind, range.n, row);
    PreviewRow o;
    o.line = line.line;
    o.direction = row.direction;
    o.entry_datetime = row.entry_datetime.to_input_string();
    o.entry_price = row.entry_price;
    // The exit price travels only with an exit time, so the answer does not show a price for an
    // exit that has no moment.
    if (row.exit_datetime) {
      o.exit_datetime = row.exit_datetime->to_input_string();
      o.exit_price = row.exit_price;
    }
    o.exit_reason = row.exit_reason;
    o.entry_fill = fill_answer(res.entry);
    if (res.exit) o.exit_fill = fill_answer(*res.exit);
    // Only a mark for the page: the line is listed in full whether or not the import would skip
    // it.
    o.duplicate = duplicate_text(classes[i]);
    o.profit_mismatch = line.profit_mismatch;
    rows.push_back(json::to_value(o));
  }
  return record_answer(PreviewAnswer{std::move(rows)});
}

// Holds the database lock from the existence check to the insert, so duplicates are judged against
// exactly the rows the import adds to or replaces.
Response import_handler(const LocalAppState& state, const Request& request) {
  auto parsed = parse_import(request);
  if (!parsed) return std::move(parsed.error());
  auto db = lock_db(state);
  if (!db) return std::move(db.error());
  local_db::Connection& conn = (*db)->conn();
  auto exists = local_db::trade_journal_exists(conn, parsed->journal_id);
  if (!exists) return internal(exists.error());
  if (!*exists) return err(ErrorKind::NotFound, kJournalNotFound);
  auto keys = existing_keys(conn, parsed->journal_id);
  if (!keys) return internal(keys.error());
  const auto classes = classify_duplicates(parsed->lines, *keys, parsed->body.replace);

  uint64_t skipped_errors = 0;
  uint64_t skipped_duplicates = 0;
  std::vector<JournalRow> kept;
  for (size_t i = 0; i < parsed->lines.size(); ++i) {
    auto& line = parsed->lines[i];
    // With A stored and the lines A, A, an unreadable one and C, appending keeps C and counts 2
    // duplicates and 1 error. With include_duplicates both A lines are kept as well, and the
    // unreadable one is still skipped.
    if (!line.row) {
      ++skipped_errors;
    } else if (classes[i] != DuplicateClass::None && !parsed->body.include_duplicates) {
      ++skipped_duplicates;
    } else {
      // Moves the row out of the line; the class list was computed before and no longer needs it.
      kept.push_back(std::move(*line.row));
    }
  }
  // Refused before the database is touched, so replacing with a text that has no usable line does
  // not empty the journal.
  if (kept.empty()) {
    return err(ErrorKind::InvalidInput, "取り込める行がありません（エラー " +
                                            std::to_string(skipped_errors) + " 行・重複 " +
                                            std::to_string(skipped_duplicates) + " 行）");
  }
  auto ids = local_db::import_trade_journal_rows(conn, parsed->journal_id, kept, parsed->body.replace);
  if (!ids) return internal(ids.error());
  ImportAnswer out;
  // Read before the ids are moved into the answer on the next step.
  out.inserted = ids->size();
  out.ids = std::move(*ids);
  out.skipped_errors = skipped_errors;
  out.skipped_duplicates = skipped_duplicates;
  return record_answer(out);
}

// ---------------------------------------------------------------------------
// Runs

std::optional<int64_t> date_key(std::string_view text) {
  // Joins the first eight digits and skips everything else: "2024-01-05" and "2024-01-05 09:00"
  // both give 20240105. "2024/1/5" has only six digits and gives none. The digits are not checked
  // against the calendar.
  int64_t v = 0;
  int digits = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') continue;
    v = v * 10 + (c - '0');
    if (++digits == 8) return v;
  }
  return std::nullopt;
}

// Prepares a run against a journal: picks the rows that fit the request's period and direction,
// finds the moment of each entry, stores those as candidates in the request and returns the
// bookkeeping with a summary. A refusal can only happen before the candidates are set, so a
// refused request is left as it came.
Attached attach_journal_entries(const LocalAppState& state, BacktestRequest& request) {
  if (!request.journal_id) return refusal(ErrorKind::InvalidInput, kNoJournalSelected);
  const int64_t journal_id = *request.journal_id;
  // Turns an answer made for a handler into this function's error type by parsing its body back
  // into JSON. Only the status and the body are carried over; a body that does not parse becomes
  // an empty value.
  const auto refuse = [](Response r) {
    Attached out(std::unexpect);
    out.error().status = r.status;
    auto body = json::parse(r.body);
    out.error().body = body ? std::move(*body) : json::Value();
    return out;
  };

  SearchRange range;
  std::string range_text;
  std::string name;
  std::vector<local_db::TradeJournalRowRecord> stored;
  {
    auto db = lock_db(state);
    if (!db) return refuse(std::move(db.error()));
    local_db::Connection& conn = (*db)->conn();
    auto r = journal_range(conn, journal_id);
    if (!r) return refuse(std::move(r.error()));
    range = *r;
    // Read again as raw text because the fingerprint hashes what is stored, as the journal list
    // does, while `range` holds only the parsed form.
    auto text = local_db::trade_journal_search_range(conn, journal_id);
    if (!text) return refusal(ErrorKind::Internal, text.error());
    range_text = text->value_or("");
    auto n = local_db::trade_journal_name(conn, journal_id);
    if (!n) return refusal(ErrorKind::Internal, n.error());
    name = n->value_or("");
    auto rows = local_db::list_trade_journal_rows(conn, journal_id);
    if (!rows) return refusal(ErrorKind::Internal, rows.error());
    stored = std::move(*rows);
  }

  const MarketBars bars = market_bars(state);
  const std::optional<int64_t> start_day =
      request.start_date ? date_key(*request.start_date) : std::nullopt;
  const std::optional<int64_t> end_day = request.end_date ? date_key(*request.end_date) : std::nullopt;
  // Both ends belong to the period, and a missing end leaves that side open. Days are eight-digit
  // numbers, so comparing them as integers follows the calendar: 20240105 is less than 20240201.
  const auto outside = [&](int64_t day) {
    return (start_day && day < *start_day) || (end_day && day > *end_day);
  };
  // A view into the request's own text, which this function does not change. Anything other than
  // "short" or "long", including nothing, lets both directions through.
  const std::string_view direction = request.trade_direction ? std::string_view(*request.trade_direction)
                                                             : std::string_view();

  journal::VerifyCandidates outcome;
  outcome.row_count = stored.size();
  std::vector<journal::IdRow> valid;
  valid.reserve(stored.size());
  // A row is counted under the first test it fails: validity, period, direction, then placement. A
  // short row outside the period in a run of longs is therefore out of the period, not of the
  // other direction.
  for (const auto& r : stored) {
    auto row = journal::validate_row(r.to_input());
    if (!row) {
      ++outcome.unusable;
      continue;
    }
    valid.push_back({r.id, std::move(*row)});
    const JournalRow& v = valid.back().row;
    // Tests the day as typed before the costlier lookup in the bars. The moment found is tested
    // again below, because it may lie on another day.
    if (outside(packed_time::date_of_i12(v.entry_datetime.minute))) {
      ++outcome.out_of_period;
      continue;
    }
    if ((direction == "short" && v.is_long()) || (direction == "long" && !v.is_long())) {
      ++outcome.other_direction;
      continue;
    }
    // Noted before the entry is placed, so a row that turns out unplaceable still takes part in
    // the as-recorded figures, where it counts as excluded.
    outcome.row_ids.push_back(r.id);
    const auto entry = journal::resolve_row_for_verify(bars, range.kind, range.n, v).entry;
    int64_t moment = 0;
    bool exact = false;
    // A fill found to the second keeps its moment and is marked exact. One known only to the
    // minute is set to the start of that minute, so the run is not given seconds that were never
    // established.
    if (entry.status == journal::FillStatus::Second && entry.datetime_i14) {
      moment = *entry.datetime_i14;
      exact = true;
    } else if (entry.status == journal::FillStatus::Minute && entry.datetime_i14) {
      moment = packed_time::i14_of_minute(packed_time::minute_of_i14(*entry.datetime_i14));
    } else {
      ++outcome.unusable;
      continue;
    }
    if (outside(packed_time::date_of_i14(moment))) {
      ++outcome.out_of_period;
      // Takes back the id added in this same pass, which is still the last one.
      outcome.row_ids.pop_back();
      continue;
    }
    outcome.candidates.push_back({r.id, v.entry_price, moment, v.is_long(), exact});
  }
  // The request shares an immutable copy; `outcome` keeps its own list, which is moved into the
  // answer at the end.
  request.journal_candidates = std::make_shared<const JournalEntries>(outcome.candidates);

  std::vector<journal::IdRow> recorded;
  recorded.reserve(outcome.row_ids.size());
  for (const auto& v : valid) {
    // The binary search needs the ids in ascending order. They were added in the order the rows
    // were listed, so this relies on the database listing rows by id; another order would drop
    // rows from the figures.
    if (std::binary_search(outcome.row_ids.begin(), outcome.row_ids.end(), v.id)) recorded.push_back(v);
  }
  // Builds the trades with the recorded exits, as result_handler() does, to set beside what the
  // run makes of the same entries.
  const auto built = journal::build_journal_trades(bars, range.kind, range.n, recorded);
  std::vector<journal::TradeDetail> trades;
  trades.reserve(built.trades.size());
  for (const auto& t : built.trades) trades.push_back(t.trade);

  VerifySummary verify;
  verify.as_recorded.stats = zu225_vavivavu::engine::stats::calc_statistics(trades);
  verify.as_recorded.used = built.trades_built;
  verify.as_recorded.open = built.rows_open;
  verify.as_recorded.excluded = built.rows_unplaced;
  verify.journal_id = journal_id;
  verify.name = name;
  verify.row_count = outcome.row_count;
  // Covers all stored rows, including those the filters left out, so it equals the fingerprint
  // shown in the journal list for the same content.
  verify.fingerprint = journal_fingerprint(range_text, stored);
  verify.out_of_period = outcome.out_of_period;
  verify.other_direction = outcome.other_direction;
  verify.unusable = outcome.unusable;
  // Has to be read before `outcome` is moved into the answer.
  verify.candidates = static_cast<uint64_t>(outcome.candidates.size());
  Attached out(std::in_place);
  out->outcome = std::move(outcome);
  out->summary = json::to_value(verify);
  return out;
}

}  // namespace kovalin::trade_journal_api
