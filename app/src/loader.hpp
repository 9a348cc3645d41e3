#pragma once
// The loading half of the loader thread: everything slow of start-up, done
// away from the main thread while the splash window is up. It settles the
// folders and the database, applies a staged data pack, checks the front
// end, and loads and repairs the market data; then it hands the values the
// shared state is built from to the serving half.
//
// Start-up never stops on a data problem: a step that fails is logged and
// loading goes on with empty or default data. Only a database that cannot
// be opened, or no thread for the front-end check, ends it.
//
// Log target: "kovalin".

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data_loader.hpp"
#include "data_update.hpp"
#include "data_update/pending_apply.hpp"
#include "local_db.hpp"
#include "local_state.hpp"
#include "platform/stop_signals.hpp"
#include "platform/shell.hpp"
#include "updater.hpp"
#include "updater/frontend_check.hpp"
#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/models/visible_range.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin::loader {

template <class T>
using Result = zu225_vavivavu::platform::result::Result<T>;
using zu225_vavivavu::models::market_data::Bars1mCache;
using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::models::market_data::SessionBoundaryRow;
using zu225_vavivavu::models::visible_range::VisibleStart;

/// The instrument folder and the instrument id of the shared state, whatever
/// manifest.json says.
inline constexpr std::string_view kInstrument = "zi225";

/// The pre-aggregated timeframes, in minutes, in the order they are loaded.
inline constexpr std::array<uint32_t, 11> kTfTimeframes = {2,  3,  5,   7,   10,  15,
                                                           30, 60, 120, 240, 1440};

inline constexpr std::string_view kStartupErrorTitle = "Kovalin - 起動エラー";
inline constexpr std::string_view kDataUpdateTitle = "Kovalin - データ更新";

/// `instrument_dir`/de225d_{minutes}m.bin.
std::filesystem::path tf_file(const std::filesystem::path& instrument_dir, uint32_t minutes);

/// Brings the eleven timeframe files in `instrument_dir` into line with
/// `bars_1m`. Only a file whose stamp says it was built from the first bars
/// of `bars_1m` as they are now is looked at: it is kept when it still
/// matches and extended when only new parent bars follow. Any other (or
/// every one, after a warm-up join or under an older rule version) is
/// rebuilt from the minute bars and saved. The stamps are then those of
/// `bars_1m` for every file written or kept.
/// After a full rebuild that saved all eleven, `meta` gets the current rule
/// version, written to data_meta.json only when `meta_from_file`. Without
/// minute bars no timeframe gets an entry.
local_state::TfMap load_timeframe_caches(const std::filesystem::path& instrument_dir,
                                         const Bars1mCache& bars_1m, bool warmup_joined,
                                         data_loader::DataMeta& meta, bool meta_from_file);

/// The data-pack and update steps loading calls; tests replace them.
struct Services {
  std::function<std::optional<data_update::LastApplyResult>(
      local_db::Connection&, const std::filesystem::path&, const std::filesystem::path&,
      const std::filesystem::path&)>
      apply_pending_update = [](local_db::Connection& conn, const std::filesystem::path& root,
                                const std::filesystem::path& instrument_dir,
                                const std::filesystem::path& app_state_dir) {
        return data_update::apply_pending_update(conn, root, instrument_dir, app_state_dir);
      };
  std::function<updater::UpdateStatus(const std::filesystem::path&)> check_and_apply =
      [](const std::filesystem::path& frontend_dir) {
        return updater::check_and_apply(frontend_dir);
      };
  std::function<void(const std::filesystem::path&, const std::filesystem::path&, bool)>
      finalize_repair_backups = [](const std::filesystem::path& app_state_dir,
                                   const std::filesystem::path& market_root, bool data_valid) {
        data_update::finalize_repair_backups_if_ready(app_state_dir, market_root, data_valid);
        data_update::prune_backups_if_ready(app_state_dir, market_root, data_valid);
      };
  /// The front end's development build; while it exists, no update check is
  /// made.
  std::filesystem::path dev_frontend_dir = default_dev_frontend_dir();
  /// Whether the process was asked to stop; looked at between the steps, so
  /// that a stop during loading waits only for the step in progress (its
  /// writes finish) and not for the rest.
  std::function<bool()> stop_requested = [] {
    return platform::stop_signals::requested().has_value();
  };

  /// "../frontend/out" under the program's source folder at build time.
  static std::filesystem::path default_dev_frontend_dir();
};

/// What the serving half builds the shared state from.
struct LoadedData {
  std::filesystem::path market_root_dir;
  /// The market-data root joined with kInstrument.
  std::filesystem::path instrument_dir;
  std::string instrument_id = std::string(kInstrument);
  std::filesystem::path app_state_dir;
  /// The connection the shared state holds.
  local_db::Connection db;
  std::optional<data_update::LastApplyResult> last_apply_result;
  updater::UpdateStatus update_status;
  data_loader::DataAvailability availability;
  /// After the warm-up join.
  Bars1mCache bars_1m;
  /// The rows in use after the session check.
  std::vector<SessionBoundaryRow> sessions;
  /// The text shown while the bar provenance cannot be repaired.
  std::optional<std::string> integrity_warning;
  /// With the rule version the timeframe step may have set.
  data_loader::DataMeta meta;
  local_state::TfMap tf_cache;
  zu225_vavivavu::engine::bars_1s::SharedBars1sSource bars_1s;
  std::optional<VisibleStart> visible_start;
  /// Taken before the manifest is read; the whole load is timed from it.
  std::chrono::steady_clock::time_point started;
  /// Why a market-data write cut short could be neither finished nor
  /// undone; the data may then disagree, and no write may add to that.
  std::optional<std::string> write_recovery_failure = {};
};

/// The failure text of a load that ended because the process was asked to
/// stop (Services::stop_requested).
inline constexpr std::string_view kStoppedWhileLoading = "stop requested while loading";

/// Runs the loading steps in their order with `shell` as the application
/// handle. After a stop request, seen between two steps, loading ends early
/// with a Cancelled error whose text is kStoppedWhileLoading.
Result<LoadedData> load_data(platform::shell::Shell& shell, const Services& services = {});

/// load_data() on the loader thread. When loading ends early (or an
/// exception escapes it), records the failure as a panic, shows it in the
/// start-up error box and ends the process with code 1; after a stop
/// request it asks the app to exit with code 0 instead, with no box.
/// Nothing comes back then except from a stand-in shell.
std::optional<LoadedData> load_or_exit(platform::shell::Shell& shell,
                                       const Services& services = {});

}  // namespace kovalin::loader
