// Settings, presets, backtest history and the time forms handed out by the
// database layer.

#include <uuid/uuid.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <string>

#include "local_db.hpp"
#include "local_db/sql.hpp"
#include "local_db/store.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/platform/text.hpp"

namespace kovalin::local_db {

using zu225_vavivavu::platform::result::fail;
namespace civil_time = zu225_vavivavu::platform::civil_time;
namespace text = zu225_vavivavu::platform::text;

namespace {

/// Stored JSON text that is not valid JSON reads as null, never as a failure.
json::Value parse_or_null(const std::optional<std::string>& text) {
  // An absent text gives the same null as an unreadable one, so callers can pass a nullable column
  // straight in and never handle an error.
  if (!text) return nullptr;
  auto parsed = json::parse(*text);
  return parsed ? std::move(*parsed) : json::Value(nullptr);
}

// Two digits with a leading zero, 5 giving "05". The remainder by 100 bounds the output to two
// characters, so it fits the buffer with its terminator whatever the argument.
std::string two(uint32_t v) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02u", v % 100);
  return buf;
}

}  // namespace

// A fresh random identifier as text. It serves as the primary handle of presets and history
// entries, chosen here before the insert so that the row can be read back by it.
std::string new_uuid_v4() {
  uuid_t raw;
  uuid_generate_random(raw);
  // The text form is 36 characters, 32 hex digits and 4 hyphens, plus the terminating zero that
  // uuid_unparse_lower writes.
  char out[37];
  uuid_unparse_lower(raw, out);
  return out;
}

// ---------------------------------------------------------------------------
// Settings

Result<std::optional<std::string>> get_setting(Connection& conn, std::string_view key) {
  // Three outcomes stay apart: a failure is an error, a missing key is an empty optional, and a
  // stored empty text is a present value. A NULL in the column counts as a failure, because a
  // plain std::string field does not accept NULL.
  std::string value;
  auto found = sql::query_row(conn, "SELECT value FROM app_settings WHERE key = ?1", {key}, value);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>(std::move(value));
}

// Writes the value whether or not the key exists. The conflict clause turns the insert into an
// update of the same row, which needs a uniqueness constraint on key; excluded.value is the value
// that the insert tried to store. Both paths stamp updated_at with SQLite's current UTC time.
Result<void> set_setting(Connection& conn, std::string_view key, std::string_view value) {
  auto done =
      sql::execute(conn,
                   "INSERT INTO app_settings (key, value, updated_at) VALUES (?1, ?2, "
                   "datetime('now')) ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
                   "updated_at = datetime('now')",
                   {key, value});
  if (!done) return fail(std::move(done.error()));
  return {};
}

// ---------------------------------------------------------------------------
// Presets

Result<std::vector<PresetRecord>> list_presets(Connection& conn) {
  auto stmt = sql::prepare(
      conn, "SELECT id, name, params, created_at FROM saved_strategies ORDER BY created_at DESC");
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<PresetRecord> out;
  for (;;) {
    auto row = stmt->step();
    // A failed step ends the whole listing with an error, unlike a row that steps well but does
    // not read, which is only left out below.
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    std::string id;
    std::string name;
    std::string params;
    std::string created_at;
    // One row with a NULL or a wrongly typed column must not hide the others, so it is skipped.
    // Params that are text but not valid JSON do not drop the row; they come out as null.
    if (!stmt->read(id, name, params, created_at)) continue;
    out.push_back(PresetRecord{std::move(created_at), std::move(id), std::move(name),
                               parse_or_null(params)});
  }
  return out;
}

// Refuses a new preset once the table holds kMaxPresets rows; nothing is evicted to make room,
// unlike the history. The returned record carries the caller's own params rather than a parse of
// the stored text.
Result<PresetRecord> create_preset(Connection& conn, std::string_view name,
                                   const json::Value& params) {
  auto count = sql::query_integer(conn, "SELECT COUNT(*) FROM saved_strategies");
  if (!count) return fail(std::move(count.error()));
  // With the limit already reached the insert would go one past it, hence the comparison includes
  // equality.
  if (*count >= kMaxPresets) {
    return fail("プリセットは最大" + std::to_string(kMaxPresets) + "件までです。");
  }
  const std::string id = new_uuid_v4();
  const std::string params_text = json::to_text(params);
  auto inserted =
      sql::execute(conn, "INSERT INTO saved_strategies (id, name, params) VALUES (?1, ?2, ?3)",
                   {id, name, params_text});
  if (!inserted) return fail(std::move(inserted.error()));
  // The insert gives no created_at, so the value comes from the table and has to be read back for
  // the record.
  std::string created_at;
  auto found = sql::query_row(conn, "SELECT created_at FROM saved_strategies WHERE id = ?1", {id},
                              created_at);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return fail("保存したプリセットを読み戻せませんでした");
  return PresetRecord{std::move(created_at), id, std::string(name), params};
}

// Replaces only params; name and created_at keep their values and are read back to fill the
// record. An empty result means that no preset has this id.
Result<std::optional<PresetRecord>> update_preset(Connection& conn, std::string_view id,
                                                  const json::Value& params) {
  const std::string params_text = json::to_text(params);
  auto changed = sql::execute(conn, "UPDATE saved_strategies SET params = ?1 WHERE id = ?2",
                              {params_text, id});
  if (!changed) return fail(std::move(changed.error()));
  // SQLite counts rows matched by the WHERE clause, even when the new value equals the old one.
  // Zero therefore means an unknown id, not an unchanged preset.
  if (*changed == 0) return std::optional<PresetRecord>();

  auto stmt = sql::prepare(
      conn, "SELECT id, name, params, created_at FROM saved_strategies WHERE id = ?1", {id});
  if (!stmt) return fail(std::move(stmt.error()));
  // A row that cannot be read back answers as not found, like a missing one.
  std::string got_id;
  std::string name;
  std::string stored;
  std::string created_at;
  auto row = stmt->next(got_id, name, stored, created_at);
  if (!row || !*row) return std::optional<PresetRecord>();
  return std::optional<PresetRecord>(PresetRecord{std::move(created_at), std::move(got_id),
                                                  std::move(name), parse_or_null(stored)});
}

// True when a row was removed, false for an unknown id, which is not an error.
Result<bool> delete_preset(Connection& conn, std::string_view id) {
  auto changed = sql::execute(conn, "DELETE FROM saved_strategies WHERE id = ?1", {id});
  if (!changed) return fail(std::move(changed.error()));
  return *changed > 0;
}

// Hands out params as the stored text, without parsing it. A row that does not read is an error
// here, whereas list_presets skips it and update_preset reports it as not found.
Result<std::optional<StoredPreset>> get_preset_by_id(Connection& conn, std::string_view id) {
  StoredPreset out;
  auto found = sql::query_row(
      conn, "SELECT id, name, params, created_at FROM saved_strategies WHERE id = ?1", {id},
      out.id, out.name, out.params, out.created_at);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return std::optional<StoredPreset>();
  return std::optional<StoredPreset>(std::move(out));
}

// ---------------------------------------------------------------------------
// Backtest history

Result<std::vector<HistoryRecord>> list_history(Connection& conn) {
  auto stmt = sql::prepare(conn,
                           "SELECT id, auto_label, memo, favorite, params, stats_all, stats_long, "
                           "stats_short, monthly_stats, hourly_stats, mfe_mae, created_at FROM "
                           "backtest_history ORDER BY created_at DESC");
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<HistoryRecord> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    HistoryRecord r;
    std::string created_at;
    // The column numbers follow the order of the SELECT list: 0 to 3 are read in one go, 4 to 10
    // hold JSON and are read below, and 11 is created_at. Inserting a column in the middle of the
    // list shifts all later numbers. A row whose plain columns do not read is skipped.
    if (!stmt->read(r.id, r.auto_label, r.memo, r.favorite) ||
        !stmt->read_column(11, created_at)) {
      continue;
    }
    // NULL, a value that is not text and text that is not JSON all become null, so damaged
    // statistics never cost the entry itself. It reads the statement's current row and so must be
    // called before the next step.
    const auto json_column = [&](int column) {
      auto text = stmt->optional_text(column);
      return text ? parse_or_null(*text) : json::Value(nullptr);
    };
    r.created_at = to_iso_utc(created_at);
    r.hourly_stats = json_column(9);
    r.mfe_mae = json_column(10);
    r.monthly_stats = json_column(8);
    r.params = json_column(4);
    r.stats_all = json_column(5);
    r.stats_long = json_column(6);
    r.stats_short = json_column(7);
    out.push_back(std::move(r));
  }
  return out;
}

// Stores a backtest result as a new history entry, evicting the oldest entry that is not a
// favourite when the table is full. The members are turned into text before the transaction
// starts, so only database work happens inside it.
Result<HistoryRecord> create_history(Connection& conn, const json::Value& result) {
  // A result that is not an object acts like an object without members. The pointers refer into
  // result and are not owned.
  const auto member = [&](std::string_view key) -> const json::Value* {
    return result.is_object() ? result.find(key) : nullptr;
  };
  // A missing member is stored as the JSON text "null", so these columns always receive a text.
  const auto required_text = [&](std::string_view key) {
    const json::Value* v = member(key);
    return v != nullptr ? json::to_text(*v) : std::string("null");
  };
  // A missing member becomes SQL NULL here, while a member present with a JSON null is stored as
  // the text "null". Both read back as null in list_history.
  const auto optional_text = [&](std::string_view key) -> std::optional<std::string> {
    const json::Value* v = member(key);
    if (v == nullptr) return std::nullopt;
    return json::to_text(*v);
  };
  const auto value_of = [&](std::string_view key) {
    const json::Value* v = member(key);
    return v != nullptr ? *v : json::Value(nullptr);
  };

  const json::Value* label_value = member("auto_label");
  // A label that is absent or not a string is stored as an empty text instead of failing the save.
  const std::string auto_label = label_value != nullptr && label_value->is_string()
                                     ? *label_value->as_string()
                                     : std::string();
  const std::string id = new_uuid_v4();
  const std::string params = required_text("params");
  const std::string stats_all = required_text("stats_all");
  const std::string stats_long = required_text("stats_long");
  const std::string stats_short = required_text("stats_short");
  const auto monthly = optional_text("monthly_stats");
  const auto hourly = optional_text("hourly_stats");
  const auto mfe_mae = optional_text("mfe_mae");

  // The count, the making of room and the insert belong together: an insert
  // that fails after the oldest entry was deleted must not lose that entry.
  auto created_at = sql::transaction(conn, sql::Begin::Deferred, [&]() -> Result<std::string> {
    auto count = sql::query_integer(conn, "SELECT COUNT(*) FROM backtest_history");
    if (!count) return fail(std::move(count.error()));
    // One eviction makes room for one insert, so a table at the limit stays at the limit. It does
    // not shrink a table that is already above it.
    if (*count >= kMaxHistory) {
      auto deleted = sql::execute(conn,
                                  "DELETE FROM backtest_history WHERE id = (SELECT id FROM "
                                  "backtest_history WHERE favorite = 0 ORDER BY created_at ASC "
                                  "LIMIT 1)");
      if (!deleted) return fail(std::move(deleted.error()));
      // Nothing deleted means that no row has favorite = 0. Failing here leaves through the
      // transaction, which undoes its work, and the favourites stay untouched.
      if (*deleted == 0) {
        return fail("検証履歴が上限の" + std::to_string(kMaxHistory) +
                    "件に達しており、すべてお気に入りのため自動削除できません。"
                    "不要なお気に入りを解除してから保存してください。");
      }
    }
    auto inserted = sql::execute(
        conn,
        "INSERT INTO backtest_history (id, auto_label, params, stats_all, stats_long, "
        "stats_short, monthly_stats, hourly_stats, mfe_mae) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
        "?8, ?9)",
        {id, auto_label, params, stats_all, stats_long, stats_short, sql::text_or_null(monthly),
         sql::text_or_null(hourly), sql::text_or_null(mfe_mae)});
    if (!inserted) return fail(std::move(inserted.error()));
    std::string stored_at;
    auto found = sql::query_row(conn, "SELECT created_at FROM backtest_history WHERE id = ?1",
                                {id}, stored_at);
    if (!found) return fail(std::move(found.error()));
    if (!*found) return fail("保存した検証履歴を読み戻せませんでした");
    return stored_at;
  });
  if (!created_at) return fail(std::move(created_at.error()));

  // The record is built from the input instead of a second read of the row; only created_at comes
  // from the database. The insert names neither memo nor favorite, so the values here rest on the
  // table's defaults for them.
  HistoryRecord r;
  r.auto_label = auto_label;
  r.created_at = to_iso_utc(*created_at);
  r.favorite = false;
  r.hourly_stats = value_of("hourly_stats");
  r.id = id;
  r.mfe_mae = value_of("mfe_mae");
  r.monthly_stats = value_of("monthly_stats");
  r.params = value_of("params");
  r.stats_all = value_of("stats_all");
  r.stats_long = value_of("stats_long");
  r.stats_short = value_of("stats_short");
  return r;
}

// Flips the flag inside SQL, 0 to 1 and any other number to 0, then reads the new state back. An
// empty optional means that the id is unknown.
Result<std::optional<bool>> toggle_favorite(Connection& conn, std::string_view id) {
  auto changed =
      sql::execute(conn, "UPDATE backtest_history SET favorite = NOT favorite WHERE id = ?1", {id});
  if (!changed) return fail(std::move(changed.error()));
  if (*changed == 0) return std::optional<bool>();
  auto value =
      sql::query_integer(conn, "SELECT favorite FROM backtest_history WHERE id = ?1", {id});
  if (!value) return fail(std::move(value.error()));
  return std::optional<bool>(*value != 0);
}

Result<bool> update_memo(Connection& conn, std::string_view id, std::string_view memo) {
  auto changed =
      sql::execute(conn, "UPDATE backtest_history SET memo = ?1 WHERE id = ?2", {memo, id});
  if (!changed) return fail(std::move(changed.error()));
  return *changed > 0;
}

Result<bool> delete_history(Connection& conn, std::string_view id) {
  auto changed = sql::execute(conn, "DELETE FROM backtest_history WHERE id = ?1", {id});
  if (!changed) return fail(std::move(changed.error()));
  return *changed > 0;
}

// Deletes all given entries or, on a failure, none of them, and returns how many rows went.
// Unknown ids add nothing, and an id given twice counts once, since its row is already gone or
// matches the same list only once.
Result<int64_t> bulk_delete_history(Connection& conn, const std::vector<std::string>& ids) {
  if (ids.empty()) return int64_t{0};
  return sql::transaction(conn, sql::Begin::Deferred, [&]() -> Result<int64_t> {
    int64_t total = 0;
    std::vector<sql::Param> params;
    // A statement takes a limited number of parameters, so the ids go in groups of at most
    // kDeleteChunk. Full groups produce identical text and can reuse the cached statement; only a
    // shorter last group needs another.
    for (size_t start = 0; start < ids.size(); start += kDeleteChunk) {
      const size_t n = std::min(kDeleteChunk, ids.size() - start);
      std::string statement = "DELETE FROM backtest_history WHERE id IN (";
      params.clear();
      // Three ids give "IN (?1,?2,?3)". Only the placeholders enter the text, and the ids
      // themselves are bound. The views point into ids, which outlives the call to execute.
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) statement += ',';
        statement += '?';
        statement += std::to_string(i + 1);
        params.emplace_back(std::string_view(ids[start + i]));
      }
      statement += ')';
      auto deleted = sql::execute(conn, statement, params);
      if (!deleted) return fail(std::move(deleted.error()));
      total += *deleted;
    }
    return total;
  });
}

// ---------------------------------------------------------------------------
// Times

std::string to_iso_utc(std::string_view stored) {
  // Turns SQLite's "2024-01-02 03:04:05" into "2024-01-02T03:04:05Z". Text that already names its
  // zone is returned with only the outer white space removed, so applying this twice changes
  // nothing more.
  const std::string_view s = text::trim_white_space(stored);
  if (!s.empty() && s.back() == 'Z') return std::string(s);
  // More than five characters means at least six bytes, which keeps the subtraction below from
  // wrapping around.
  if (text::scalar_count(s) > 5) {
    const std::string_view tail = s.substr(s.size() - 6);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // Matches an offset such as "+09:00". The colon tells it from the end of a bare date:
    // "2024-01-02" ends in "-01-02", which has a hyphen there and so still gets its Z.
    if ((tail[0] == '+' || tail[0] == '-') && digit(tail[1]) && digit(tail[2]) && tail[3] == ':' &&
        digit(tail[4]) && digit(tail[5])) {
      return std::string(s);
    }
  }
  std::string out(s);
  for (char& c : out) {
    if (c == ' ') c = 'T';
  }
  out += 'Z';
  return out;
}

// The current UTC time with an explicit "+00:00" and a fraction of 0, 3, 6 or 9 digits, the
// shortest of these that loses nothing.
std::string now_iso() {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  int64_t seconds = since / 1'000'000'000;
  int64_t nanos = since % 1'000'000'000;
  // Division truncates toward zero, so a clock before 1970 leaves a negative remainder. Minus 1 ns
  // gives 0 s and -1 ns, which becomes -1 s and 999,999,999 ns.
  if (nanos < 0) nanos += 1'000'000'000, seconds -= 1;
  const civil_time::DateTime t = civil_time::from_unix_seconds(seconds);
  std::string out = civil_time::format_date(t.date) + 'T' + two(t.hour) + ':' + two(t.minute) +
                    ':' + two(t.second);
  if (nanos != 0) {
    char digits[16];
    // The zero padding keeps the place value: 5,000,000 ns prints as "005000000" and is cut to
    // ".005". With 120,500,000 ns six digits remain, ".120500".
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(nanos));
    size_t keep = 9;
    if (nanos % 1'000'000 == 0)
      keep = 3;
    else if (nanos % 1'000 == 0)
      keep = 6;
    out += '.';
    out.append(digits, keep);
  }
  out += "+00:00";
  return out;
}

// Formats a Unix time as Japan time to the minute, or returns the plain number when the date falls
// outside the range that can be shown.
std::string format_timestamp_jst_pub(int64_t unix_seconds) {
  // Japan-time years 0000..9999, the range the four-digit form can show.
  static const int64_t first =
      civil_time::days_since_epoch(civil_time::Date{0, 1, 1}) * civil_time::kSecondsPerDay;
  static const int64_t last = (civil_time::days_since_epoch(civil_time::Date{9999, 12, 31}) + 1) *
                                  civil_time::kSecondsPerDay -
                              1;
  // Tested before the addition, because signed overflow is undefined behaviour.
  if (unix_seconds > std::numeric_limits<int64_t>::max() - civil_time::kJstOffsetSeconds) {
    return std::to_string(unix_seconds);
  }
  // Serves only the range test, whose bounds are in local seconds. The conversion below takes the
  // unshifted time and applies the offset itself.
  const int64_t local = unix_seconds + civil_time::kJstOffsetSeconds;
  if (local < first || local > last) return std::to_string(unix_seconds);
  return civil_time::format_date_time_minute(civil_time::jst_from_unix_seconds(unix_seconds));
}

}  // namespace kovalin::local_db
