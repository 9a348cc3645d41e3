/*
 * Registers the 1-minute bars held in memory in the database's bar_sources table and keeps that
 * table in step with them. The migration fills an empty table with a row per bar under one
 * official batch; the reconcile then compares the table with the cache and rebuilds it on a
 * difference, unless user rows are present. The migration runs first and can hand its row count
 * over in SeenSources, which spares the reconcile a count of its own. Both take bars in ascending
 * time order.
 */
#include "data_loader/bar_sources_check.hpp"

#include <chrono>
#include <cstdio>
#include <vector>

#include "app_logging.hpp"
#include "local_db/sql.hpp"
#include "local_db/store.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace kovalin::data_loader {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace sql = local_db::sql;
using zu225_vavivavu::models::market_data::Bars1mCache;
using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::platform::result::fail;
using zu225_vavivavu::platform::result::Result;

namespace {

std::shared_ptr<spdlog::logger> log() {
  return app_logging::logger("kovalin::data_loader");
}

// Used both for the rows written and for the ends compared later; a different conversion on one
// side would make a matching table look stale.
int64_t bar_time(const OhlcBar& bar) {
  return ct::to_unix_seconds(bar.datetime);
}

/// The current UTC time as "%Y-%m-%d %H:%M:%S".
std::string utc_now_text() {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const ct::DateTime t = ct::from_unix_seconds(now);
  char seconds[4];
  // The shared formatter stops at the minute, so the seconds are appended here. Four chars hold
  // the colon, two digits and the terminator: 7 gives ":07".
  std::snprintf(seconds, sizeof seconds, ":%02u", t.second);
  return ct::format_date_time_minute(t) + seconds;
}

/// The batch row for all of `bars` (not empty) as official data.
local_db::DataBatch official_batch(const Bars1mCache& bars, std::string id, std::string notes) {
  local_db::DataBatch b;
  // Copied before the next line moves the id away; the other way round the label would be taken
  // from a moved-from string.
  b.label = id;
  b.id = std::move(id);
  b.source = std::string(local_db::kSourceOfficial);
  b.start_datetime = local_db::format_timestamp_jst_pub(bar_time(bars.bars.front()));
  b.end_datetime = local_db::format_timestamp_jst_pub(bar_time(bars.bars.back()));
  b.bar_count = static_cast<int64_t>(bars.size());
  b.imported_at = utc_now_text();
  b.notes = std::move(notes);
  return b;
}

// Tests the shape only: "2024-05" passes, "2024-5" fails on its length, and the month's range is
// not looked at. The length test comes first, so the indexing stays inside the text.
bool is_year_month(std::string_view v) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.size() == 7 && digit(v[0]) && digit(v[1]) && digit(v[2]) && digit(v[3]) && v[4] == '-' &&
         digit(v[5]) && digit(v[6]);
}

// "2024-05" gives "provider_update_2024-05"; other text, empty included, gives the same id the
// migration uses.
std::string reconcile_batch_id(std::string_view data_version) {
  if (is_year_month(data_version)) return "provider_update_" + std::string(data_version);
  return std::string(kInitialBundledBatch);
}

}  // namespace

Result<void> migrate_bar_sources_if_needed(local_db::Connection& conn, const Bars1mCache& bars) {
  SeenSources seen;
  return migrate_bar_sources_if_needed(conn, bars, seen);
}

Result<void> migrate_bar_sources_if_needed(local_db::Connection& conn, const Bars1mCache& bars,
                                           SeenSources& seen) {
  // Cleared first, so a failed count or a migration that adds rows leaves no outdated number
  // behind; the reconcile then counts for itself.
  seen.count.reset();
  auto count = local_db::bar_sources::count(conn);
  if (!count) return fail(std::move(count.error()));
  // A single row is enough to skip the migration. Whether the rows match the cache is left to the
  // reconcile.
  if (count->rows > 0) {
    log()->info("bar_sources already populated ({} rows), skipping migration", count->rows);
    seen.count = *count;
    return {};
  }
  if (bars.empty()) {
    log()->info("No bars in cache, skipping bar_sources migration");
    return {};
  }
  log()->info("Migrating {} bars to bar_sources (initial_bundled)...", bars.size());

  const local_db::DataBatch batch =
      official_batch(bars, std::string(kInitialBundledBatch), "Migration from existing .bin data");
  if (auto inserted = local_db::insert_batch(conn, batch); !inserted) return inserted;

  std::vector<local_db::BarSourceRow> rows;
  rows.reserve(bars.size());
  for (const OhlcBar& bar : bars.bars) {
    rows.push_back(
        {bar_time(bar), std::string(local_db::kSourceOfficial), std::string(kInitialBundledBatch)});
  }
  // Should this fail, the batch row stays; the reconcile of this same start
  // rebuilds the table, which removes it.
  if (auto written = local_db::upsert_bar_sources(conn, rows); !written) return written;

  log()->info("bar_sources migration complete: {} bars registered as official/initial_bundled",
              bars.size());
  return {};
}

Result<ReconcileOutcome> reconcile_official_bar_sources(local_db::Connection& conn,
                                                        const Bars1mCache& bars,
                                                        std::string_view data_version) {
  return reconcile_official_bar_sources(conn, bars, data_version, SeenSources{});
}

Result<ReconcileOutcome> reconcile_official_bar_sources(local_db::Connection& conn,
                                                        const Bars1mCache& bars,
                                                        std::string_view data_version,
                                                        const SeenSources& seen) {
  // An empty cache is no evidence against the table: its rows are kept and the database is not
  // even read.
  if (bars.empty()) return ReconcileOutcome{ReconcileOutcome::Consistent{}};

  auto n = seen.count ? local_db::bar_sources::rows_now(conn, *seen.count)
                      : local_db::count_bar_sources(conn);
  if (!n) return fail(std::move(n.error()));
  auto minmax = local_db::bar_sources_minmax(conn);
  if (!minmax) return fail(std::move(minmax.error()));

  const int64_t first = bar_time(bars.bars.front());
  const int64_t last = bar_time(bars.bars.back());
  const auto len = static_cast<int64_t>(bars.size());
  // Row count and both end times stand for the whole table; times in between are not compared.
  // Cached times 60, 120, 180 against rows 60, 180 share both ends but differ by count, 3 to 2.
  // Without a minimum and maximum the test fails before they are read.
  if (*minmax && (*minmax)->first == first && *n == len && (*minmax)->second == last) {
    return ReconcileOutcome{ReconcileOutcome::Consistent{}};
  }

  auto users = local_db::count_user_bar_sources(conn);
  if (!users) return fail(std::move(users.error()));
  // The rebuild deletes every row, so one user row is enough to stop it. The conflict is returned
  // as an outcome, not an error, with nothing written.
  if (*users > 0) {
    log()->warn(
        "bar_sources stale with user data: user_count={}, db_count={}, cache_len={} -> "
        "auto-repair skipped",
        *users, *n, bars.size());
    return ReconcileOutcome{
        ReconcileOutcome::UserDataConflict{std::string(kUserDataConflictMessage)}};
  }

  const std::string batch_id = reconcile_batch_id(data_version);
  const local_db::DataBatch batch =
      official_batch(bars, batch_id, "auto-reconciled from current de225d_1m.bin");
  log()->warn(
      "bar_sources stale (official-only): db_count={}, cache_len={} -> rebuilding as "
      "official/{}",
      *n, bars.size(), batch_id);

  std::vector<int64_t> times;
  times.reserve(bars.size());
  for (const OhlcBar& bar : bars.bars) times.push_back(bar_time(bar));
  // The deletes and inserts belong together: stopping between them would leave the bars without
  // rows or without their batch.
  auto rebuilt = sql::transaction(conn, sql::Begin::Deferred, [&]() -> Result<void> {
    if (auto r = local_db::delete_all_bar_sources(conn); !r) return fail(std::move(r.error()));
    // User batches left without bars go too: afterwards the list holds the
    // one batch the bars belong to.
    if (auto r = local_db::delete_all_batches(conn); !r) return fail(std::move(r.error()));
    // The id may equal that of a batch already stored, such as the migration's, so the insert has
    // to follow the deletion of the batches.
    if (auto r = local_db::insert_batch(conn, batch); !r) return r;
    return local_db::upsert_bar_sources(conn, times, local_db::kSourceOfficial, batch_id);
  });
  if (!rebuilt) return fail(std::move(rebuilt.error()));

  log()->info("bar_sources reconcile complete: {} bars registered as official/{}", bars.size(),
              batch_id);
  return ReconcileOutcome{ReconcileOutcome::Rebuilt{batch_id, static_cast<uint64_t>(bars.size())}};
}

}  // namespace kovalin::data_loader
