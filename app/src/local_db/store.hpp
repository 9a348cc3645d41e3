#pragma once
// The settings, the saved presets, the backtest history and the times
// they are stored with.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_db.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"

namespace kovalin::local_db {

namespace json = zu225_vavivavu::platform::json;

// Settings

/// The value stored under `key`, or nothing.
Result<std::optional<std::string>> get_setting(Connection& conn, std::string_view key);
/// Inserts or replaces the value; `updated_at` becomes the current UTC time.
Result<void> set_setting(Connection& conn, std::string_view key, std::string_view value);

// Presets

inline constexpr int64_t kMaxPresets = 100;

/// A saved preset as handed out; members in ascending key order.
struct PresetRecord {
  /// As stored: UTC "YYYY-MM-DD HH:MM:SS".
  std::string created_at;
  std::string id;
  std::string name;
  /// The parsed stored text; null when it is not valid JSON.
  json::Value params;
};

/// The four stored texts of a preset, unparsed.
struct StoredPreset {
  std::string id;
  std::string name;
  std::string params;
  std::string created_at;
};

/// Newest first; a row whose columns are not all texts is left out.
Result<std::vector<PresetRecord>> list_presets(Connection& conn);
/// Fails with "プリセットは最大100件までです。" when 100 presets exist.
Result<PresetRecord> create_preset(Connection& conn, std::string_view name,
                                   const json::Value& params);
/// Replaces the parameters; nothing when no preset has that id.
Result<std::optional<PresetRecord>> update_preset(Connection& conn, std::string_view id,
                                                  const json::Value& params);
/// True when a preset was deleted.
Result<bool> delete_preset(Connection& conn, std::string_view id);
Result<std::optional<StoredPreset>> get_preset_by_id(Connection& conn, std::string_view id);

// Backtest history

inline constexpr int64_t kMaxHistory = 5000;
/// Ids bound to one DELETE statement of the bulk delete.
inline constexpr size_t kDeleteChunk = 500;

/// A saved backtest run as handed out; members in ascending key order. The
/// JSON members are null for SQL NULL or stored text that is not valid JSON.
struct HistoryRecord {
  std::string auto_label;
  /// ISO form: "2026-01-05T03:04:05Z".
  std::string created_at;
  bool favorite = false;
  json::Value hourly_stats;
  std::string id;
  std::string memo;
  json::Value mfe_mae;
  json::Value monthly_stats;
  json::Value params;
  json::Value stats_all;
  json::Value stats_long;
  json::Value stats_short;
};

/// Newest first; a row whose id, label, memo, flag or time cannot be read is
/// left out.
Result<std::vector<HistoryRecord>> list_history(Connection& conn);
/// Saves a result object as posted by the front end. With 5,000 entries the
/// oldest non-favourite is deleted first, in the same transaction; when all
/// are favourites nothing is stored and the Japanese limit message is returned.
Result<HistoryRecord> create_history(Connection& conn, const json::Value& result);
/// The new flag, or nothing when no entry has that id.
Result<std::optional<bool>> toggle_favorite(Connection& conn, std::string_view id);
/// True when an entry changed.
Result<bool> update_memo(Connection& conn, std::string_view id, std::string_view memo);
/// True when an entry was deleted (favourites too).
Result<bool> delete_history(Connection& conn, std::string_view id);
/// Deletes the entries in one transaction, at most 500 ids per statement;
/// all or none. Returns the number deleted.
Result<int64_t> bulk_delete_history(Connection& conn, const std::vector<std::string>& ids);

// Times

/// A stored UTC time in ISO form: "2026-01-05 03:04:05" becomes
/// "2026-01-05T03:04:05Z"; a text that already ends in "Z" or a numeric offset
/// comes back unchanged (trimmed of white space).
std::string to_iso_utc(std::string_view stored);
/// The current UTC time, RFC 3339 with "+00:00" and the fewest of 0, 3, 6 or 9
/// fraction digits that show the clock's value exactly.
std::string now_iso();
/// The instant in Japan time as "%Y-%m-%d %H:%M"; the number itself in decimal
/// when its Japan-time year lies outside 0000..9999.
std::string format_timestamp_jst_pub(int64_t unix_seconds);

/// A random UUID version 4 in lower-case hyphenated form.
std::string new_uuid_v4();

}  // namespace kovalin::local_db

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::local_db::PresetRecord> {
  using T = kovalin::local_db::PresetRecord;
  static constexpr std::string_view name = "PresetRecord";
  static constexpr auto fields =
      json::fields(json::required("created_at", &T::created_at), json::required("id", &T::id),
                   json::required("name", &T::name), json::required("params", &T::params));
};

template <>
struct Record<kovalin::local_db::HistoryRecord> {
  using T = kovalin::local_db::HistoryRecord;
  static constexpr std::string_view name = "HistoryRecord";
  static constexpr auto fields = json::fields(
      json::required("auto_label", &T::auto_label), json::required("created_at", &T::created_at),
      json::required("favorite", &T::favorite), json::required("hourly_stats", &T::hourly_stats),
      json::required("id", &T::id), json::required("memo", &T::memo),
      json::required("mfe_mae", &T::mfe_mae), json::required("monthly_stats", &T::monthly_stats),
      json::required("params", &T::params), json::required("stats_all", &T::stats_all),
      json::required("stats_long", &T::stats_long),
      json::required("stats_short", &T::stats_short));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<kovalin::local_db::PresetRecord>;
extern template struct Compiled<kovalin::local_db::HistoryRecord>;

}  // namespace zu225_vavivavu::platform::json
