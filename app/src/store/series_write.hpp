#pragma once
// Replacing the whole 1-minute series of the instrument folder as one
// market-data write: the 1-minute file, its sessions and data_meta.json
// staged, the database change in the write's commit, then the timeframe
// files and their stamps, then the data in memory. A crash or a failure
// before the commit leaves the files and local.db as they were; after it,
// the next start finishes the write.
//
// Log target: "kovalin::series_write".

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "data_loader/meta.hpp"
#include "local_db.hpp"
#include "local_state.hpp"
#include "store/market_write.hpp"
#include "zu225_vavivavu/models/market_data.hpp"

namespace kovalin::store::series_write {

using zu225_vavivavu::models::market_data::OhlcBar;

/// The answer's prefix for a write whose files the next start puts in place.
inline constexpr std::string_view kPlaceError =
    "データファイル置き換えエラー（再起動で完了します）: ";

/// The step a replacement failed at, for the caller's own wording.
enum class Step {
  /// Writing the staged 1-minute file.
  Bars,
  /// Writing the staged session file.
  Sessions,
  /// Writing the staged data_meta.json.
  Meta,
  /// The database change, or the write's record: nothing was changed.
  Database,
  /// The database change committed but the files could not all be put in
  /// place: writes are refused until the next start, which finishes it.
  Place,
};

struct Error {
  Step step = Step::Database;
  /// The failing part's own text; the database change's text as it gave it.
  std::string message;
};

/// The new whole series and what goes with it.
struct Replacement {
  /// The new 1-minute series, in time order.
  std::vector<OhlcBar> bars;
  /// The caller has written the 1-minute file and the session file to
  /// `write.stage()` of their targets already (from `bars`).
  bool files_staged = false;
  /// The new data_meta.json, and the state's metadata after the commit.
  data_loader::DataMeta meta;
  /// The database part, run inside the commit's transaction; its error text
  /// comes back as the Database step's message.
  std::function<std::expected<void, std::string>(local_db::Connection&)> change;
  /// The logger a timeframe file that fails to write is reported on.
  std::string log_target = "kovalin::series_write";
};

struct Replaced {
  /// The bars of the new series.
  uint64_t bars = 0;
  /// Every timeframe file was written (and stamped).
  bool all_timeframes_saved = true;
  /// Milliseconds of each part, for the callers' timing logs.
  int64_t bars_ms = 0;
  int64_t sessions_ms = 0;
  int64_t commit_ms = 0;
  int64_t cache_ms = 0;
  int64_t tf_ms = 0;
  int64_t swap_ms = 0;
  /// "{minutes}m:{ms}ms" per timeframe, sorted as texts.
  std::vector<std::string> tf_detail;
};

/// Replaces the series of `state.instrument_dir` through `write` (made by
/// the caller on `state.app_state_dir`, with its step hook). `own_step` is
/// called after "staged 1m", "staged sessions", "staged meta" (before the
/// protocol's steps) and after "timeframes" and "swapped". The timeframes
/// are those the state holds; each file written is stamped with the new
/// series, a file that fails is logged and loses its stamp. The caller holds
/// the write flag and no lock of the state.
std::expected<Replaced, Error> replace_series(const local_state::LocalAppState& state,
                                              store::market_write::Write& write,
                                              Replacement replacement,
                                              const store::market_write::StepHook& own_step = {});

}  // namespace kovalin::store::series_write
