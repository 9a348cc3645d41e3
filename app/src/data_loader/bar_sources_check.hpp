#pragma once
// The two start-up checks that keep the bar_sources table of local.db in step
// with de225d_1m.bin: the one-time fill of an empty table, and the
// reconcile that rebuilds a table which disagrees with the bar file, unless
// the user's own bars are recorded in it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "local_db.hpp"
#include "local_db/bar_sources.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin::data_loader {

/// The batch of the bars a database had before it kept provenance.
inline constexpr std::string_view kInitialBundledBatch = "initial_bundled";
/// Shown to the user while the table disagrees with the bar file and holds
/// user bars.
inline constexpr std::string_view kUserDataConflictMessage =
    "データ本体と取込管理情報が一致していません。ユーザー取込データがあるため自動修復できません。"
    "サポートへ連絡してください。";

struct ReconcileOutcome {
  /// The table agreed with the bars; nothing was done.
  struct Consistent {
    friend bool operator==(const Consistent&, const Consistent&) = default;
  };
  /// Every bar was registered anew as official data of one batch.
  struct Rebuilt {
    std::string batch_id;
    uint64_t bar_count = 0;
    friend bool operator==(const Rebuilt&, const Rebuilt&) = default;
  };
  /// The table disagrees and holds user rows; it was left as it is.
  struct UserDataConflict {
    std::string message;
    friend bool operator==(const UserDataConflict&, const UserDataConflict&) = default;
  };

  std::variant<Consistent, Rebuilt, UserDataConflict> value;

  friend bool operator==(const ReconcileOutcome&, const ReconcileOutcome&) = default;
};

/// What the start-up's checks of one connection learned of the table,
/// handed from the fill to the reconcile: the count the fill read, when it
/// left the table as it was.
struct SeenSources {
  std::optional<local_db::bar_sources::Count> count;
};

/// Fills an empty bar_sources table with every bar of `bars` as official
/// data of the batch "initial_bundled". A table with rows is left alone.
zu225_vavivavu::platform::result::Result<void> migrate_bar_sources_if_needed(
    local_db::Connection& conn, const zu225_vavivavu::models::market_data::Bars1mCache& bars);
/// The same, keeping in `seen` what it counted.
zu225_vavivavu::platform::result::Result<void> migrate_bar_sources_if_needed(
    local_db::Connection& conn, const zu225_vavivavu::models::market_data::Bars1mCache& bars,
    SeenSources& seen);

/// Compares the table's row count and first and last time with `bars`; on a
/// mismatch without user rows, replaces the table and every batch by one
/// official batch named after `data_version` ("provider_update_YYYY-MM", or
/// "initial_bundled" for any other version), in one transaction.
zu225_vavivavu::platform::result::Result<ReconcileOutcome> reconcile_official_bar_sources(
    local_db::Connection& conn, const zu225_vavivavu::models::market_data::Bars1mCache& bars,
    std::string_view data_version);
/// The same, taking the row count over from `seen` when no row can have
/// changed since it was read on this connection: the same decisions
/// without counting the table twice.
zu225_vavivavu::platform::result::Result<ReconcileOutcome> reconcile_official_bar_sources(
    local_db::Connection& conn, const zu225_vavivavu::models::market_data::Bars1mCache& bars,
    std::string_view data_version, const SeenSources& seen);

}  // namespace kovalin::data_loader
